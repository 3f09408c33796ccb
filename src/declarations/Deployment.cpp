/*
 * Finds deployed definition folders from the ZelInstallPath environment value, and splits and
 * checks paths below them as text with "/" separators. InstallRoots turns the value into the
 * resources folders that exist, dropping repeats. DeployedFolders appends the deployed or pool
 * folder to each root. SplitDeploymentPath, ParseCommandFileName and IsSafeRelativeName work on
 * single paths and names and use no shared state.
 */
#include "declarations/Deployment.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "Nimbo/Environment.h"

namespace Tarn {

const char kDeployedCommandsFolder[] = "TarnDeployedCommands";
const char kDeployedTypesFolder[] = "TarnDeployedTypes";

std::vector<QorSysPath> InstallRoots() {
    ZelUnicodeString value = Nimbo::getEnv("ZelInstallPath");
    // With backslashes turned into "/", Windows roots join with "/resources" the same way other
    // roots do.
    value.ReplaceAll("\\", "/");
    std::vector<QorSysPath> roots;
    // A root named twice (or by two spellings of one folder) is read once, where it first stands.
    std::set<std::string> seen;
    const std::string& text = value.str();
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type end = text.find(';', start);
        // Every ";"-separated piece is tried, empty ones included; an empty piece tests
        // "/resources". Example: "A;B" tries A/resources, then B/resources.
        std::string piece = text.substr(start, end == std::string::npos ? end : end - start);
        QorSysPath resources(ZelUnicodeString(piece + "/resources"));
        if (resources.IsDirectory()) {
            std::error_code error;
            const std::filesystem::path canonical =
                std::filesystem::canonical(piece + "/resources", error);
            // When canonical fails, the piece's own text is the key, so only identical spellings
            // of such a root are merged.
            if (seen.insert(error ? piece : canonical.string()).second) roots.push_back(resources);
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return roots;
}

std::vector<QorSysPath> DeployedFolders(const ZelUnicodeString& name) {
    std::vector<QorSysPath> folders;
    // The two deployed folder names are matched exactly and skip the name check; any other name is
    // a pool name and must pass IsSafeRelativeName.
    const bool deployedFolder = name == kDeployedCommandsFolder || name == kDeployedTypesFolder;
    if (!deployedFolder && !IsSafeRelativeName(name)) return folders;
    for (const QorSysPath& resources : InstallRoots()) {
        QorSysPath folder(resources);
        if (deployedFolder) {
            folder.Append(name);
        } else {
            folder.Append(kDeployedCommandsFolder);
            // A root without the commands folder is skipped before the pool name is appended.
            if (!folder.IsDirectory()) continue;
            folder.Append(name);
        }
        if (folder.IsDirectory()) folders.push_back(folder);
    }
    return folders;
}

bool SplitDeploymentPath(const QorSysPath& path, ZelUnicodeString& rootFolder,
                         ZelUnicodeString& relativePath) {
    if (path.GetExtension() != "json") return false;
    ZelUnicodeString text = path.GetAsString();
    text.ReplaceAll("\\", "/");
    // A UNC long path such as \\?\UNC\server\share becomes //server/share after this and the
    // backslash replace.
    text.ReplaceAll("//?/UNC/", "//");
    // The long-path prefix goes; what it prefixed stays a full path: "//?/E:/a" is "E:/a", and
    // "//?/tmp/a", spelt on a system without drives, is "/tmp/a".
    const std::string& raw = text.str();
    if (raw.compare(0, 4, "//?/") == 0 && raw.size() > 5 && raw[4] != '/' && raw[5] != ':') {
        text = ZelUnicodeString(raw.substr(3));
    }
    // Here any remaining "//?/" is removed, which covers the drive case "//?/E:/a" that the test
    // above leaves alone.
    text.ReplaceAll("//?/", "");
    int resources = text.SearchSubString("/resources/", 0, ZelUnicodeString::kForward);
    // Below 1 also refuses a path that starts with "/resources/", since the root folder would have
    // nothing before it.
    if (resources < 1) return false;
    int afterResources = resources + static_cast<int>(std::string("/resources/").size());
    int slash = text.SearchSubString("/", afterResources, ZelUnicodeString::kForward);
    if (slash < 0) return false;
    rootFolder = text.SubString(0, slash + 1);
    // Example: "C:/app/resources/TarnDeployedTypes/Point.json" gives
    // "C:/app/resources/TarnDeployedTypes/" and "Point.json".
    relativePath = text.SubString(slash + 1);
    return true;
}

bool ParseCommandFileName(const ZelUnicodeString& relativePath, ZelUnicodeString& name,
                          int& version) {
    const int length = relativePath.GetLengthInByte();
    // Without a slash, lastSlash is -1, so lastSlash + 1 starts the search and the name at 0.
    const int lastSlash = relativePath.SearchSubString("/", length, ZelUnicodeString::kBackward);
    // Looked for in the file name only: a pool folder such as "my_vendor" says nothing of it.
    const int marker =
        relativePath.SearchSubString("_v", lastSlash + 1, ZelUnicodeString::kForward);
    // Rejects a missing "_v" and one that ends the text.
    if (marker < 1 || marker >= length - 1) return false;
    name = relativePath.SubString(lastSlash + 1, marker - (lastSlash + 1));
    // The 5 is the length of ".json". Example: "Main/doIt_v2.json" has length 17 and marker 9,
    // which gives the name "doIt" and versionLength 17 - 5 - 11 = 1, so the text "2".
    const int versionLength = length - 5 - (marker + 2);
    ZelUnicodeString versionText =
        versionLength > 0 ? relativePath.SubString(marker + 2, versionLength) : ZelUnicodeString();
    const char* begin = versionText.c_str();
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(begin, &end, 10);
    const bool whole =
        end != begin && *end == '\0' && errno == 0 && value >= INT32_MIN && value <= INT32_MAX;
    version = whole ? static_cast<int>(value) : 0;
    return true;
}

bool IsSafeRelativeName(const ZelUnicodeString& name) {
    const std::string& text = name.str();
    // Segments are checked one by one. Example: "a/../b" fails at "..", "a//b" at the empty
    // segment, and "a/" at its trailing empty segment.
    if (text.empty() || text.front() == '/') return false;
    if (text.find('\\') != std::string::npos || text.find('\0') != std::string::npos) {
        return false;
    }
    std::string::size_type start = 0;
    while (true) {
        std::string::size_type end = text.find('/', start);
        std::string segment = text.substr(start, end == std::string::npos ? end : end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

}  // namespace Tarn
