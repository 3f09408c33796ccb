// Request round trips through the whole library, against the peer in the same run: a plain
// two-thread ping-pong of the same 100 bytes through a mutex and a condition variable.
//
//   BM_RequestRoundTrip      the client sends begin, send and end in one message with
//                            Request::Send and waits for the answer and the revoke; the server's
//                            in-process command answers its begin parameters. 1, 4 and 16
//                            concurrent clients, each with its own client node, against 2 server
//                            nodes of one pool.
//   BM_SyncCall              the same call, payload and clients as BM_RequestRoundTrip, made
//                            with Node::Call on the selected node: one call that returns the
//                            CallResult, through a future that the call's end fulfils, with the
//                            answers collected into it. The caller blocks on the future instead
//                            of yielding. "timeout_ms" 0 sends no deadline, as the round trip;
//                            5000 gives the call a deadline that travels with it.
//   BM_CallAsyncPolled       the same call with Node::CallAsync, the caller polling the future
//                            by yielding as the round trip polls its flag: what BM_SyncCall
//                            costs beyond the round trip without the blocking wait.
//   BM_DeployedCall          one call of the sample module Geo's "distance", declared in the
//                            sample deployment (examples/deployment): begin with two Points,
//                            then send and end, three messages, each checked against the
//                            declaration; the client waits for the answer and the revoke.
//   BM_StatisticsCost        what the serving node's statistics cost: the calls of
//                            BM_RequestRoundTrip ("deployed" 0) or of BM_DeployedCall
//                            ("deployed" 1), one client, in blocks of 128 calls alternately with
//                            statistics on and off (the switch counts from a call's begin).
//   BM_MutexCondVarPingPong  the peer.
//
// Counters: "median_us" is the median time of one call (the mean of the clients' medians);
// "peer_us" the peer's median round trip, measured by short runs of its own right before and
// right after the timed loop, so that both see the same machine (the lower of the two: the peer
// undisturbed); "vs_peer" the first client's median as a multiple of it; "allocs" the number of
// heap allocations per call in the whole process (client, kernel, server and module), counted by
// the replaced global operator new, with one client. BM_StatisticsCost has "on_us" and "off_us",
// the median call with statistics on and off, and "on_vs_off" the first over the second.
//
// The deployment is found through ZelInstallPath when it is set, else in the source tree above
// the program (the build folder sits inside it); Geo.so must be built (target Geo).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "MutexPingPong.h"
#include "Nimbo/NodeId.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/CallResult.h"
#include "Tarn/Channel.h"
#include "Tarn/CommandInterface.h"
#include "Tarn/Commands.h"
#include "Tarn/IterativeRequest.h"
#include "Tarn/Node.h"
#include "Tarn/Parameters.h"
#include "Tarn/Pool.h"
#include "Tarn/Request.h"
#include "hosting/NodeImpl.h"
#include "protocol/Statistics.h"

// --- Counting allocator --------------------------------------------------------------------------

