// The console memory of the hypervisor's server: one budget for every session's read buffer and
// queued frames. Measured twice: by the server's own count, and by the process's resident memory
// (VmRSS, VmHWM), with large blocks never cached by the allocator, so that memory the count
// misses shows too. The resident checks are left out under sanitizers, whose allocators keep what
// is freed.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Nimbo/Context.h"
#include "Nimbo/Hypervisor.h"
#include "Nimbo/ResultCodes.h"
#include "platform/nimbo/webserver/WebSocketServer.h"
#include "support/ResidentMemory.h"
#include "support/WebSocketTestClient.h"

namespace {

using TarnTest::kResidentChecks;

using Session = std::shared_ptr<Nimbo::ConsoleSession>;
using TarnTest::WebSocketTestClient;

constexpr std::size_t kMiB = 1u << 20;
constexpr auto kTimeout = std::chrono::seconds(30);

bool Eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kTimeout;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The process's resident memory, and its peak since ResetPeak, in bytes; 0 when unknown.
std::size_t StatusBytes(const std::string& field) {
    return static_cast<std::size_t>(TarnTest::StatusKiB(field)) * 1024;
}
std::size_t Resident() {
    malloc_trim(0);  // what the allocator caches is not what the server holds
    return StatusBytes("VmRSS");
}
bool ResetPeak() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

// Answers every message with "got <its size>", keeping nothing of it.
class SizeService : public Nimbo::ConsoleService {
public:
    void OnOpen(const Session& session) override {
        std::lock_guard<std::mutex> hold(mutex_);
        sessions_.push_back(session);
    }
    void OnText(const Session& session, const std::string& text) override {
        ++texts;
        session->Send("got " + std::to_string(text.size()));
    }
    void OnClose(const Session&) override { ++closed; }
    bool FindAsset(const std::string&, std::string&, std::string&) override { return false; }

    std::vector<Session> Sessions() {
        std::lock_guard<std::mutex> hold(mutex_);
        return sessions_;
    }

    std::atomic<int> texts{0};
    std::atomic<int> closed{0};

private:
    std::mutex mutex_;
    std::vector<Session> sessions_;
};

class WebSocketServerMemoryThreadsTest : public ::testing::Test {
protected:
    // Large blocks go straight to the system and back, so that what stays resident is what is
    // held: left to itself, the allocator keeps tens of megabytes it was given back.
    static void SetUpTestSuite() { mallopt(M_MMAP_THRESHOLD, 256 << 10); }

    // Starts the server; `clients` consoles connect and are opened.
    void Serve(Nimbo::HypervisorSettings settings, int clients) {
        server_ = std::make_unique<Nimbo::WebSocketServer>(context_, settings.SetWebSocketPort(0),
                                                           nullptr);
        server_->SetService(service_);
        ASSERT_EQ(S_OK, server_->Listen());
        for (int i = 0; i < clients; ++i) {
            clients_.push_back(std::make_unique<WebSocketTestClient>());
            ASSERT_TRUE(clients_.back()->Connect(server_->GetPort()));
        }
        ASSERT_TRUE(Eventually([&] { return service_->Sessions().size() == clients_.size(); }));
    }

