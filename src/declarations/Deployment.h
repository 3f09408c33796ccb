// Where definition files are deployed and how a file found on disk is identified.
//
// Layout under each installation root (the ";"-separated value of "ZelInstallPath"):
//
//   <root>/resources/TarnDeployedCommands/<pool name>/<command>_v<version>.json
//   <root>/resources/TarnDeployedCommands/<...>/Parameters/<...>.json      parameter files
//   <root>/resources/TarnDeployedTypes/<type name>.json
//
// A file's identity is its path relative to the deployed folder (TarnDeployedCommands or
// TarnDeployedTypes): the same relative path under a later root is the same file, and the first
// root wins. Every function here is stateless and safe from any thread (the environment is read,
// never written).
#ifndef TARN_SRC_DECLARATIONS_DEPLOYMENT_H_
#define TARN_SRC_DECLARATIONS_DEPLOYMENT_H_

#include <vector>

#include "QorSysPath.h"
#include "ZelUnicodeString.h"

namespace Tarn {

extern const char kDeployedCommandsFolder[];  // "TarnDeployedCommands"
extern const char kDeployedTypesFolder[];     // "TarnDeployedTypes"

// The resources folders of the installation roots that exist, in the order of "ZelInstallPath".
std::vector<QorSysPath> InstallRoots();

// For "TarnDeployedCommands" or "TarnDeployedTypes", that folder of each root; for any other
// name (a pool name), the pool's command folder <resources>/TarnDeployedCommands/<name>. Only
// existing directories, in root order. A pool name that is not a plain relative name (see
// IsSafeRelativeName) yields nothing.
std::vector<QorSysPath> DeployedFolders(const ZelUnicodeString& name);

// Splits a definition file's path into the root folder (up to and including the "/" after the
// deployed folder's name) and the relative path after it. False when the path is not a ".json"
// file below a "resources" folder.
bool SplitDeploymentPath(const QorSysPath& path, ZelUnicodeString& rootFolder,
                         ZelUnicodeString& relativePath);

// The command name and version that a command file's relative path gives ("Main/doIt_v2.json":
// "doIt", 2; a version that is not a whole base-10 number reads as 0). False when the file name
// has no "_v" after its first character.
bool ParseCommandFileName(const ZelUnicodeString& relativePath, ZelUnicodeString& name,
                          int& version);

// True when `name` is a relative path that stays inside the folder it is appended to: not empty,
// no leading "/", no "\\", no NUL byte, and no empty, "." or ".." segment. Type names reach the
// type folders from received parameters and must never name a file elsewhere.
bool IsSafeRelativeName(const ZelUnicodeString& name);

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_DEPLOYMENT_H_
