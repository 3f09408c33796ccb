#include "SocketLoop.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>

namespace Nimbo {
namespace {

// The loop whose Publish this thread is in, if any: the client's request to write is then this
// thread's to carry out; and whether that Publish may be held.
thread_local const SocketLoop* tl_publishing = nullptr;
thread_local bool tl_holdable = false;
// The loop for which this thread holds its writes, if any.
thread_local const SocketLoop* tl_holding = nullptr;
// What this thread published held since its last write.
thread_local std::size_t tl_heldBytes = 0;
// The loop whose thread this is, if any.
thread_local const SocketLoop* tl_loop = nullptr;

void SetTimer(int timer, std::chrono::microseconds after) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(after.count() / 1000000);
    when.it_value.tv_nsec = static_cast<long>(after.count() % 1000000) * 1000;
    ::timerfd_settime(timer, 0, &when, nullptr);
}

}  // namespace

SocketLoop::SocketLoop(std::function<void()> drain) : drain_(std::move(drain)) {}

SocketLoop::~SocketLoop() {
    Stop();
    for (int fd : {epoll_, wake_, timer_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool SocketLoop::Install(natsOptions* options, std::string& failure) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    bool watched = epoll_ >= 0 && wake_ >= 0 && timer_ >= 0;
    for (int fd : {wake_, timer_}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        watched = watched && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    if (!watched) {
        failure = std::string("event loop: ") + std::strerror(errno);
        return false;
    }
    const natsStatus status =
        natsOptions_SetEventLoop(options, this, &Attach, &Read, &Write, &Detach);
    if (status != NATS_OK) {
        failure = std::string("event loop: ") + natsStatus_GetText(status);
        return false;
    }
    return true;
}

bool SocketLoop::Start() {
    try {
        thread_ = std::thread(&SocketLoop::Run, this);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void SocketLoop::Stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    Wake();
    thread_.join();
}

natsStatus SocketLoop::Publish(natsConnection* connection, const char* subject, const void* data,
                               int size, bool hold) {
    tl_publishing = this;
    tl_holdable = hold && tl_holding == this && size <= kHoldable;
    const natsStatus status = natsConnection_Publish(connection, subject, data, size);
    tl_publishing = nullptr;
    // A write held before this message also kept it in the buffer: both leave now, unless this
    // one may wait as well, and there is not too much of them.
    tl_heldBytes = tl_holdable ? tl_heldBytes + static_cast<std::size_t>(size) : 0;
    if (!tl_holdable || tl_heldBytes > static_cast<std::size_t>(kBufferLimit)) {
        tl_heldBytes = 0;
        WriteHeld();
    }
    WaitForRoom(connection);
    return status;
}

void SocketLoop::WaitForRoom(natsConnection* connection) {
    if (tl_loop == this) return;
    const auto deadline = std::chrono::steady_clock::now() + kRoomWait;
    for (;;) {
        // Nobody writes outside the client's lock: a publisher's write already took it all. What
        // this thread holds itself, it bounds by writing it (tl_heldBytes), with no look here.
        if (!loopWrite_.load() && (!held_.load() || tl_holding == this)) return;
        if (natsConnection_Buffered(connection) <= kBufferLimit) return;
        if (natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) return;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return;
        std::unique_lock<std::mutex> hold(mutex_);
        if (!loopWrite_ && !held_) return;
        // A slice at a time: the connection's status changes without a word to us.
        written_.wait_until(hold, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
}

void SocketLoop::Hold() { tl_holding = this; }

void SocketLoop::Release() {
    tl_holding = nullptr;
    tl_heldBytes = 0;
    WriteHeld();
}

natsStatus SocketLoop::Attach(void** userData, void* loop, natsConnection* connection,
                              natsSock socket) {
    auto* self = static_cast<SocketLoop*>(loop);
    {
        std::lock_guard<std::mutex> hold(self->mutex_);
        // A reconnection brings a new socket; the last one left the loop when it was closed.
        if (self->watching_) ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, self->socket_, nullptr);
        self->socket_ = socket;
        ++self->attachments_;
        self->watching_ = false;
        self->loopWrite_ = false;
        self->Watch(false);
        // Unwatched, it would never be read, nor written but by publishers.
        if (!self->watching_) return NATS_ERR;
    }
    self->connection_.store(connection);
    *userData = self;
    return NATS_OK;
}

natsStatus SocketLoop::Read(void* userData, bool add) {
    auto* self = static_cast<SocketLoop*>(userData);
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (add) {
        self->Watch(self->watchingOut_);
        if (!self->watching_) return NATS_ERR;
    } else if (self->watching_) {
        // The client is about to close the socket.
        ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, self->socket_, nullptr);
        self->watching_ = false;
        self->watchingOut_ = false;
    }
    return NATS_OK;
}

natsStatus SocketLoop::Write(void* userData, bool add) {
    auto* self = static_cast<SocketLoop*>(userData);
    if (add && tl_publishing == self && tl_holdable) {
        // Held: the client keeps asking for no write until this one is made. The timer, when it
        // runs already, ends sooner: what it ends is only written sooner than it might have been.
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->held_ = true;
        self->heldOn_ = self->attachments_;
        if (!self->timing_) SetTimer(self->timer_, kHoldLimit);
        self->timing_ = true;
        return NATS_OK;
    }
    if (add && tl_publishing == self) {
        // What this thread's Publish just buffered: written here and now.
        self->WriteAll();
        return NATS_OK;
    }
    {
        std::lock_guard<std::mutex> hold(self->mutex_);
        self->loopWrite_ = add;
        if (!add) {
            ++self->emptied_;
            self->held_ = false;
            if (self->watchingOut_) self->Watch(false);
        }
    }
    if (add) {
        self->Wake();
    } else {
        self->written_.notify_all();
    }
    return NATS_OK;
}

natsStatus SocketLoop::Detach(void* userData) {
    auto* self = static_cast<SocketLoop*>(userData);
    std::lock_guard<std::mutex> hold(self->mutex_);
    if (self->watching_) ::epoll_ctl(self->epoll_, EPOLL_CTL_DEL, self->socket_, nullptr);
    self->socket_ = -1;
    self->watching_ = false;
    self->watchingOut_ = false;
    self->loopWrite_ = false;
    self->held_ = false;
    self->written_.notify_all();
    return NATS_OK;
}

void SocketLoop::Watch(bool out) {
    if (socket_ < 0) return;
    epoll_event event{};
    event.events = EPOLLIN | (out ? EPOLLOUT : 0u);
    event.data.fd = socket_;
    if (::epoll_ctl(epoll_, watching_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket_, &event) == 0) {
        watching_ = true;
        watchingOut_ = out;
    }
}

void SocketLoop::WriteAll() {
    // Under the client's lock, which is taken again below: no other thread writes meanwhile, and
    // the client ends the write (telling Write(false)) once all is written, or when the connection
    // failed.
    natsConnection* connection = connection_.load();
    std::uint64_t emptied = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        emptied = emptied_;
    }
    for (;;) {
        int socket = -1;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (emptied_ != emptied || !watching_) return;
            socket = socket_;
        }
        natsConnection_ProcessWriteEvent(connection);
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (emptied_ != emptied || !watching_) return;
        }
        // The socket took part of it: the rest once it has room, as a blocking write would.
        pollfd room{socket, POLLOUT, 0};
        ::poll(&room, 1, 1000);
    }
}

void SocketLoop::WriteHeld() {
    if (!held_.load()) return;  // every Publish that may not wait: nothing held, mostly
    std::lock_guard<std::mutex> writing(writeMutex_);
    std::uint64_t emptied = 0;
    std::uint64_t attached = 0;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Another thread wrote it already, or the connection failed. While it is held, the client
        // asks nobody else to write and keeps what is buffered, so the write below never writes an
        // empty buffer, which the client would take for a closed connection. It stays held until
        // the write is made, for publishers to wait meanwhile.
        if (!held_) return;
        if (heldOn_ != attachments_ || !watching_) {
            held_ = false;
            return;
        }
        emptied = emptied_;
        attached = attachments_;
    }
    natsConnection_ProcessWriteEvent(connection_.load());
    std::lock_guard<std::mutex> hold(mutex_);
    // Not all taken: the loop writes the rest as the socket makes room.
    if (held_ && emptied_ == emptied && attachments_ == attached && watching_) {
        held_ = false;
        loopWrite_ = true;
        if (!watchingOut_) Watch(true);
    }
}

