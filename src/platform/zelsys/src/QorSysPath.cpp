/*
 * Keeps a path as text and converts it to a native filesystem path through NativePath only when a
 * query needs it. Append joins parts with exactly one separator. IsDirectory and IsFile answer
 * false when the check fails, because the error code is discarded. Begin reads a directory once
 * into a byte-sorted listing that every iterator made from it shares.
 */
#include "QorSysPath.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "NativePath.h"
#include "QorSysDirectoryListing.h"

namespace zelsys {

std::filesystem::path NativePath(const std::string& text) {
    // The empty path names nothing, so any query made with it fails instead of reaching a
    // truncated path.
    if (text.find('\0') != std::string::npos) return std::filesystem::path();
    std::string path = text;
    std::replace(path.begin(), path.end(), '\\', '/');
    // For example, "\\?\UNC\srv\share" is "//?/UNC/srv/share" after the replace, and erasing the
    // six bytes "?/UNC/" from index 2 leaves "//srv/share".
    if (path.compare(0, 8, "//?/UNC/") == 0) {
        path.erase(2, 6);
    } else if (path.compare(0, 4, "//?/") == 0) {
        path.erase(0, 3);
    }
    return std::filesystem::path(path);
}

}  // namespace zelsys

QorSysPath& QorSysPath::Set(const ZelUnicodeString& text) {
    text_ = text;
    return *this;
}

QorSysPath& QorSysPath::Append(const ZelUnicodeString& component) {
    const std::string& tail = component.str();
    if (tail.empty()) return *this;
    const std::string& head = text_.str();
    if (head.empty()) {
        text_ = component;
        return *this;
    }
    // Either separator style counts, and the result has exactly one separator at the join: "a/" +
    // "/b", "a/" + "b", "a" + "/b" and "a" + "b" all give "a/b".
    const bool headEnds = zelsys::IsSeparator(head.back());
    const bool tailStarts = zelsys::IsSeparator(tail.front());
    if (headEnds && tailStarts) {
        text_ = head + tail.substr(1);
    } else if (headEnds || tailStarts) {
        text_ = head + tail;
    } else {
        text_ = head + "/" + tail;
    }
    return *this;
}

QorSysPath& QorSysPath::Append(const char* component) {
    return Append(ZelUnicodeString(component));
}

bool QorSysPath::IsDirectory() const {
    std::error_code error;
    return std::filesystem::is_directory(zelsys::NativePath(text_.str()), error);
}

bool QorSysPath::IsFile() const {
    std::error_code error;
    return std::filesystem::is_regular_file(zelsys::NativePath(text_.str()), error);
}

ZelUnicodeString QorSysPath::GetExtension() const {
    const std::string& text = text_.str();
    std::size_t start = 0;
    // The scan keeps only the text after the last separator, so a dot in a folder name never
    // counts: "dir.x/file" has no extension.
    for (std::size_t i = text.size(); i > 0; --i) {
        if (zelsys::IsSeparator(text[i - 1])) {
            start = i;
            break;
        }
    }
    const std::string last = text.substr(start);
    if (last == "." || last == "..") return ZelUnicodeString();
    const std::size_t dot = last.rfind('.');
    // A name without a dot, or with only a leading dot as in ".profile", has no extension.
    // "b.tar.gz" gives "gz", and "name." gives an empty one.
    if (dot == std::string::npos || dot == 0) return ZelUnicodeString();
    return ZelUnicodeString(last.substr(dot + 1));
}

QorSysDirectoryIterator QorSysPath::Begin() const {
    std::vector<std::string> names;
    std::error_code error;
    std::filesystem::directory_iterator entry(zelsys::NativePath(text_.str()), error);
    // A directory that cannot be read, or that fails part way, lists what was read: the scan
    // above treats an unreadable folder like an empty one.
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    // An empty or unreadable folder yields the plain end, with no listing allocated.
    if (names.empty()) return QorSysDirectoryIterator();
    // Byte order, whatever order the file system keeps: the same deployment reads the same on
    // every machine.
    std::sort(names.begin(), names.end());
    return QorSysDirectoryIterator(
        std::make_shared<const QorSysDirectoryListing>(text_, std::move(names)));
}

QorSysDirectoryIterator QorSysPath::End() const { return QorSysDirectoryIterator(); }
