// A nats-server for the tests that cross processes: the one CI started (its URL in
// NIMBO_TEST_NATS_URL), or one of our own on 127.0.0.1 at a free port, started from PATH (or
// NIMBO_TEST_NATS_SERVER) and stopped by its process id. Tests skip when there is no server to
// start. Also: unique system names, so that tests sharing a server never meet, and a bounded wait.
#ifndef TESTS_PLATFORM_NIMBO_NATSTESTSERVER_H_
#define TESTS_PLATFORM_NIMBO_NATSTESTSERVER_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace NatsTest {

// True once `ready` holds, polling until `limit` runs out.
inline bool WaitFor(const std::function<bool()>& ready,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

inline std::string UniqueSystem(const char* prefix) {
    static std::atomic<int> counter{0};
    std::random_device device;
    return std::string(prefix) + "_" + std::to_string(device() % 1000000) + "_" +
           std::to_string(counter++);
}

inline bool Accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

inline int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    ::close(fd);
    return port;
}

class Server {
public:
    // Uses CI's server unless `own` asks for a private one (to stop and restart it).
    explicit Server(bool own = false) {
        const char* shared = std::getenv("NIMBO_TEST_NATS_URL");
        if (!own && shared != nullptr && *shared != '\0') {
            url_ = shared;
            return;
        }
        port_ = FreePort();
        if (port_ != 0) Start();
    }
    // A private server started with these extra options (TLS, credentials...), its URL given the
    // scheme and user information `prefix` (e.g. "tls://user:pass@").
    Server(std::vector<std::string> options, std::string prefix)
        : options_(std::move(options)), prefix_(std::move(prefix)) {
        port_ = FreePort();
        if (port_ != 0) Start();
    }
    ~Server() { Stop(); }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    bool Usable() const { return !url_.empty(); }
    const std::string& Url() const { return url_; }

    // Our own server only: kills it (by its id) and waits for it to end.
    void Stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Our own server only: stops it reading and writing (SIGSTOP), and lets it go on (SIGCONT).
    void Pause() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void Resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }
    // Starts it again on the same port.
    bool Start() {
        const char* program = std::getenv("NIMBO_TEST_NATS_SERVER");
        const std::string server = program != nullptr ? program : "nats-server";
        const std::string port = std::to_string(port_);
        // Made before fork: the child only execs.
        std::vector<char*> argv = {const_cast<char*>(server.c_str()), const_cast<char*>("-a"),
                                   const_cast<char*>("127.0.0.1"), const_cast<char*>("-p"),
                                   const_cast<char*>(port.c_str())};
        for (const std::string& option : options_) {
            argv.push_back(const_cast<char*>(option.c_str()));
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Its output would hold the test's pipes open; and it must not outlive the test.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execvp(server.c_str(), argv.data());
            ::_exit(127);
        }
        if (pid_ < 0) return false;
        bool ended = false;
        if (!WaitFor(
                [&] {
                    ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
                    return ended || Accepts(port_);
                },
                std::chrono::seconds(10)) ||
            ended) {
            if (ended) pid_ = -1;
            Stop();
            url_.clear();
            return false;
        }
        url_ = prefix_ + "127.0.0.1:" + port;
        return true;
    }

private:
    std::vector<std::string> options_;
    std::string prefix_ = "nats://";
    std::string url_;
    int port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace NatsTest

#define NATS_TEST_REQUIRE_SERVER(server) \
    if (!(server).Usable()) GTEST_SKIP() << "no nats-server to test with"

#endif  // TESTS_PLATFORM_NIMBO_NATSTESTSERVER_H_
