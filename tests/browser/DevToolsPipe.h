// DevToolsPipe: the Chrome DevTools protocol over the pipes of --remote-debugging-pipe.
//
// Every message is one JSON text followed by a NUL byte: commands {"id", "method", "params",
// "sessionId"?} go to the browser's fd 3, replies {"id", "result" | "error"} and events {"method",
// "params"} come back on its fd 4. Commands are sent one at a time and their reply awaited; events
// that arrive meanwhile are not needed by the tests and are dropped.
//
// A session id (from Target.attachToTarget with "flatten": true) sends later commands to that page
// instead of the browser. The pipes belong to the ChildProcess that started the browser. Not safe
// across threads.
#ifndef TARN_TESTS_BROWSER_DEVTOOLSPIPE_H_
#define TARN_TESTS_BROWSER_DEVTOOLSPIPE_H_

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace tarn_browser {

class DevToolsPipe {
public:
    struct Reply {
        bool ok = false;
        nlohmann::json result;  // the command's "result", or Runtime.evaluate's value
        std::string error;      // why not ok: the protocol's error, a script's exception, a timeout
    };

    DevToolsPipe(int commandFd, int eventFd) : commandFd_(commandFd), eventFd_(eventFd) {}

    void UseSession(const std::string& sessionId) { session_ = sessionId; }

    // Sends one command and waits at most `limit` for its reply.
    Reply Call(const std::string& method, const nlohmann::json& params,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Runtime.evaluate of `expression` in the page, awaiting a promise; the result is the value,
    // returned by value (JSON). A script that throws gives ok false and the exception's text.
    Reply Evaluate(const std::string& expression,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));

private:
    bool Write(const std::string& text, std::string& error);
    // The next message, or false (with `error`) when the deadline passed or the browser went.
    bool Read(nlohmann::json& message, std::chrono::steady_clock::time_point deadline,
              std::string& error);

    int commandFd_;
    int eventFd_;
    std::string session_;
    long nextId_ = 1;
    std::string buffer_;
};

}  // namespace tarn_browser

#endif  // TARN_TESTS_BROWSER_DEVTOOLSPIPE_H_
