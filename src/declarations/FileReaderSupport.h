// DefinitionFileReader: what the readers of command and type definition files share. Their
// members are strings or objects; a member of any other kind (a number, a boolean, an array,
// null) fails the file with a message that names it, rather than stopping the read silently.
#ifndef TARN_SRC_DECLARATIONS_FILEREADERSUPPORT_H_
#define TARN_SRC_DECLARATIONS_FILEREADERSUPPORT_H_

#include <vector>

#include "Nimbo/JIStream.h"
#include "Nimbo/JVisitor.h"
#include "ZelUnicodeString.h"
#include "declarations/DeclarationErrorLog.h"

namespace Tarn {

class DefinitionFileReader : public JSON::JVisitor {
public:
    explicit DefinitionFileReader(DeclarationErrorLog& log) : log_(log) {}

    using JSON::JVisitor::Visit;

    bool VisitNullValue(const ZelUnicodeString& name) override { return NotStringOrObject(name); }
    bool Visit(const ZelUnicodeString& name, const std::vector<double>&) override {
        return NotStringOrObject(name);
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<JSON::JIStream>&) override {
        return NotStringOrObject(name);
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<bool>&) override {
        return NotStringOrObject(name);
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<ZelUnicodeString>&) override {
        return NotStringOrObject(name);
    }
    bool Visit(const ZelUnicodeString& name, double) override { return NotStringOrObject(name); }
    bool Visit(const ZelUnicodeString& name, bool) override { return NotStringOrObject(name); }

    // Visits the members of `json`; false when the file fails, always with a message.
    bool ApplyTo(const JSON::JIStream& json) {
        ZelUnicodeString stoppedAt;
        if (json.Apply(*this, stoppedAt)) return true;
        // An array that no handler takes (mixed kinds, nulls, nested arrays) stops the visit
        // before any handler runs.
        if (!reported_) NotStringOrObject(stoppedAt);
        return false;
    }

protected:
    bool Fail(const ZelUnicodeString& message) {
        log_.Add(message);
        reported_ = true;
        return false;
    }

    DeclarationErrorLog& log_;

private:
    bool reported_ = false;

    bool NotStringOrObject(const ZelUnicodeString& name) {
        return Fail("Bad Property : < " + name + " > must be a string or an object");
    }
};

}  // namespace Tarn

#endif  // TARN_SRC_DECLARATIONS_FILEREADERSUPPORT_H_
