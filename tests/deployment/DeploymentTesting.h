// What the end-to-end tests share: a temporary installation root, a record of the published
// errors and monitor lines, and a stage with one server node and one client node on a context
// of their own, calling through the kernel as applications do.
#ifndef TARN_TESTS_DEPLOYMENT_DEPLOYMENTTESTING_H_
#define TARN_TESTS_DEPLOYMENT_DEPLOYMENTTESTING_H_

#include <TarnCommandBinder.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace DeploymentTest {

constexpr std::chrono::seconds kTimeout{20};  // only bounds how long a broken library takes to fail

// A temporary installation root: <root>/resources/... written by the test, removed at the end.
class TempRoot {
public:
    TempRoot() {
        char pattern[] = "/tmp/tarn-deployment-XXXXXX";
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ + "/resources");
    }
    ~TempRoot() { std::filesystem::remove_all(root_); }
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& Path() const { return root_; }
    // Writes `text` to <root>/resources/<relative>.
    void Write(const std::string& relative, const std::string& text) const {
        const std::filesystem::path path = root_ + "/resources/" + relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

private:
    std::string root_;
};

// The sample installation root and the library's own root, after the given roots.
inline std::string InstallPath(const std::string& first) {
    const std::string source = TARN_SOURCE_DIR;
    return (first.empty() ? "" : first + ";") + source + "/examples/deployment;" + source;
}

struct MonitorLine {
    std::string text;
    long code;
};

// Records every published error and monitor line while it lives.
class Published {
public:
    Published() {
        Nimbo::PrivateServices::SetErrorListener(
            [this](const ZelUnicodeString& message, const ZelUnicodeString&) {
                std::lock_guard<std::mutex> hold(lock_);
                errors_.push_back(message.str());
            });
        Nimbo::PrivateServices::SetMonitorListener(
            [this](const ZelUnicodeString&, const ZelUnicodeString& text, long code) {
                std::lock_guard<std::mutex> hold(lock_);
                lines_.push_back({text.str(), code});
            });
    }
    ~Published() {
        Nimbo::PrivateServices::SetErrorListener(nullptr);
        Nimbo::PrivateServices::SetMonitorListener(nullptr);
    }
    std::vector<std::string> Errors() const {
        std::lock_guard<std::mutex> hold(lock_);
        return errors_;
    }
    // The monitor lines, each followed by " = <code>".
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> hold(lock_);
        std::vector<std::string> lines;
        for (const MonitorLine& line : lines_)
            lines.push_back(line.text + " = " + std::to_string(line.code));
        return lines;
    }
    void Clear() {
        std::lock_guard<std::mutex> hold(lock_);
        errors_.clear();
        lines_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> errors_;
    std::vector<MonitorLine> lines_;
};

// The port the hypervisor told in its monitor line "console at http://127.0.0.1:<port>/".
inline int ConsolePort(const Published& published) {
    static const std::regex kUrl("console at http://127\\.0\\.0\\.1:([0-9]+)/");
    for (const std::string& line : published.Lines()) {
        std::smatch match;
        if (std::regex_search(line, match, kUrl)) return std::stoi(match[1]);
    }
    return 0;
}

// The guid in the line "Command <name> created with guid <guid>", the first for that command.
inline std::string CreatedGuid(const std::vector<std::string>& lines, const std::string& name) {
    const std::string head = "Command <" + name + "> created with guid <";
    for (const std::string& line : lines) {
        if (line.rfind(head, 0) == 0)
            return line.substr(head.size(), line.find('>', head.size()) - head.size());
    }
    return std::string();
}

// The library's JSON rendering gives every property as {"type": ..., "value": ...}; this keeps
// the values only, at every depth, so that tests compare plain JSON.
inline nlohmann::json Plain(const nlohmann::json& typed) {
    if (typed.is_object() && typed.size() == 2 && typed.contains("type") &&
        typed.contains("value")) {
        return Plain(typed["value"]);
    }
    if (typed.is_object()) {
        nlohmann::json plain = nlohmann::json::object();
        for (auto it = typed.begin(); it != typed.end(); ++it) plain[it.key()] = Plain(it.value());
        return plain;
    }
    if (typed.is_array()) {
        nlohmann::json plain = nlohmann::json::array();
        for (const auto& element : typed) plain.push_back(Plain(element));
        return plain;
    }
    return typed;
}