namespace {

std::atomic<std::uint64_t> gAllocations{0};

void* Allocate(std::size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    throw std::bad_alloc();
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    void* p = nullptr;
    const std::size_t align = std::max(static_cast<std::size_t>(alignment), sizeof(void*));
    if (posix_memalign(&p, align, size != 0 ? size : 1) != 0) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return AllocateAligned(size, alignment);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using bench::kPayload;
using bench::MutexPingPong;
using Clock = std::chrono::steady_clock;

// --- Timing --------------------------------------------------------------------------------------

// Per-call times of one benchmark thread; the first kCapacity calls are kept, without allocating
// inside the timed loop.
class Samples {
public:
    static constexpr std::size_t kCapacity = 1 << 17;

    Samples() { nanoseconds_.reserve(kCapacity); }
    void Add(Clock::duration d) {
        if (nanoseconds_.size() < kCapacity) {
            nanoseconds_.push_back(std::chrono::duration<double, std::nano>(d).count());
        }
    }
    double MedianMicroseconds() {
        if (nanoseconds_.empty()) return 0;
        auto middle = nanoseconds_.begin() + nanoseconds_.size() / 2;
        std::nth_element(nanoseconds_.begin(), middle, nanoseconds_.end());
        return *middle / 1000.0;
    }

private:
    std::vector<double> nanoseconds_;
};

// The peer's median round trip now.
double PeerMedianMicroseconds() {
    MutexPingPong pingPong;
    char request[kPayload], reply[kPayload];
    std::memset(request, 'p', kPayload);
    Samples samples;
    for (int i = 0; i < 500; ++i) pingPong.RoundTrip(request, reply);
    for (int i = 0; i < 5000; ++i) {
        const Clock::time_point start = Clock::now();
        pingPong.RoundTrip(request, reply);
        samples.Add(Clock::now() - start);
    }
    return samples.MedianMicroseconds();
}

// The times of one benchmark's clients and of the peer around them. The clients enter and leave
// the timed loop together: the first one measures the peer before the others start and after
// they are done.
class Timing {
public:
    explicit Timing(benchmark::State& state)
        : first_(state.thread_index() == 0), peer_(first_ ? PeerMedianMicroseconds() : 0) {}

    void Add(Clock::duration d) { samples_.Add(d); }

    // Called after the timed loop.
    void Report(benchmark::State& state) {
        const double median = samples_.MedianMicroseconds();
        state.counters["median_us"] = benchmark::Counter(median, benchmark::Counter::kAvgThreads);
        if (!first_) return;
        const double peer = std::min(peer_, PeerMedianMicroseconds());
        state.counters["peer_us"] = peer;
        state.counters["vs_peer"] = median / peer;
    }

private:
    bool first_;
    double peer_;
    Samples samples_;
};

void ReportAllocations(benchmark::State& state, std::uint64_t before) {
    if (state.threads() != 1 || state.iterations() == 0) return;
    const std::uint64_t count = gAllocations.load(std::memory_order_relaxed) - before;
    state.counters["allocs"] = static_cast<double>(count) / static_cast<double>(state.iterations());
}

// --- In-process echo -----------------------------------------------------------------------------

class Echo : public Tarn::CommandInterface {
public:
    long OnBegin(Tarn::Parameters& p, Tarn::Channel& channel) override { return channel.Answer(p); }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }
};

// One client node and what it waits on.
struct Client {
    Tarn::Node* node = nullptr;
    Nimbo::NodeId target;
    std::atomic<bool> gotAnswer{false};
};

// The caller waits by yielding, as a client busy with its own work would poll; the revoke follows
// the answer on the same channel.
void AwaitAnswerAndRevoke(Client& client) {
    while (!client.gotAnswer.load(std::memory_order_acquire)) std::this_thread::yield();
    client.gotAnswer.store(false, std::memory_order_relaxed);
    Tarn::NodeImpl& impl = Tarn::NodeInternal::Impl(*client.node);
    while (impl.GetEndpoint().PendingCount() != 0) std::this_thread::yield();
}

Tarn::Node::Callable AnswerFlag(Client& client) {
    return Tarn::Node::Callable([&client](const Tarn::Parameters&) {
        client.gotAnswer.store(true, std::memory_order_release);
        return 0L;
    });
}

struct Service {
    Tarn::Commands commands;
    std::vector<std::unique_ptr<Client>> clients;
    std::mutex lock;

    Service() {
        Tarn::Pool& pool = commands.GetPool("echo");
        pool.RegisterCommand("echo", 1, [](Tarn::Node&) { return new Echo(); });
        pool.CreateNode();
        pool.CreateNode();
    }