void SocketLoop::WriteWanted() {
    if (!loopWrite_.load()) return;  // the loop's every turn: nothing to write, mostly
    std::lock_guard<std::mutex> writing(writeMutex_);
    natsConnection* connection = connection_.load();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (!loopWrite_ || !watching_ || connection == nullptr) return;
    }
    natsConnection_ProcessWriteEvent(connection);
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Not all taken: the rest when the socket has room.
        if (loopWrite_ && watching_ && !watchingOut_) Watch(true);
    }
    written_.notify_all();
}

void SocketLoop::Wake() {
    const std::uint64_t one = 1;
    const ssize_t written = ::write(wake_, &one, sizeof one);
    (void)written;  // a full counter wakes the loop all the same
}

void SocketLoop::Run() {
    tl_loop = this;
    epoll_event events[8];
    while (!stop_.load()) {
        const int count = ::epoll_wait(epoll_, events, 8, -1);
        if (stop_.load()) break;
        if (count < 0 && errno != EINTR) {
            // Not expected of a valid epoll set; no reason to spin meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        bool readable = false;
        bool broken = false;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd == wake_ || events[i].data.fd == timer_) {
                std::uint64_t wakes = 0;
                const ssize_t read = ::read(events[i].data.fd, &wakes, sizeof wakes);
                (void)read;
                // A held write waited long enough.
                if (events[i].data.fd == timer_) {
                    {
                        std::lock_guard<std::mutex> hold(mutex_);
                        timing_ = false;
                    }
                    WriteHeld();
                }
            } else if (events[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) {
                readable = true;
                broken = broken || (events[i].events & (EPOLLERR | EPOLLHUP)) != 0;
            }
        }
        natsConnection* connection = connection_.load();
        if (readable && connection != nullptr) {
            std::uint64_t attached = 0;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                attached = attachments_;
            }
            natsConnection_ProcessReadEvent(connection);
            // A broken socket that the client neither closed nor replaced (it was reconnecting
            // already, or closing) would wake the loop again at once, forever: it is not watched
            // any more. A reconnection attaches the next one.
            if (broken && natsConnection_Status(connection) != NATS_CONN_STATUS_CONNECTED) {
                std::lock_guard<std::mutex> hold(mutex_);
                if (watching_ && attachments_ == attached) {
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, socket_, nullptr);
                    watching_ = false;
                    watchingOut_ = false;
                }
            }
        }
        WriteWanted();
        drain_();
    }
}

}  // namespace Nimbo
