// The process's resident memory, for tests that bound what a request may make a process keep.
//
// Sanitizers keep freed memory and pad every block, so resident memory says nothing under them:
// kResidentChecks is false there, and such bounds are skipped.
//
// Header-only; include it from the tests/ root (#include "support/ResidentMemory.h").
#ifndef TESTS_SUPPORT_RESIDENTMEMORY_H_
#define TESTS_SUPPORT_RESIDENTMEMORY_H_

#include <fstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARN_TEST_SANITIZED 1
#endif
#endif

namespace TarnTest {

#ifdef TARN_TEST_SANITIZED
constexpr bool kResidentChecks = false;
#else
constexpr bool kResidentChecks = true;
#endif

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long StatusKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, field.size() + 1, field + ":") == 0) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

}  // namespace TarnTest

#endif  // TESTS_SUPPORT_RESIDENTMEMORY_H_
