// A cluster of nats-servers for the tests that cross processes: each on 127.0.0.1 at free ports
// (clients, routes, monitoring), every one routed to the others, started from PATH (or
// NIMBO_TEST_NATS_SERVER) and stopped by its process id. A stopped server starts again on the same
// ports and rejoins. Its monitoring port tells which server each client is connected to.
#ifndef TESTS_NATS_NATSCLUSTER_H_
#define TESTS_NATS_NATSCLUSTER_H_

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/nimbo/NatsTestServer.h"

namespace NatsTest {

class Cluster {
public:
    explicit Cluster(std::size_t size = 3) : members_(size) {
        for (Member& member : members_) {
            member.port = FreePort();
            member.routePort = FreePort();
            member.monitorPort = FreePort();
            if (member.port == 0 || member.routePort == 0 || member.monitorPort == 0) return;
        }
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!Start(i)) {
                StopAll();
                return;
            }
        }
        // Routes come up after the servers accept clients: a message published on one server
        // before it is routed would reach no one on the others.
        usable_ = WaitFor([&] { return FullyRouted(); }, std::chrono::seconds(15));
        if (!usable_) StopAll();
    }
    ~Cluster() { StopAll(); }
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    bool Usable() const { return usable_; }
    std::size_t Size() const { return members_.size(); }
    std::string Url(std::size_t i) const {
        return "nats://127.0.0.1:" + std::to_string(members_[i].port);
    }
    // Every server's URL, separated by commas.
    std::string Urls() const {
        std::string urls;
        for (std::size_t i = 0; i < members_.size(); ++i) urls += (i == 0 ? "" : ",") + Url(i);
        return urls;
    }
    bool Running(std::size_t i) const { return members_[i].pid > 0; }

    // Kills server `i` by its id and waits for it to end.
    void Stop(std::size_t i) {
        Member& member = members_[i];
        if (member.pid <= 0) return;
        ::kill(member.pid, SIGKILL);
        ::waitpid(member.pid, nullptr, 0);
        member.pid = -1;
    }
    // Starts server `i` (again) on its ports, routed to the others; true once it accepts clients.
    bool Start(std::size_t i) {
        Member& member = members_[i];
        if (member.pid > 0) return true;
        const char* program = std::getenv("NIMBO_TEST_NATS_SERVER");
        const std::string server = program != nullptr ? program : "nats-server";
        std::string routes;
        for (std::size_t j = 0; j < members_.size(); ++j) {
            if (j == i) continue;
            routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") +
                      std::to_string(members_[j].routePort);
        }
        std::vector<std::string> args = {server,
                                         "-a",
                                         "127.0.0.1",
                                         "-p",
                                         std::to_string(member.port),
                                         "-m",
                                         std::to_string(member.monitorPort),
                                         "--cluster_name",
                                         "tarn",
                                         "--cluster",
                                         "nats://127.0.0.1:" + std::to_string(member.routePort),
                                         "--routes",
                                         routes};
        // Made before fork: the child only execs.
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(&arg[0]);
        argv.push_back(nullptr);
        member.pid = ::fork();
        if (member.pid == 0) {
            // Its output would hold the test's pipes open; and it must not outlive the test.
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        if (member.pid < 0) return false;
        bool ended = false;
        const bool up = WaitFor(
            [&] {
                ended = ::waitpid(member.pid, nullptr, WNOHANG) == member.pid;
                return ended || (Accepts(member.port) && Accepts(member.monitorPort));
            },
            std::chrono::seconds(10));
        if (ended) member.pid = -1;
        if (!up || ended) {
            Stop(i);
            return false;
        }
        return true;
    }
    // True when every running server has a route to every other running one.
    bool FullyRouted() {
        std::size_t running = 0;
        for (std::size_t i = 0; i < members_.size(); ++i) running += Running(i) ? 1 : 0;
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (!Running(i)) continue;
            const std::string routez = Monitor(i, "/routez");
            if (routez.find("\"num_routes\": " + std::to_string(running - 1)) ==
                std::string::npos) {
                return false;
            }
        }
        return true;
    }
    // The server whose clients include a connection whose name contains `name`, or -1.
    int ServerOf(const std::string& name) {
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (Running(i) && Monitor(i, "/connz?limit=1000").find(name) != std::string::npos) {
                return static_cast<int>(i);
            }
        }
        return -1;
    }
    // The body of a GET of `path` on server `i`'s monitoring port; "" when it does not answer.
    std::string Monitor(std::size_t i, const std::string& path) const {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return "";
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(members_[i].monitorPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{2, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string response;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
            if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size())) {
                char chunk[4096];
                ssize_t got = 0;
                while ((got = ::recv(fd, chunk, sizeof chunk, 0)) > 0) {
                    response.append(chunk, static_cast<std::size_t>(got));
                }
            }
        }
        ::close(fd);
        const std::size_t body = response.find("\r\n\r\n");
        return body == std::string::npos ? "" : response.substr(body + 4);
    }

private:
    struct Member {
        int port = 0;
        int routePort = 0;
        int monitorPort = 0;
        pid_t pid = -1;
    };

    void StopAll() {
        for (std::size_t i = 0; i < members_.size(); ++i) Stop(i);
    }

    std::vector<Member> members_;
    bool usable_ = false;
};

}  // namespace NatsTest

#endif  // TESTS_NATS_NATSCLUSTER_H_
