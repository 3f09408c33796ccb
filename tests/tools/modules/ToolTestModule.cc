// TarnToolTest: commands the tool's tests deploy.
//   echo    answers every phase with the parameters it received (an empty phase answers nothing);
//           strict is echo too, deployed with a declared begin phase
//   silent  never answers
//   hang    sleeps for 20 seconds in its begin phase
//   fail    answers its begin phase, then fails it with E_INVALIDARG
//   throw   throws in its first send phase, 100 ms late (the later phases are on their way by
//           then), with a text that is not one plain line
#include <chrono>
#include <stdexcept>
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

class Fail : public Silent {
public:
    long OnBegin(Tarn::Parameters& p, Tarn::Channel& c) override {
        c.Answer(p);
        return E_INVALIDARG;
    }
};

class Throw : public Silent {
public:
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        throw std::runtime_error("two\nlines, \x1b[31mred\x1b[0m, \xc2\x9b C1, caf\xc3\xa9, \xff");
    }
};

}  // namespace

TARN_MODULE_ENTRY Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString& name,
                                                        std::int32_t version) {
    if (version != 1) return nullptr;
    if (name == "echo" || name == "strict") return new Echo;
    if (name == "silent") return new Silent;
    if (name == "hang") return new Hang;
    if (name == "fail") return new Fail;
    if (name == "throw") return new Throw;
    return nullptr;
}

TARN_MODULE_ENTRY void deleteCommand(Tarn::CommandInterface* command) { delete command; }

TARN_MODULE_ENTRY long declareTypes(Tarn::Types&, const ZelUnicodeString&) {
    return static_cast<long>(static_cast<std::int32_t>(0x80004005u));
}
