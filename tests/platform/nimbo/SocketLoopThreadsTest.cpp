// SocketLoop: a connection read and drained by a thread of ours, written by whoever publishes and,
// for what the client library writes of its own accord, by the loop.
#include <gtest/gtest.h>
#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../../../src/platform/nimbo/transports/nats/SocketLoop.h"
#include "platform/nimbo/NatsTestServer.h"

namespace KernelTest {
namespace {

constexpr int kPublishers = 4;
constexpr int kEach = 2000;
constexpr int kIncoming = 2000;

// A plain client subscribed to `subject`, without pending limits; false when it cannot be.
bool Watch(const NatsTest::Server& server, const std::string& subject, natsConnection*& plain,
           natsSubscription*& seen) {
    return natsConnection_ConnectTo(&plain, server.Url().c_str()) == NATS_OK &&
           natsConnection_SubscribeSync(&seen, plain, subject.c_str()) == NATS_OK &&
           natsSubscription_SetPendingLimits(seen, -1, -1) == NATS_OK &&
           natsConnection_Flush(plain) == NATS_OK;
}

// A connection to `server` that `loop` reads, sending at once; null when it cannot be made.
natsConnection* ConnectThrough(Nimbo::SocketLoop& loop, const NatsTest::Server& server) {
    natsOptions* options = nullptr;
    if (natsOptions_Create(&options) != NATS_OK) return nullptr;
    natsOptions_SetURL(options, server.Url().c_str());
    natsOptions_SetSendAsap(options, true);
    std::string failure;
    natsConnection* connection = nullptr;
    if (!loop.Install(options, failure)) {
        ADD_FAILURE() << failure;
    } else if (natsConnection_Connect(&connection, options) != NATS_OK) {
        connection = nullptr;
    }
    natsOptions_Destroy(options);
    return connection;
}

// Four threads publish through the loop while a plain client sends to the loop's subscription and
// another thread flushes the connection over and over (the client library's own pings, which the
// loop writes): every message goes out, in order for each publisher, every message comes in, and
// every flush is answered.
TEST(SocketLoopThreadsTest, WritesOfPublishersAndOfTheClientItselfAllGoOutWhileItReads) {
    NatsTest::Server server;
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string subject = NatsTest::UniqueSystem("loop");
    natsConnection* plain = nullptr;
    natsSubscription* seen = nullptr;
    ASSERT_TRUE(Watch(server, subject + ".out", plain, seen));

    natsSubscription* in = nullptr;
    std::atomic<int> drained{0};
    Nimbo::SocketLoop loop([&] {
        natsMsg* msg = nullptr;
        int pending = 0;
        natsSubscription_GetPending(in, &pending, nullptr);
        for (; pending > 0 && natsSubscription_NextMsg(&msg, in, 0) == NATS_OK; --pending) {
            ++drained;
            natsMsg_Destroy(msg);
        }
    });
    natsConnection* connection = ConnectThrough(loop, server);
    ASSERT_NE(connection, nullptr);
    ASSERT_EQ(natsConnection_SubscribeSync(&in, connection, (subject + ".in").c_str()), NATS_OK);
    ASSERT_TRUE(loop.Start());
    ASSERT_EQ(natsConnection_FlushTimeout(connection, 5000), NATS_OK);

    std::vector<std::thread> threads;
    for (int p = 0; p < kPublishers; ++p) {
        threads.emplace_back([&, p] {
            std::string message(1024, 'x');
            for (int i = 0; i < kEach; ++i) {
                const std::string head = std::to_string(p) + ":" + std::to_string(i) + ":";
                message.replace(0, head.size(), head);
                EXPECT_EQ(loop.Publish(connection, (subject + ".out").c_str(), message.data(),
                                       static_cast<int>(message.size())),
                          NATS_OK);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(natsConnection_FlushTimeout(connection, 5000), NATS_OK);
    });
    threads.emplace_back([&] {
        for (int i = 0; i < kIncoming; ++i) {
            natsConnection_Publish(plain, (subject + ".in").c_str(), "in", 2);
        }
        natsConnection_Flush(plain);
    });
    for (std::thread& thread : threads) thread.join();

    std::vector<int> next(kPublishers, 0);
    int wrong = 0;
    for (int received = 0; received < kPublishers * kEach; ++received) {
        natsMsg* msg = nullptr;
        ASSERT_EQ(natsSubscription_NextMsg(&msg, seen, 10000), NATS_OK) << received << " arrived";
        int publisher = -1, index = -1;
        if (std::sscanf(natsMsg_GetData(msg), "%d:%d:", &publisher, &index) != 2 || publisher < 0 ||
            publisher >= kPublishers || index != next[publisher]++) {
            ++wrong;
        }
        natsMsg_Destroy(msg);
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(NatsTest::WaitFor([&] { return drained.load() == kIncoming; })) << drained.load();

    natsConnection_Close(connection);
    loop.Stop();
    natsSubscription_Destroy(in);
    natsConnection_Destroy(connection);
    natsSubscription_Destroy(seen);
    natsConnection_Destroy(plain);
}

// Held writes leave with the next write that may not wait, in order, or within the hold limit
// when none comes.
TEST(SocketLoopThreadsTest, HeldWritesLeaveWithTheNextOrOnTheirOwnSoonAfter) {
    NatsTest::Server server;
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string subject = NatsTest::UniqueSystem("hold");
    natsConnection* plain = nullptr;
    natsSubscription* seen = nullptr;
    ASSERT_TRUE(Watch(server, subject, plain, seen));
    Nimbo::SocketLoop loop([] {});
    natsConnection* connection = ConnectThrough(loop, server);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(loop.Start());
    auto publish = [&](const std::string& text, bool hold) {
        EXPECT_EQ(loop.Publish(connection, subject.c_str(), text.data(),
                               static_cast<int>(text.size()), hold),
                  NATS_OK);
    };
    auto next = [&] {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, seen, 5000) != NATS_OK) return std::string("nothing");
        std::string text(natsMsg_GetData(msg),
                         static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
        natsMsg_Destroy(msg);
        return text;
    };

    // Held, and never released by this thread: the loop writes them.
    loop.Hold();
    publish("held 1", true);
    publish("held 2", true);
    const auto held = std::chrono::steady_clock::now();
    EXPECT_EQ(next(), "held 1");
    EXPECT_EQ(next(), "held 2");
    EXPECT_LT(std::chrono::steady_clock::now() - held, std::chrono::seconds(1));
    // Held, then another thread's message that may not wait takes them along, first.
    publish("held 3", true);
    std::thread([&] { publish("other", false); }).join();
    EXPECT_EQ(next(), "held 3");
    EXPECT_EQ(next(), "other");
    // Released: this thread's own writes leave at once again.
    publish("held 4", true);
    loop.Release();
    publish("at once", true);
    EXPECT_EQ(next(), "held 4");
    EXPECT_EQ(next(), "at once");

    natsConnection_Close(connection);
    loop.Stop();
    natsConnection_Destroy(connection);
    natsSubscription_Destroy(seen);
    natsConnection_Destroy(plain);
}

// A paused server reads nothing: a thread that holds its writes and publishes 32 MB in 8 KB
// messages is held back once the client buffered about SocketLoop::kBufferLimit, beyond what the
// socket's own buffers take, rather than buffering it all; once the server goes on, every message
// arrives, in order.
TEST(SocketLoopThreadsTest, PublishersWaitForASlowSocketRatherThanBufferWithoutBound) {
    NatsTest::Server server(true);
    NATS_TEST_REQUIRE_SERVER(server);
    const std::string subject = NatsTest::UniqueSystem("slow");
    natsConnection* plain = nullptr;
    natsSubscription* seen = nullptr;
    ASSERT_TRUE(Watch(server, subject, plain, seen));
    Nimbo::SocketLoop loop([] {});
    natsConnection* connection = ConnectThrough(loop, server);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(loop.Start());

    constexpr int kMessages = 4096;
    constexpr int kSize = 8 << 10;
    std::atomic<int> most{0};
    server.Pause();
    std::thread publisher([&] {
        std::string message(kSize, 'x');
        loop.Hold();
        for (int i = 0; i < kMessages; ++i) {
            std::memcpy(&message[0], &i, sizeof i);
            EXPECT_EQ(loop.Publish(connection, subject.c_str(), message.data(), kSize, true),
                      NATS_OK);
            const int buffered = natsConnection_Buffered(connection);
            if (buffered > most.load()) most.store(buffered);
        }
        loop.Release();
    });
    std::this_thread::sleep_for(std::chrono::seconds(3));
    server.Resume();
    publisher.join();
    // What one thread holds may come on top of what the loop writes, and a slow machine lets a
    // wait run out now and then: 30 MB were buffered before.
    EXPECT_LE(most.load(), 3 * Nimbo::SocketLoop::kBufferLimit) << most.load();
    int arrived = 0;
    for (; arrived < kMessages; ++arrived) {
        natsMsg* msg = nullptr;
        if (natsSubscription_NextMsg(&msg, seen, 10000) != NATS_OK) break;
        int index = -1;
        ASSERT_EQ(natsMsg_GetDataLength(msg), kSize);
        std::memcpy(&index, natsMsg_GetData(msg), sizeof index);
        natsMsg_Destroy(msg);
        ASSERT_EQ(index, arrived);
    }
    EXPECT_EQ(arrived, kMessages);

    natsConnection_Close(connection);
    loop.Stop();
    natsConnection_Destroy(connection);
    natsSubscription_Destroy(seen);
    natsConnection_Destroy(plain);
}

}  // namespace
}  // namespace KernelTest
