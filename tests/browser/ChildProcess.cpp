#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

namespace tarn_browser {

namespace {

using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
    outPath_ = options.outputDirectory + "/" + options.name + ".out";
    errPath_ = options.outputDirectory + "/" + options.name + ".err";
    if (options.arguments.empty()) {
        error_ = "no program to start";
        return;
    }

    // Everything the child needs is made before fork: between fork and exec it only moves file
    // descriptors, since the test program has threads whose locks it may have copied held.
    std::vector<std::string> env;
    std::set<std::string> replaced(options.unset.begin(), options.unset.end());
    for (const auto& entry : options.environment) replaced.insert(entry.first);
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        if (replaced.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
    }
    for (const auto& [key, value] : options.environment) env.push_back(key + "=" + value);
    std::vector<std::string> args = options.arguments;
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int commands[2] = {-1, -1};  // the test writes [1], the child reads [0] as fd 3
    int events[2] = {-1, -1};    // the child writes [1] as fd 4, the test reads [0]
    bool ready = in >= 0 && out >= 0 && err >= 0;
    if (!ready) error_ = Errno("cannot open the child's output files");
    if (ready && options.devToolsPipes &&
        (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(events, O_CLOEXEC) != 0)) {
        error_ = Errno("pipe2");
        ready = false;
    }

    if (ready) {
        pid_ = ::fork();
        if (pid_ < 0) error_ = Errno("fork");
    }
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // Moved above any target first, so that no dup2 below overwrites a source; the copies
        // are close-on-exec, the targets are not.
        const int sources[] = {in, out, err, commands[0], events[1]};
        const int targets[] = {0, 1, 2, 3, 4};
        const int count = options.devToolsPipes ? 5 : 3;
        int moved[5];
        for (int i = 0; i < count; ++i) moved[i] = ::fcntl(sources[i], F_DUPFD_CLOEXEC, 10);
        for (int i = 0; i < count; ++i) {
            if (moved[i] < 0 || ::dup2(moved[i], targets[i]) < 0) ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }

    for (int fd : {in, out, err, commands[0], events[1]}) {
        if (fd >= 0) ::close(fd);
    }
    if (pid_ > 0) {
        commandFd_ = commands[1];
        eventFd_ = events[0];
    } else {
        for (int fd : {commands[1], events[0]}) {
            if (fd >= 0) ::close(fd);
        }
    }
}

ChildProcess::~ChildProcess() {
    Stop();
    for (int fd : {commandFd_, eventFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

bool ChildProcess::Exited() {
    if (pid_ <= 0) return true;
    if (status_ >= 0) return true;
    // WNOWAIT: the child stays a zombie, so its process id (and group) cannot be reused before
    // Stop reaps it.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return true;
    }
    if (info.si_pid != pid_) return false;
    status_ = info.si_code == CLD_EXITED ? (info.si_status & 0xff) << 8 : info.si_status & 0x7f;
    return true;
}

std::string ChildProcess::ExitText() const {
    if (status_ < 0) return "still running";
    if (WIFEXITED(status_)) return "exited with status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended (wait status " + std::to_string(status_) + ")";
}

std::string ChildProcess::WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Read before looking at the exit, so that a line written just before exiting counts.
        const bool exited = Exited();
        std::istringstream lines(ReadFile(outPath_));
        for (std::string line; std::getline(lines, line);) {
            if (!lines.eof() && line.find(text) != std::string::npos) return line;
        }
        if (exited || Clock::now() >= deadline) return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::string ChildProcess::Output() const { return ReadFile(outPath_); }

std::string ChildProcess::Errors() const { return ReadFile(errPath_); }

int ChildProcess::Stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    if (!Exited()) {
        ::kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + grace;
        while (!Exited() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // The group goes too: what the child started and left behind, or the child itself when
    // SIGTERM was not enough.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    status_ = status;
    pid_ = -1;
    return status;
}

}  // namespace tarn_browser
