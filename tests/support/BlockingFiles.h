// Files whose reading would wait, for the tests of the code that opens definition files: a FIFO
// without a writer, and a regular file whose opening waits because someone holds a lease on it,
// the way a pseudo-file such as /proc/kmsg makes its reader wait. And a bounded wait for work that
// may hang on them, so that a test fails instead of hanging when the fault is back.
#ifndef TARN_TESTS_SUPPORT_BLOCKINGFILES_H_
#define TARN_TESTS_SUPPORT_BLOCKINGFILES_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>

namespace TestSupport {

// A write lease on a regular file, held through a descriptor of its own: any other open of the
// file breaks the lease, which waits (until the lease is given up, or the kernel takes it back
// after /proc/sys/fs/lease-break-time, 45 s by default) unless the open does not block, which then
// fails at once. The kernel signals the holder (SIGIO) when an open tries: it is ignored while the
// lease is held.
class LeasedFile {
public:
    explicit LeasedFile(const std::string& path) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGIO, &ignore, &previous_);
        descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        held_ = descriptor_ >= 0 && ::fcntl(descriptor_, F_SETLEASE, F_WRLCK) == 0;
    }
    ~LeasedFile() {
        Release();
        sigaction(SIGIO, &previous_, nullptr);
    }
    LeasedFile(const LeasedFile&) = delete;
    LeasedFile& operator=(const LeasedFile&) = delete;

    // False when the file system takes no lease: the test has nothing to hold then.
    bool Held() const { return held_; }
    // Gives the lease up: an open waiting for it goes on.
    void Release() {
        if (descriptor_ < 0) return;
        ::fcntl(descriptor_, F_SETLEASE, F_UNLCK);
        ::close(descriptor_);
        descriptor_ = -1;
    }

private:
    int descriptor_ = -1;
    bool held_ = false;
    struct sigaction previous_ {};
};

// Runs `work` on a thread of its own and waits up to `limit` for it. When it is not done by then,
// `unblock` is run (it must let the work end) before the work is waited for. True when the work
// ended in time.
inline bool EndsWithin(std::chrono::milliseconds limit, const std::function<void()>& work,
                       const std::function<void()>& unblock) {
    std::future<void> done = std::async(std::launch::async, work);
    if (done.wait_for(limit) == std::future_status::ready) {
        done.get();
        return true;
    }
    unblock();
    done.get();
    return false;
}

// Unblocks a reader waiting in the open of the FIFO at `path`: opening its other end and closing
// it lets the reader see an empty stream.
inline void ReleaseFifoReader(const std::string& path) {
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
}

}  // namespace TestSupport

#endif  // TARN_TESTS_SUPPORT_BLOCKINGFILES_H_
