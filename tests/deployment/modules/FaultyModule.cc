// TarnTestFaulty: one command per way a module can fail the library, and one that behaves.
//
//   createThrows   createCommand throws
//   createNull     createCommand returns null
//   beginThrows    OnBegin throws; the other callbacks answer
//   deleteThrows   deleteCommand throws for its instances (after destroying them)
//   any other      answers each phase's parameters; OnDisconnect returns 7
#include <TarnCommandBinder.h>

#include <stdexcept>

namespace {

class Echo : public Tarn::CommandInterface {
public:
    explicit Echo(bool throwsInBegin, bool throwsOnDelete)
        : throwsInBegin_(throwsInBegin), throwsOnDelete_(throwsOnDelete) {}

    bool ThrowsOnDelete() const { return throwsOnDelete_; }

    long OnBegin(Tarn::Parameters& parameters, Tarn::Channel& channel) override {
        if (throwsInBegin_) throw std::runtime_error("begin went wrong");
        return channel.Answer(parameters);
    }
    long OnCommand(Tarn::Parameters& parameters, Tarn::Channel& channel) override {
        return channel.Answer(parameters);
    }
    long OnEnd(Tarn::Parameters& parameters, Tarn::Channel& channel) override {
        return channel.Answer(parameters);
    }
    long OnDisconnect() override { return 7; }

private:
    bool throwsInBegin_;
    bool throwsOnDelete_;
};

}  // namespace

Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString& commandName,
                                      std::int32_t version) {
    if (version != 1) return nullptr;
    if (commandName == "createThrows") throw std::runtime_error("no instance today");
    if (commandName == "createNull") return nullptr;
    if (commandName == "beginThrows") return new Echo(true, false);
    if (commandName == "deleteThrows") return new Echo(false, true);
    return new Echo(false, false);
}

void deleteCommand(Tarn::CommandInterface* command) {
    const bool throws = static_cast<Echo*>(command)->ThrowsOnDelete();
    delete command;
    if (throws) throw std::logic_error("delete went wrong");
}
