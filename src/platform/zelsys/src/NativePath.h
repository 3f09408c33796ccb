// How the path classes hand a path to the file system.
#ifndef ZELSYS_NATIVEPATH_H_
#define ZELSYS_NATIVEPATH_H_

#include <filesystem>
#include <string>

namespace zelsys {

// `text` as the file system reads it: "\\" separates like "/", the long-path prefix "//?" is
// dropped ("//?/tmp/a" is "/tmp/a": on this system every absolute path starts with "/") and
// "//?/UNC/server/share" becomes "//server/share". Empty (which names nothing) when the
// text holds a NUL byte, which would otherwise cut the path short at the system call.
std::filesystem::path NativePath(const std::string& text);

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace zelsys

#endif  // ZELSYS_NATIVEPATH_H_
