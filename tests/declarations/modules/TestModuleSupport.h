// What the test modules share: a command that records its life in counters of its own module,
// and the object type Point they declare.
#ifndef TARN_TESTS_DECLARATIONS_MODULES_TESTMODULESUPPORT_H_
#define TARN_TESTS_DECLARATIONS_MODULES_TESTMODULESUPPORT_H_

#include <atomic>
#include <cstring>

#include "Tarn/CommandInterface.h"
#include "Tarn/CommandModule.h"
#include "Tarn/Parameters.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"

namespace TestModule {

// Counters of one module; each module has its own copy (the modules are loaded RTLD_LOCAL).
struct Counters {
    std::atomic<int> created{0};
    std::atomic<int> deleted{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> disconnected{0};
    std::atomic<int> declared{0};
};

inline Counters& Count() {
    static Counters counters;
    return counters;
}

// The results tell which callback ran: 10 begin, 11 command, 12 end, 13 disconnect.
class RecordingCommand : public Tarn::CommandInterface {
public:
    ~RecordingCommand() override { ++Count().destroyed; }
    long OnBegin(Tarn::Parameters&, Tarn::Channel&) override { return 10; }
    long OnCommand(Tarn::Parameters&, Tarn::Channel&) override { return 11; }
    long OnEnd(Tarn::Parameters&, Tarn::Channel&) override { return 12; }
    long OnDisconnect() override {
        ++Count().disconnected;
        return 13;
    }
};

// Serves "echo" version 1 only.
inline Tarn::CommandInterface* Create(const ZelUnicodeString& name, std::int32_t version) {
    if (name != "echo" || version != 1) return nullptr;
    ++Count().created;
    return new RecordingCommand;
}

struct Point {
    double x = 0;
    double y = 0;
};

inline long SerializePoint(Tarn::Parameters& target, const void* object) {
    const Point& point = *static_cast<const Point*>(object);
    if (target.WriteDouble("x", point.x) < 0 || target.WriteDouble("y", point.y) < 0) return E_FAIL;
    return S_OK;
}

inline void* UnserializePoint(const Tarn::Parameters& source) {
    Point* point = new Point;
    if (source.ReadDouble("x", point->x) < 0 || source.ReadDouble("y", point->y) < 0) {
        delete point;
        return nullptr;
    }
    return point;
}

}  // namespace TestModule

// What the tests read back: "created", "deleted", "destroyed", "disconnected" or "declared".
extern "C" __attribute__((visibility("default"))) int tarnTestModuleCount(const char* what) {
    TestModule::Counters& c = TestModule::Count();
    if (std::strcmp(what, "created") == 0) return c.created;
    if (std::strcmp(what, "deleted") == 0) return c.deleted;
    if (std::strcmp(what, "destroyed") == 0) return c.destroyed;
    if (std::strcmp(what, "disconnected") == 0) return c.disconnected;
    if (std::strcmp(what, "declared") == 0) return c.declared;
    return -1;
}

#endif  // TARN_TESTS_DECLARATIONS_MODULES_TESTMODULESUPPORT_H_
