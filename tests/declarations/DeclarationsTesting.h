// What the declarations tests share: deployment trees in temporary folders, with "ZelInstallPath"
// pointing at them, and a registry (with its declarative context) over such a tree.
#ifndef TARN_TESTS_DECLARATIONS_DECLARATIONSTESTING_H_
#define TARN_TESTS_DECLARATIONS_DECLARATIONSTESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Nimbo/Context.h"
#include "Tarn/Types.h"
#include "declarations/DeclarativeContext.h"
#include "parameters/ErrorCapture.h"

namespace DeclarationsTest {

// Installation roots under a fresh temporary folder, removed at the end. "ZelInstallPath" names
// them, ";"-separated, in order; the previous value comes back at the end.
class Deployment {
public:
    explicit Deployment(int roots = 1) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarn-decl-XXXXXX").string();
        base_ = mkdtemp(pattern.data());
        for (int i = 0; i < roots; ++i) {
            std::string root = base_ + "/root" + std::to_string(i);
            std::filesystem::create_directories(root + "/resources");
            roots_.push_back(root);
        }
        const char* previous = getenv("ZelInstallPath");
        hadPrevious_ = previous != nullptr;
        if (hadPrevious_) previous_ = previous;
        SetInstallPath(JoinedRoots());
    }
    ~Deployment() {
        if (hadPrevious_) {
            setenv("ZelInstallPath", previous_.c_str(), 1);
        } else {
            unsetenv("ZelInstallPath");
        }
        std::error_code ignored;
        std::filesystem::remove_all(base_, ignored);
    }
    Deployment(const Deployment&) = delete;
    Deployment& operator=(const Deployment&) = delete;

    const std::string& Root(int i = 0) const { return roots_[static_cast<std::size_t>(i)]; }
    std::string Resources(int i = 0) const { return Root(i) + "/resources"; }
    std::string JoinedRoots() const {
        std::string joined;
        for (const std::string& root : roots_) joined += (joined.empty() ? "" : ";") + root;
        return joined;
    }
    static void SetInstallPath(const std::string& value) {
        setenv("ZelInstallPath", value.c_str(), 1);
    }

    // Writes `text` to <root>/resources/<relative>, making the folders; returns the full path.
    std::string Write(const std::string& relative, const std::string& text, int root = 0) const {
        std::string path = Resources(root) + "/" + relative;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string WriteType(const std::string& name, const std::string& text, int root = 0) const {
        return Write("TarnDeployedTypes/" + name + ".json", text, root);
    }
    std::string WriteCommand(const std::string& pool, const std::string& file,
                             const std::string& text, int root = 0) const {
        return Write("TarnDeployedCommands/" + pool + "/" + file, text, root);
    }
    std::string TypePath(const std::string& name, int root = 0) const {
        return Resources(root) + "/TarnDeployedTypes/" + name + ".json";
    }

private:
    std::string base_;
    std::vector<std::string> roots_;
    bool hadPrevious_ = false;
    std::string previous_;
};

// A registry over the deployment as it stands when Open is called; its declarative context reads
// the type folders then.
class Registry {
public:
    Registry() = default;
    void Open() { types_ = std::make_unique<Tarn::Types>(kernel_); }
    void Close() { types_.reset(); }
    Tarn::Types& Types() { return *types_; }
    Tarn::DeclarativeContext& Context() { return *types_->GetDeclarativeContext(); }

private:
    Nimbo::Context kernel_;
    std::unique_ptr<Tarn::Types> types_;
};

// The indented report of one error under one file, as the scan publishes it.
inline std::string ReportFor(const std::string& path, const std::vector<std::string>& messages) {
    std::string text = "Error(s) in : < " + path + " >\n";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        text += (i == 0 ? "" : "\n") + std::string("   ") + messages[i];
    }
    return text;
}

}  // namespace DeclarationsTest

#endif  // TARN_TESTS_DECLARATIONS_DECLARATIONSTESTING_H_