// One Commands on a context of its own, with ZelInstallPath set first, a server node of
// `serverPool` and a client node that selected it.
class Stage {
public:
    Stage(const std::string& installPath, const std::string& serverPool = "Main") {
        setenv("ZelInstallPath", installPath.c_str(), 1);
        commands_ = std::make_unique<Tarn::Commands>(context_);
        server_ = commands_->GetPool(serverPool.c_str()).CreateNode();
        client_ = commands_->GetPool("Client").CreateNode();
        EXPECT_NE(nullptr, server_);
        EXPECT_NE(nullptr, client_);
        EXPECT_EQ(S_OK, client_->Select(serverPool.c_str(), target_));
    }
    ~Stage() { commands_.reset(); }

    Tarn::Commands& GetCommands() { return *commands_; }
    Tarn::Node& Client() { return *client_; }
    Tarn::Node& Server() { return *server_; }
    const Nimbo::NodeId& Target() const { return target_; }
    Tarn::Parameters Bag() { return client_->CreateParameters(); }
    bool Idle() const { return context_.WaitUntilIdle(kTimeout); }

    // What a call answers: each answer's parameters as plain JSON, and the bags, in order.
    struct Answers {
        std::shared_ptr<std::vector<nlohmann::json>> list =
            std::make_shared<std::vector<nlohmann::json>>();
        std::shared_ptr<std::vector<std::shared_ptr<Tarn::Parameters>>> bags =
            std::make_shared<std::vector<std::shared_ptr<Tarn::Parameters>>>();
        std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();

        Tarn::Node::Callable Handler() const {
            Answers self = *this;
            return Tarn::Node::Callable([self](const Tarn::Parameters& p) -> long {
                ZelUnicodeString text;
                p.ToJSON(text);
                std::lock_guard<std::mutex> hold(*self.lock);
                self.list->push_back(Plain(nlohmann::json::parse(text.str())));
                self.bags->push_back(std::make_shared<Tarn::Parameters>(p));
                return 0;
            });
        }
        std::size_t Count() const {
            std::lock_guard<std::mutex> hold(*lock);
            return list->size();
        }
        nlohmann::json At(std::size_t i) const {
            std::lock_guard<std::mutex> hold(*lock);
            return i < list->size() ? (*list)[i] : nlohmann::json();
        }
        const Tarn::Parameters& Bag(std::size_t i) const { return *(*bags)[i]; }
    };

    // One call in one message (begin, send, end), waited for until the kernel is idle.
    Answers Call(const char* command, int version, const Tarn::Parameters& begin,
                 const Tarn::Parameters& send, const Tarn::Parameters& end) {
        Answers answers;
        Tarn::Request request =
            client_->CreateRequest(target_, command, version, answers.Handler());
        EXPECT_EQ(S_OK, request.Send(begin, send, end));
        EXPECT_TRUE(Idle());
        return answers;
    }
    // The same with empty begin and end phases.
    Answers CallSend(const char* command, int version, const Tarn::Parameters& send) {
        return Call(command, version, Bag(), send, Bag());
    }

private:
    Nimbo::Context context_;
    std::unique_ptr<Tarn::Commands> commands_;
    Tarn::Node* server_ = nullptr;
    Tarn::Node* client_ = nullptr;
    Nimbo::NodeId target_;
};

// The elements of the object array `name` of `bag`, walked with the iterator: one map of
// property name to JSON value per element.
inline std::vector<std::map<std::string, nlohmann::json>> Records(const Tarn::Parameters& bag,
                                                                  const char* name) {
    std::vector<std::map<std::string, nlohmann::json>> records;
    for (Tarn::ParametersIterator it = bag.Begin(); it != bag.End(); ++it) {
        if (it.GetName() != name || !it.IsObjectArray()) continue;
        for (unsigned int i = 0; i < it.GetObjectArraySize(); ++i) {
            std::map<std::string, nlohmann::json> record;
            for (Tarn::ParametersIterator field = it.ObjectArrayBegin(i),
                                          end = it.ObjectArrayEnd(i);
                 field != end; ++field) {
                ZelUnicodeString value;
                field.GetStringValue(value);
                record[field.GetName().str()] = nlohmann::json::parse(value.str());
            }
            records.push_back(record);
        }
    }
    return records;
}

// A Point bag: the declared object type that Geo's commands take.
inline Tarn::Parameters MakePoint(Stage& stage, double x, double y) {
    Tarn::Parameters point = stage.Bag();
    point.WriteDouble("x", x);
    point.WriteDouble("y", y);
    EXPECT_EQ(S_OK, point.DeclareAsObject("Point"));
    return point;
}

}  // namespace DeploymentTest

#endif  // TARN_TESTS_DEPLOYMENT_DEPLOYMENTTESTING_H_
