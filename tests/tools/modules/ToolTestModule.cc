// TarnToolTest: commands the tool's tests deploy.
//   echo    answers every phase with the parameters it received (an empty phase answers nothing)
//   silent  never answers
//   hang    sleeps for 20 seconds in its begin phase
#include <chrono>
#include <thread>

#include "TarnCommandBinder.h"

namespace {

class Echo : public Tarn::CommandInterface {
public:
    long OnBegin(Tarn::Parameters& p, Tarn::Channel& c) override { return Answer(p, c); }
    long OnCommand(Tarn::Parameters& p, Tarn::Channel& c) override { return Answer(p, c); }
    long OnEnd(Tarn::Parameters& p, Tarn::Channel& c) override { return Answer(p, c); }
    long OnDisconnect() override { return 0; }

private:
    static long Answer(Tarn::Parameters& p, Tarn::Channel& c) {
        return p.IsEmpty() ? 0 : c.Answer(p);
    }
};

class Silent : public Tarn::CommandInterface {
public:
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 0; }
    long OnDisconnect() override { return 0; }
};

class Hang : public Silent {
public:
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override {
        std::this_thread::sleep_for(std::chrono::seconds(20));
        return 0;
    }
};

}  // namespace

TARN_MODULE_ENTRY Tarn::CommandInterface* createCommand(Tarn::Node&,
                                                        const ZelUnicodeString& name,
                                                        std::int32_t version) {
    if (version != 1) return nullptr;
    if (name == "echo") return new Echo;
    if (name == "silent") return new Silent;
    if (name == "hang") return new Hang;
    return nullptr;
}

TARN_MODULE_ENTRY void deleteCommand(Tarn::CommandInterface* command) { delete command; }

TARN_MODULE_ENTRY long declareTypes(Tarn::Types&, const ZelUnicodeString&) {
    return static_cast<long>(static_cast<std::int32_t>(0x80004005u));
}
