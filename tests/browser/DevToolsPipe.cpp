/*
 * Implements the DevToolsPipe class. Call stamps each command with the next id and the session, if
 * one is set, and writes it with a NUL at the end. It then reads messages until one carries that
 * id. Evaluate wraps Call for Runtime.evaluate and turns a script's exceptionDetails into an
 * error. Read keeps unread bytes in buffer_ between calls, so bytes that follow one message's NUL
 * wait there for the next Read.
 */
#include "DevToolsPipe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarn_browser {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

DevToolsPipe::Reply DevToolsPipe::Call(const std::string& method, const json& params,
                                       std::chrono::milliseconds limit) {
    Reply reply;
    // Ids start at 1 and rise with each call, so a late reply to an earlier call that timed out
    // has an older id and is skipped below.
    const long id = nextId_++;
    json command = {{"id", id}, {"method", method}, {"params", params}};
    if (!session_.empty()) command["sessionId"] = session_;
    if (!Write(command.dump(), reply.error)) return reply;

    // The deadline is fixed once for the whole call, so events arriving in a stream do not stretch
    // the wait past `limit`.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        json message;
        if (!Read(message, deadline, reply.error)) {
            reply.error = method + ": " + reply.error;
            return reply;
        }
        if (!message.contains("id") || message["id"] != id) continue;  // an event, or stale
        if (message.contains("error")) {
            reply.error = method + ": " + message["error"].dump();
            return reply;
        }
        reply.ok = true;
        // A reply without "result" yields an empty object rather than null.
        reply.result = message.value("result", json::object());
        return reply;
    }
}

DevToolsPipe::Reply DevToolsPipe::Evaluate(const std::string& expression,
                                           std::chrono::milliseconds limit) {
    Reply reply =
        Call("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, limit);
    if (!reply.ok) return reply;
    if (reply.result.contains("exceptionDetails")) {
        const json& details = reply.result["exceptionDetails"];
        reply.ok = false;
        // The thrown value's description is preferred, then the details' text, and failing both
        // the whole details as JSON.
        reply.error = details.contains("exception")
                          ? details["exception"].value("description", details.dump())
                          : details.value("text", details.dump());
        return reply;
    }
    // An undefined result has no "value"; the tests read it as null.
    const json& result = reply.result["result"];
    reply.result = result.contains("value") ? result["value"] : json();
    return reply;
}

bool DevToolsPipe::Write(const std::string& text, std::string& error) {
    // The NUL that ends the message goes with it: the browser reads up to it.
    const std::string message = text + '\0';
    std::size_t written = 0;
    while (written < message.size()) {
        const ssize_t n = ::write(commandFd_, message.data() + written, message.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = std::string("cannot write to the browser: ") + std::strerror(errno);
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool DevToolsPipe::Read(json& message, Clock::time_point deadline, std::string& error) {
    for (;;) {
        const std::size_t end = buffer_.find('\0');
        if (end != std::string::npos) {
            const std::string text = buffer_.substr(0, end);
            // Erasing through the NUL makes the next find start at the following message.
            buffer_.erase(0, end + 1);
            // With exceptions off, bad JSON gives a discarded value instead of throwing.
            message = json::parse(text, nullptr, false);
            if (message.is_discarded()) {
                error = "the browser sent a message that is not JSON: " + text.substr(0, 200);
                return false;
            }
            return true;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            error = "no reply in time";
            return false;
        }
        pollfd ready{eventFd_, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return false;
        }
        // A poll timeout or an interrupted poll loops back, so the deadline is checked again
        // before waiting.
        if (polled <= 0) continue;
        char chunk[65536];
        const ssize_t got = ::read(eventFd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            error = "the browser closed its pipe";
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}

}  // namespace tarn_browser