    Client& ClientFor(int index) {
        std::lock_guard<std::mutex> hold(lock);
        while (clients.size() <= static_cast<std::size_t>(index)) {
            auto client = std::make_unique<Client>();
            client->node = commands.GetPool("clients").CreateCallbackNode();
            client->node->Select("echo", client->target);
            clients.push_back(std::move(client));
        }
        return *clients[index];
    }
};

Service& Shared() {
    static Service service;
    return service;
}

void RoundTrip(Client& client, const Tarn::Parameters& payload, const Tarn::Parameters& empty) {
    Tarn::Request request =
        client.node->CreateRequest(client.target, "echo", 1, AnswerFlag(client));
    request.Send(payload, empty, empty);
    AwaitAnswerAndRevoke(client);
}

// Times `call(client, payload, empty)` with the same payload, clients and counters for
// every form of a call; `call` returns true when the call ended ok with its answer.
template <typename Call>
void TimeCalls(benchmark::State& state, Call call) {
    Service& service = Shared();
    Client& client = service.ClientFor(state.thread_index());
    Tarn::Parameters payload(service.commands);
    std::vector<unsigned char> bytes(kPayload, 'p');
    payload.WriteBuffer("data", bytes.data(), kPayload);
    Tarn::Parameters empty(service.commands);
    Timing timing(state);
    const std::uint64_t allocations = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        const bool ok = call(client, payload, empty);
        timing.Add(Clock::now() - start);
        if (!ok) {
            state.SkipWithError("the call did not end ok with its answer");
            break;
        }
    }
    ReportAllocations(state, allocations);
    timing.Report(state);
    state.SetItemsProcessed(state.iterations());
}

void BM_RequestRoundTrip(benchmark::State& state) {
    TimeCalls(state,
              [](Client& client, const Tarn::Parameters& payload, const Tarn::Parameters& empty) {
                  RoundTrip(client, payload, empty);
                  return true;
              });
}
BENCHMARK(BM_RequestRoundTrip)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// --- The one-call forms --------------------------------------------------------------------------

bool Answered(const Tarn::CallResult& result) { return result.IsOk() && result.Find() != nullptr; }

void BM_SyncCall(benchmark::State& state) {
    const std::chrono::milliseconds timeout(state.range(0));
    // The result is dropped inside the timed call, as the round trip drops its request.
    TimeCalls(state, [timeout](Client& client, const Tarn::Parameters& payload,
                               const Tarn::Parameters& empty) {
        return Answered(
            client.node->Call(client.target, "echo", 1, payload, empty, empty, timeout));
    });
}
BENCHMARK(BM_SyncCall)
    ->ArgName("timeout_ms")
    ->Arg(0)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_SyncCall)->ArgName("timeout_ms")->Arg(5000)->Threads(1)->UseRealTime();

void BM_CallAsyncPolled(benchmark::State& state) {
    TimeCalls(
        state, [](Client& client, const Tarn::Parameters& payload, const Tarn::Parameters& empty) {
            std::future<Tarn::CallResult> future = client.node->CallAsync(
                client.target, "echo", 1, payload, empty, empty, std::chrono::milliseconds(0));
            while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                std::this_thread::yield();
            }
            return Answered(future.get());
        });
}
BENCHMARK(BM_CallAsyncPolled)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

// --- A deployed command, served from a module ----------------------------------------------------

struct Deployment {
    Tarn::Commands commands;
    Client client;
    bool ready = false;

    Deployment() {
        Tarn::Pool& pool = commands.GetPool("Main");
        if (pool.CreateNode() == nullptr) return;
        client.node = commands.GetPool("geoClients").CreateCallbackNode();
        ready = client.node != nullptr && client.node->Select("Main", client.target) >= 0;
    }

    Tarn::Parameters Point(double x, double y) {
        Tarn::Parameters point = commands.CreateParameters();
        point.WriteDouble("x", x);
        point.WriteDouble("y", y);
        if (point.DeclareAsObject("Point") < 0) ready = false;
        return point;
    }
};

Deployment& SharedDeployment() {
    static Deployment deployment;
    return deployment;
}

// Begin, send and end of one "distance" call; true when it was answered.
bool DeployedCall(Client& client, const Tarn::Parameters& begin, const Tarn::Parameters& empty) {
    Tarn::IterativeRequest request =
        client.node->CreateIterativeRequest(client.target, "distance", 1, AnswerFlag(client));
    if (request.Begin(begin) < 0 || request.Send(empty) < 0 || request.End(empty) < 0) {
        return false;
    }
    AwaitAnswerAndRevoke(client);
    return true;
}

