// A tarn_nats_peer process (TARN_NATS_PEER, the program's path) for the tests that cross
// processes, stopped by its process id.
#ifndef TESTS_NATS_PEERPROCESS_H_
#define TESTS_NATS_PEERPROCESS_H_

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace NatsTest {

// How long a peer is waited for: a line of output, or its end once its input closed.
constexpr std::chrono::seconds kPeerTimeout{15};

// A tarn_nats_peer process: its standard input and output are pipes, its standard error a file.
class Peer {
public:
    // `environment` adds "NAME=value" entries to the few every peer gets.
    Peer(const std::vector<std::string>& arguments, const std::string& url,
         const std::string& system, const std::vector<std::string>& environment = {}) {
        char errName[] = "/tmp/tarn_nats_peer_XXXXXX";
        // Close-on-exec everywhere: a later peer must not hold this one's pipes open.
        const int errFd = ::mkostemp(errName, O_CLOEXEC);
        errPath_ = errName;
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        // Everything the child needs is made before fork: it only execs.
        std::vector<std::string> env = {"NIMBO_URL=" + url, "NIMBO_SYSTEM=" + system,
                                        "PATH=/usr/bin:/bin"};
        env.insert(env.end(), environment.begin(), environment.end());
        std::vector<char*> envp, argv;
        for (auto& e : env) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::vector<std::string> args = {TARN_NATS_PEER};
        args.insert(args.end(), arguments.begin(), arguments.end());
        for (auto& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(errFd, 2);
            ::close(in[1]);
            ::close(out[0]);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(errFd);
        input_ = in[1];
        output_ = out[0];
    }
    ~Peer() {
        Kill();
        if (input_ >= 0) ::close(input_);
        if (output_ >= 0) ::close(output_);
        ::unlink(errPath_.c_str());
    }

    pid_t Pid() const { return pid_; }

    // The next line of output starting with `prefix`, or "" when none came in time.
    std::string WaitForLine(const std::string& prefix,
                            std::chrono::milliseconds limit = kPeerTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.compare(0, prefix.size(), prefix) == 0) return line;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd wait{output_, POLLIN, 0};
            if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[512];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            if (got <= 0) return "";
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }
    // Its standard error so far.
    std::string Errors() const {
        std::ifstream file(errPath_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // Closing its input ends it cleanly; true once it exited, within the limit.
    bool Quit() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
        const auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    void Kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
    std::string errPath_;
};

}  // namespace NatsTest

#endif  // TESTS_NATS_PEERPROCESS_H_
