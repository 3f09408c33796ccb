// Fuzzes the console service with arbitrary text as one console's request, as the hypervisor hands
// it over from a WebSocket frame.
//
// Besides surviving any input, the service must answer in its own grammar: everything it sends a
// console is one JSON object, valid UTF-8, that is either a reply (with a boolean "ok" and an "id")
// or an event (with a string "event"). The process serves a node of pool Main, so that listings and
// calls reach a real node; whatever they leave running is ended by the service's own limits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "Nimbo/PrivateServices.h"
#include "TarnCommandBinder.h"
#include "hosting/CommandsImpl.h"
#include "console/WebConsole.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

class FakeSession : public Nimbo::ConsoleSession {
public:
    std::uint64_t GetId() const override { return id_; }
    bool Send(std::string text) override {
        nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        Check(!message.is_discarded() && message.is_object());
        if (message.contains("ok")) {
            Check(message["ok"].is_boolean() && message.contains("id"));
            if (!message["ok"].get<bool>()) Check(message["error"].is_string());
        } else {
            Check(message.contains("event") && message["event"].is_string());
        }
        return true;
    }
    void Close() override {}
    bool IsOpen() const override { return true; }

private:
    static std::uint64_t Next() {
        static std::atomic<std::uint64_t> next{1};
        return next++;
    }
    std::uint64_t id_ = Next();
};

struct Process {
    Process() {
        // The texts the library publishes (unknown commands, refused checks) are expected here.
        Nimbo::PrivateServices::SetErrorListener(
            [](const ZelUnicodeString&, const ZelUnicodeString&) {});
        commands = std::make_unique<Tarn::Commands>();
        commands->GetPool("Main").CreateNode();
        service = std::make_shared<Tarn::WebConsole>(Tarn::CommandsInternal::Impl(*commands));
        service->SetListingTimeout(std::chrono::milliseconds(200));
    }
    std::unique_ptr<Tarn::Commands> commands;
    std::shared_ptr<Tarn::WebConsole> service;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One process for the whole run: made once, never torn down (libFuzzer exits without it).
    static Process* process = new Process();
    auto session = std::make_shared<FakeSession>();
    process->service->OnOpen(session);
    process->service->OnText(session, std::string(reinterpret_cast<const char*>(data), size));
    process->service->OnClose(session);
    return 0;
}