void BM_DeployedCall(benchmark::State& state) {
    Deployment& deployment = SharedDeployment();
    Tarn::Parameters begin = deployment.commands.CreateParameters();
    begin.WriteParameters("from", deployment.Point(1, 1));
    begin.WriteParameters("to", deployment.Point(4, 5));
    Tarn::Parameters empty = deployment.commands.CreateParameters();
    // The first call loads the module and declares its types.
    if (!deployment.ready || !DeployedCall(deployment.client, begin, empty)) {
        state.SkipWithError("the sample deployment or Geo.so was not found");
        return;
    }
    Timing timing(state);
    const std::uint64_t allocations = gAllocations.load(std::memory_order_relaxed);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        DeployedCall(deployment.client, begin, empty);
        timing.Add(Clock::now() - start);
    }
    ReportAllocations(state, allocations);
    timing.Report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DeployedCall)->UseRealTime();

// --- What statistics cost ------------------------------------------------------------------------

void BM_StatisticsCost(benchmark::State& state) {
    constexpr std::int64_t kBlock = 128;
    const bool deployed = state.range(0) != 0;
    Service& service = Shared();
    Deployment& deployment = SharedDeployment();
    Client& client = deployed ? deployment.client : service.ClientFor(0);
    Tarn::Commands& commands = deployed ? deployment.commands : service.commands;
    Tarn::Parameters payload(commands);
    if (deployed) {
        payload.WriteParameters("from", deployment.Point(1, 1));
        payload.WriteParameters("to", deployment.Point(4, 5));
    } else {
        std::vector<unsigned char> bytes(kPayload, 'p');
        payload.WriteBuffer("data", bytes.data(), kPayload);
    }
    Tarn::Parameters empty(commands);
    auto call = [&] {
        if (!deployed) {
            RoundTrip(client, payload, empty);
            return true;
        }
        return DeployedCall(client, payload, empty);
    };
    if (deployed && (!deployment.ready || !call())) {
        state.SkipWithError("the sample deployment or Geo.so was not found");
        return;
    }
    const bool was = Tarn::Statistics::Enabled();
    Samples on, off;
    std::int64_t i = 0;
    for (auto _ : state) {
        const bool counting = (i++ / kBlock) % 2 == 0;
        Tarn::Statistics::SetEnabled(counting);
        const Clock::time_point start = Clock::now();
        call();
        (counting ? on : off).Add(Clock::now() - start);
    }
    Tarn::Statistics::SetEnabled(was);
    const double onMedian = on.MedianMicroseconds(), offMedian = off.MedianMicroseconds();
    state.counters["on_us"] = onMedian;
    state.counters["off_us"] = offMedian;
    state.counters["on_vs_off"] = offMedian > 0 ? onMedian / offMedian : 0;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StatisticsCost)->ArgName("deployed")->Arg(0)->Arg(1)->UseRealTime();

// --- The peer ------------------------------------------------------------------------------------

void BM_MutexCondVarPingPong(benchmark::State& state) {
    MutexPingPong pingPong;
    char request[kPayload], reply[kPayload];
    std::memset(request, 'p', kPayload);
    Timing timing(state);
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        pingPong.RoundTrip(request, reply);
        timing.Add(Clock::now() - start);
    }
    timing.Report(state);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexCondVarPingPong)->UseRealTime();

// ZelInstallPath for the sample deployment: the first folder above the program that holds
// examples/deployment, unless the variable is set already.
void FindSampleDeployment() {
    if (std::getenv("ZelInstallPath") != nullptr) return;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return;
    for (folder = folder.parent_path(); !folder.empty() && folder != folder.root_path();
         folder = folder.parent_path()) {
        const std::filesystem::path sample = folder / "examples" / "deployment";
        if (std::filesystem::is_directory(sample / "resources", error)) {
            setenv("ZelInstallPath", sample.c_str(), 1);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    FindSampleDeployment();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
