// A request round trip between two processes over NATS: a kernel node sends to an echo node of
// another process and waits for its answer, against a plain NATS request/reply (the NATS C client)
// with the same payload, on the same server, in the same run. With 1 and 16 concurrent clients;
// the report ends with each kernel time as a ratio of the plain one, and the calls per second.
//
// The machine's load drifts while it runs, so one sample of each would compare moments rather
// than transports: every case is measured kRepetitions times, the kernel and plain runs shuffled
// together in each round, and the ratios are medians of each round's ratio. Flags given on the
// command line override these.
//
// The server is NIMBO_TEST_NATS_URL's, or a nats-server of our own on a free port. The echo
// process is this program again, run with --serve URL SYSTEM, and stopped by its process id.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/platform/nimbo/NatsTestServer.h"
#include "Nimbo/Nimbo.h"

namespace {

constexpr int kClients = 16;
constexpr std::size_t kPayload = 256;
constexpr int kRepetitions = 5;

std::string g_url;
std::string g_system;

Nimbo::Binary Payload() {
    char* bytes = new char[kPayload];
    std::memset(bytes, 'p', kPayload);
    return Nimbo::Binary(bytes, kPayload, Nimbo::deallocateArrayChar);
}

// The other process: a kernel echo node and a plain NATS responder, until stdin closes.
class Echo : public Nimbo::Node {
public:
    Echo() : Nimbo::Node("echo") {}
    long OnBinary(const Nimbo::Binary& message, Nimbo::Channel& channel) override {
        return channel.AnswerBinary(message);
    }
};

void Respond(natsConnection* connection, natsSubscription*, natsMsg* msg, void*) {
    natsConnection_Publish(connection, natsMsg_GetReply(msg), natsMsg_GetData(msg),
                           natsMsg_GetDataLength(msg));
    natsMsg_Destroy(msg);
}

int Serve() {
    Nimbo::Context context(
        Nimbo::ContextSettings().SetUrl(g_url.c_str()).SetSystemName(g_system.c_str()));
    Nimbo::NodesLauncher launcher(context);
    auto* echo = new Echo();
    if (!launcher.Launch(*echo)) return 1;
    natsOptions* options = nullptr;
    natsConnection* plain = nullptr;
    natsSubscription* sub = nullptr;
    natsOptions_Create(&options);
    natsOptions_SetURL(options, g_url.c_str());
    natsOptions_SetSendAsap(options, true);
    if (natsConnection_Connect(&plain, options) != NATS_OK ||
        natsConnection_Subscribe(&sub, plain, (g_system + ".plain").c_str(), Respond, nullptr) !=
            NATS_OK ||
        natsConnection_Flush(plain) != NATS_OK) {
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
    natsConnection_Destroy(plain);
    natsOptions_Destroy(options);
    return 0;
}

// A client node that hands each answer to the one thread waiting for it. The echo node answers
// every message, in order, also those of SendAndWait, whose answers may still be on their way when
// its run ends: Call counts, and waits for the answer to its own message, not for any answer.
class Client : public Nimbo::Node {
public:
    Client() : Nimbo::Node("bench client") {}
    long OnBinary(const Nimbo::Binary&, Nimbo::Channel&) override {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ++answers_;
        }
        wake_.notify_one();
        return 0;
    }
    bool Call(const Nimbo::NodeId& target, const Nimbo::Binary& payload) {
        const std::uint64_t mine = Sent();
        if (SendBinary(target, payload) < 0) return false;
        std::unique_lock<std::mutex> hold(mutex_);
        return wake_.wait_for(hold, std::chrono::seconds(10), [&] { return answers_ >= mine; });
    }
    long SendAndWait(const Nimbo::NodeId& target, const Nimbo::Binary& payload) {
        Sent();
        return SendBinaryAndWait(target, payload);
    }

private:
    // Counts a message about to be sent; returns its number.
    std::uint64_t Sent() {
        std::lock_guard<std::mutex> hold(mutex_);
        return ++sent_;
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t sent_ = 0;
    std::uint64_t answers_ = 0;
};

struct Kernel {
    Kernel()
        : context(Nimbo::ContextSettings().SetUrl(g_url.c_str()).SetSystemName(g_system.c_str())),
          launcher(context) {
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(new Client());
            launcher.Launch(*clients.back());
        }
        Nimbo::NodePool pool;
        clients[0]->Connect("echo", pool);
        NatsTest::WaitFor([&] { return pool.Select(echo) == S_OK; });
    }
    Nimbo::Context context;
    Nimbo::NodesLauncher launcher;
    std::vector<Client*> clients;  // the launcher's
    Nimbo::NodeId echo;
};

Kernel* g_kernel = nullptr;
natsConnection* g_plain = nullptr;

void BM_KernelRequest(benchmark::State& state) {
    Client& client = *g_kernel->clients[state.thread_index()];
    const Nimbo::Binary payload = Payload();
    for (auto _ : state) {
        if (!client.Call(g_kernel->echo, payload)) {
            state.SkipWithError("no answer from the echo node");
            break;
        }
    }
}
BENCHMARK(BM_KernelRequest)->UseRealTime()->Threads(1)->Threads(kClients);

// The same trip with the kernel's own wait: returns once the echo node's OnBinary returned.
void BM_KernelSendAndWait(benchmark::State& state) {
    Client& client = *g_kernel->clients[state.thread_index()];
    const Nimbo::Binary payload = Payload();
    for (auto _ : state) {
        if (client.SendAndWait(g_kernel->echo, payload) < 0) {
            state.SkipWithError("the echo node failed");
            break;
        }
    }
}
BENCHMARK(BM_KernelSendAndWait)->UseRealTime()->Threads(1)->Threads(kClients);

void BM_PlainNatsRequest(benchmark::State& state) {
    const std::string subject = g_system + ".plain";
    const std::string payload(kPayload, 'p');
    for (auto _ : state) {
        natsMsg* reply = nullptr;
        if (natsConnection_Request(&reply, g_plain, subject.c_str(), payload.data(),
                                   static_cast<int>(payload.size()), 10000) != NATS_OK) {
            state.SkipWithError("no plain NATS reply");
            break;
        }
        natsMsg_Destroy(reply);
    }
}
BENCHMARK(BM_PlainNatsRequest)->UseRealTime()->Threads(1)->Threads(kClients);

// The console report (of repeated cases, their statistics only), then per number of clients the
// kernel's time against the plain one. Runs of one round of repetitions are close in time: the
// ratio is the median of the kernel's time over the plain one's in each round, and the calls per
// second are the medians' (with only statistics reported, the ratio of the medians).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> shown;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (!median && run.run_type != Run::RT_Iteration) continue;
            const double seconds =
                run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const Key key{run.run_name.function_name, static_cast<int>(run.threads)};
            if (median) {
                medians_[key] = seconds;
            } else {
                rounds_[key][run.repetition_index] = seconds;
            }
        }
        if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\ncross-process request round trip, %zu bytes each way:\n", kPayload);
        for (const char* kernelName : {"BM_KernelRequest", "BM_KernelSendAndWait"}) {
            for (int clients : {1, kClients}) {
                const Key kernel{kernelName, clients};
                const Key plain{"BM_PlainNatsRequest", clients};
                const double kernelTime = Time(kernel);
                const double plainTime = Time(plain);
                if (kernelTime <= 0 || plainTime <= 0) continue;
                std::printf(
                    "  %-20s %2d client(s): %8.0f calls/s, plain NATS %8.0f calls/s, "
                    "ratio %.2fx\n",
                    kernelName + 3, clients, 1 / kernelTime, 1 / plainTime, Ratio(kernel, plain));
            }
        }
    }

