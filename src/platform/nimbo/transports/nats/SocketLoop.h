// SocketLoop: the thread of ours that reads a NATS connection and handles what arrives, in place
// of the client library's reading thread and of the delivery thread of each subscription.
//
// The NATS C client reads its socket on one thread and hands every message over to a thread of its
// subscription, which runs the handler: two threads woken for each message, where waking a thread
// costs more than handling the message. Given this loop instead (natsOptions_SetEventLoop), the
// client reads when the loop finds data on the socket, on the loop's thread, and queues what it
// reads on its subscriptions, synchronous ones: the loop then takes it off them at once and runs
// the handler itself (the drain).
//
// Writing stays with whoever publishes, through Publish: when the client asks for a write of what
// that call buffered, it is made on that thread, whole, under the client's lock, as the client
// writes itself when told to send at once (natsOptions_SetSendAsap). What the client buffers on its
// own threads (pings, subscriptions, flushes) and on the loop's (answers to the server's pings),
// the loop writes.
//
// A thread may hold its writes (Hold, until Release): its small messages published meanwhile stay
// in the client's buffer, to leave in one write with the next, rather than one write (and one read
// by the server, one message handled there) each. A node answering another process's call holds
// its writes from the delivery to the reply, so that its answers and the reply behind them leave
// together. What is held leaves at Release, with the next message that may not wait (Publish with
// `hold` false, any other thread's), or after kHoldLimit at the latest, written by the loop.
//
// What a single write does not take is left to the loop, which writes the rest as the socket makes
// room. Meanwhile the client buffers what others publish without asking for a write: a publisher
// that finds more than kBufferLimit buffered waits (up to kRoomWait) until the loop has written it
// down, so that a socket slower than its publishers holds them back, as a blocking write would,
// rather than letting the buffer grow. The loop's own thread never waits for itself.
//
// Not for TLS: on a socket that does not block, the client's TLS reads and writes retry at once
// until they can go on.
//
// Locks: mutex_ guards what the loop watches. The client's callbacks take it under the client's
// own lock; it is never held while calling the client. writeMutex_ keeps the writes made outside
// the client's lock (of what is held, and the loop's) one at a time; it is taken before the
// client's lock, never under it.
#ifndef NIMBO_TRANSPORTS_NATS_SOCKETLOOP_H_
#define NIMBO_TRANSPORTS_NATS_SOCKETLOOP_H_

#include <nats/nats.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace Nimbo {

class SocketLoop {
public:
    // `drain` runs on the loop's thread after each event, and takes what the subscriptions hold.
    explicit SocketLoop(std::function<void()> drain);
    // Stops the thread.
    ~SocketLoop();
    SocketLoop(const SocketLoop&) = delete;
    SocketLoop& operator=(const SocketLoop&) = delete;

    // Makes the connection made with `options` give its socket to this loop; false, with the
    // reason, when it cannot.
    bool Install(natsOptions* options, std::string& failure);
    // Starts the thread, once the connection is made and its subscriptions are set up.
    bool Start();
    // Ends the thread; no drain runs once it returned. Not from the loop's thread.
    void Stop();

    // The longest a held write waits, and the largest message held.
    static constexpr std::chrono::microseconds kHoldLimit{1000};
    static constexpr int kHoldable = 16 << 10;
    // What a publisher lets the client buffer while the loop writes, and the longest it waits for
    // the loop to write it down (a loop that cannot, the connection's pings end).
    static constexpr int kBufferLimit = 256 << 10;
    static constexpr std::chrono::milliseconds kRoomWait{2000};

    // natsConnection_Publish, whose message is written before it returns (or left to a write
    // under way on another thread, or the connection failed), or held when `hold` and this thread
    // holds its writes. Returns its status.
    natsStatus Publish(natsConnection* connection, const char* subject, const void* data, int size,
                       bool hold = false);
    // From now on, until Release, this thread's messages published with `hold` are held.
    void Hold();
    // Writes what is held, and holds no more for this thread.
    void Release();

private:
    // The client's callbacks, `userData` and `loop` being this loop.
    static natsStatus Attach(void** userData, void* loop, natsConnection* connection,
                             natsSock socket);
    static natsStatus Read(void* userData, bool add);
    static natsStatus Write(void* userData, bool add);
    static natsStatus Detach(void* userData);

    // Watches the socket for reading, and for writing when `out`; with mutex_ held.
    void Watch(bool out);
    // Writes what the client buffered until it is all written, waiting for room on the socket.
    void WriteAll();
    // Writes what is held, if anything is still, in one write; from any thread. The rest, if any,
    // is the loop's to write.
    void WriteHeld();
    // Waits, but on the loop's thread, until what the client buffered is down to kBufferLimit,
    // the connection is not connected, or kRoomWait passed.
    void WaitForRoom(natsConnection* connection);
    // Writes what the client buffered of its own accord.
    void WriteWanted();
    void Wake();
    void Run();

    const std::function<void()> drain_;
    int epoll_ = -1;
    int wake_ = -1;   // an eventfd that ends the loop's wait
    int timer_ = -1;  // a timerfd that ends it when a held write has waited long enough
    std::atomic<natsConnection*> connection_{nullptr};
    std::atomic<bool> stop_{false};
    std::thread thread_;

    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable written_;  // the loop wrote, or the client said all was written
    int socket_ = -1;                  // the connection's, -1 when it has none
    std::uint64_t attachments_ = 0;    // sockets given so far
    bool watching_ = false;            // for reading
    bool watchingOut_ = false;         // and for writing
    // The client has something buffered for the loop to write: asked for by one of its own
    // threads, or left by a write the socket did not take whole. The loop writes only then, for a
    // write of nothing would tell the client its connection closed.
    // Written with mutex_ held; read without it where a stale value costs only a look under it.
    std::atomic<bool> loopWrite_{false};
    // Times the client said all was written (or the connection failed): a write that counts one
    // more since it began wrote all that was buffered when it began.
    std::uint64_t emptied_ = 0;
    // The client holds a write that a held Publish kept from being made, on the connection of
    // attachment heldOn_.
    std::atomic<bool> held_{false};  // written with mutex_ held, like loopWrite_
    std::uint64_t heldOn_ = 0;
    bool timing_ = false;  // the timer runs: it ends within kHoldLimit of any write held since
};

}  // namespace Nimbo

#endif  // NIMBO_TRANSPORTS_NATS_SOCKETLOOP_H_