    Nimbo::Context context_;
    std::shared_ptr<SizeService> service_ = std::make_shared<SizeService>();
    std::unique_ptr<Nimbo::WebSocketServer> server_;
    std::vector<std::unique_ptr<WebSocketTestClient>> clients_;
};

// Each console sends one message of 15 MiB and idles: once handed over, the buffer it was read
// into goes, and idle sessions keep no more than a small buffer each.
TEST_F(WebSocketServerMemoryThreadsTest, ReadBuffersGoOnceLargeMessagesAreHandedOver) {
    constexpr int kConsoles = 8;
    const std::string large(15 * kMiB, 'x');
    Serve(Nimbo::HypervisorSettings(), kConsoles);
    const std::size_t before = Resident();
    for (auto& client : clients_) {
        ASSERT_TRUE(client->SendText(large));
        EXPECT_EQ("got " + std::to_string(large.size()), client->ReceiveText());
    }
    EXPECT_EQ(kConsoles, service_->texts.load());
    EXPECT_LE(server_->GetConsoleMemory(), kConsoles * (64u << 10));
    // One message at a time was held, in a buffer of at most twice its size.
    EXPECT_LE(server_->GetConsoleMemoryPeak(), 2 * large.size());
    if (kResidentChecks) {
        const std::size_t after = Resident();
        EXPECT_LT(after, before + 8 * kMiB)
            << "resident memory grew by " << (after - before) / kMiB << " MiB";
    }
}

// With part of the budget held by a message still arriving, a message beyond what is left is
// read and dropped: its console gets an error frame that names the budget and goes on. Once the
// other message is handed over, the same message fits.
TEST_F(WebSocketServerMemoryThreadsTest, AMessageBeyondWhatIsLeftIsRefusedAndTheSessionStays) {
    constexpr std::size_t kBudget = 4 * kMiB;
    Serve(Nimbo::HypervisorSettings().SetConsoleMemoryBudget(kBudget), 2);
    WebSocketTestClient& holder = *clients_[0];
    WebSocketTestClient& asker = *clients_[1];
    const std::string refused =
        R"({"id":null,"ok":false,"error":"message refused: the console memory budget )"
        R"((4194304 bytes, all consoles together) has no room for it"})";

    ASSERT_TRUE(holder.SendTextPart(std::string(3 * kMiB, 'h'), false));
    ASSERT_TRUE(Eventually([&] { return server_->GetConsoleMemory() >= 3 * kMiB; }));
    const std::string twoMiB(2 * kMiB, 'a');
    ASSERT_TRUE(asker.SendText(twoMiB));
    EXPECT_EQ(refused, asker.ReceiveText());
    ASSERT_TRUE(asker.SendText("small"));
    EXPECT_EQ("got 5", asker.ReceiveText());

    ASSERT_TRUE(holder.SendTextPart("h", true));
    EXPECT_EQ("got " + std::to_string(3 * kMiB + 1), holder.ReceiveText());
    ASSERT_TRUE(asker.SendText(twoMiB));
    EXPECT_EQ("got " + std::to_string(twoMiB.size()), asker.ReceiveText());
    // Larger than the whole budget: never.
    ASSERT_TRUE(asker.SendText(std::string(kBudget + 1, 'b')));
    EXPECT_EQ(refused, asker.ReceiveText());
    EXPECT_EQ(3, service_->texts.load());
    EXPECT_EQ(0, service_->closed.load());
    // Beyond the budget: only the small replies, which go whatever is left.
    EXPECT_LE(server_->GetConsoleMemoryPeak(), kBudget + (4u << 10));
}

// Consoles that do not read while the service sends to each in turn: their queues together stay
// within the budget (beyond it, only the frame each is being sent and the one next to go), the
// sessions whose frames do not fit are closed, and what they held is given back.
TEST_F(WebSocketServerMemoryThreadsTest, ConsolesThatDoNotReadShareOneBudget) {
    constexpr int kConsoles = 16;
    constexpr std::size_t kBudget = 8 * kMiB;
    constexpr std::size_t kChunk = 256u << 10;
    Serve(Nimbo::HypervisorSettings().SetConsoleMemoryBudget(kBudget).SetMaxQueuedBytes(8 * kMiB),
          kConsoles);
    const std::vector<Session> sessions = service_->Sessions();
    const std::string chunk(kChunk, 'y');
    const std::size_t before = Resident();
    const bool peakReset = ResetPeak();
    std::vector<bool> open(sessions.size(), true);
    std::size_t left = sessions.size();
    // Far more than socket buffers and queues hold: bounds the loop should the budget not work.
    for (int round = 0; round < 4000 && left > 0; ++round) {
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            if (open[i] && !sessions[i]->Send(chunk)) {
                open[i] = false;
                --left;
            }
        }
    }
    const std::size_t peak = StatusBytes("VmHWM");
    EXPECT_EQ(0u, left);
    EXPECT_LE(server_->GetConsoleMemoryPeak(), kBudget + 2 * kConsoles * kChunk);
    ASSERT_TRUE(Eventually([&] { return service_->closed.load() == kConsoles; }));
    EXPECT_TRUE(Eventually([&] { return server_->GetConsoleMemory() == 0; }))
        << server_->GetConsoleMemory();
    if (kResidentChecks && peakReset) {
        EXPECT_LT(peak, before + kBudget + 2 * kConsoles * kChunk + 16 * kMiB)
            << "resident memory peaked " << (peak - before) / kMiB << " MiB higher";
    }
}

}  // namespace