private:
    using Key = std::pair<std::string, int>;
    static double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    }
    // The median time of a case; 0 when it did not run.
    double Time(const Key& key) const {
        auto found = rounds_.find(key);
        if (found != rounds_.end() && !found->second.empty()) {
            std::vector<double> times;
            for (const auto& round : found->second) times.push_back(round.second);
            return Median(times);
        }
        auto median = medians_.find(key);
        return median == medians_.end() ? 0 : median->second;
    }
    double Ratio(const Key& kernel, const Key& plain) const {
        std::vector<double> ratios;
        auto k = rounds_.find(kernel);
        auto p = rounds_.find(plain);
        if (k != rounds_.end() && p != rounds_.end()) {
            for (const auto& round : k->second) {
                auto same = p->second.find(round.first);
                if (same != p->second.end()) ratios.push_back(round.second / same->second);
            }
        }
        return ratios.empty() ? Time(kernel) / Time(plain) : Median(ratios);
    }
    std::map<Key, std::map<std::int64_t, double>> rounds_;  // seconds by repetition
    std::map<Key, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0) {
        g_url = argv[2];
        g_system = argv[3];
        return Serve();
    }
    // Our defaults first, so that the same flags given on the command line win.
    std::string repetitions = "--benchmark_repetitions=" + std::to_string(kRepetitions);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    std::vector<char*> args(argv, argv + argc);
    args.insert(args.begin() + 1, {&repetitions[0], &interleave[0]});
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
    NatsTest::Server server;
    if (!server.Usable()) {
        std::fprintf(stderr, "bus: no nats-server to measure with; skipped\n");
        return 0;
    }
    g_url = server.Url();
    g_system = NatsTest::UniqueSystem("bench");

    // The echo process, talking back through a pipe.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return 1;
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl("/proc/self/exe", argv[0], "--serve", g_url.c_str(), g_system.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    char ready[6] = {};
    const bool started = echo > 0 && ::read(out[0], ready, 5) == 5;

    int status = 1;
    if (started) {
        natsOptions* options = nullptr;
        natsOptions_Create(&options);
        natsOptions_SetURL(options, g_url.c_str());
        natsOptions_SetSendAsap(options, true);
        if (natsConnection_Connect(&g_plain, options) == NATS_OK) {
            g_kernel = new Kernel();
            RatioReporter reporter;
            benchmark::RunSpecifiedBenchmarks(&reporter);
            delete g_kernel;
            natsConnection_Destroy(g_plain);
            status = 0;
        }
        natsOptions_Destroy(options);
    } else {
        std::fprintf(stderr, "bus: the echo process did not start\n");
    }
    ::close(in[1]);
    if (echo > 0) {
        ::kill(echo, SIGKILL);
        ::waitpid(echo, nullptr, 0);
    }
    benchmark::Shutdown();
    return status;
}
