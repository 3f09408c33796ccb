// ChildProcess: a program the browser tests start (the tarn tool, Chromium), stopped by its process
// id.
//
// The child runs in a process group of its own, with the test's environment changed as asked. Its
// standard output and standard error go to files in a folder the test owns, so that a chatty child
// never blocks on a full pipe and the test can print what it said when something fails. With
// `devToolsPipes`, it also gets the two pipes of Chromium's --remote-debugging-pipe: it reads
// commands on fd 3 and writes replies and events on fd 4.
//
// Stop() sends SIGTERM, waits, then SIGKILLs the whole group (a browser's helper processes go with
// it), and reaps the child; the destructor stops a child still running. Not safe across threads.
#ifndef TARN_TESTS_BROWSER_CHILDPROCESS_H_
#define TARN_TESTS_BROWSER_CHILDPROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace tarn_browser {

class ChildProcess {
public:
    struct Options {
        std::vector<std::string> arguments;              // arguments[0]: the program's path
        std::map<std::string, std::string> environment;  // set over the test's own environment
        std::vector<std::string> unset;                  // removed from it
        std::string outputDirectory;                     // where <name>.out and <name>.err go
        std::string name = "child";
        bool devToolsPipes = false;
    };

    explicit ChildProcess(const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // False when fork or a pipe failed; Error() says why. A program that cannot be executed
    // starts and exits at once with status 127.
    bool Started() const { return pid_ > 0 || status_ >= 0; }
    const std::string& Error() const { return error_; }
    pid_t Pid() const { return pid_; }

    // The write end of the child's fd 3 and the read end of its fd 4 (with devToolsPipes).
    int CommandFd() const { return commandFd_; }
    int EventFd() const { return eventFd_; }

    // The first line of standard output that contains `text`, waiting for it at most `limit`;
    // "" when the child exited or the time ran out first.
    std::string WaitForLine(const std::string& text, std::chrono::milliseconds limit);

    // True once the child exited (it is reaped then; ExitText() says how).
    bool Exited();
    std::string ExitText() const;

    std::string Output() const;
    std::string Errors() const;

    // SIGTERM, up to `grace` to exit, then SIGKILL to its process group; reaps it. Returns the
    // wait status, or -1 when there was nothing to stop.
    int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    int status_ = -1;
    int commandFd_ = -1;
    int eventFd_ = -1;
    std::string outPath_;
    std::string errPath_;
    std::string error_;
};

}  // namespace tarn_browser

#endif  // TARN_TESTS_BROWSER_CHILDPROCESS_H_
