// JSON::JVisitor: receives the members of a JSON object, one handler call per member, from
// JIStream::Apply (which lists which handler each kind of value reaches, and the array rules).
//
// Every handler returns true when it accepted the member; false stops the visit, and Apply fails.
// The handlers below are in the class's virtual-slot order, which must not change. The visitor's
// own handlers refuse (return false): a reader overrides the handlers of the value kinds it reads,
// and any other kind stops the visit. A reader that wants to name such a member in a message
// overrides the remaining handlers too, or uses the Apply overload that gives the member's name.
//
// The handlers share the name Visit: a derived class that overrides some of them should say
// `using JSON::JVisitor::Visit;` so that the others stay visible, and should never call Visit
// with a string literal (it would pick the bool overload).
//
// Values are handed out for the duration of the call; a JIStream argument may be copied and kept,
// it shares the document (see JIStream.h).
//
// Thread safety: the visitor is called on the thread that calls Apply; the handlers of this class
// hold no state.
#ifndef NIMBO_JVISITOR_H_
#define NIMBO_JVISITOR_H_

#include <vector>

#include "Nimbo/JIStream.h"
#include "ZelUnicodeString.h"

namespace JSON {

class JVisitor {
public:
    virtual ~JVisitor();

    virtual bool VisitNullValue(const ZelUnicodeString& name);
    // An array of numbers, and every empty array.
    virtual bool Visit(const ZelUnicodeString& name, const std::vector<double>& values);
    virtual bool Visit(const ZelUnicodeString& name, const std::vector<JIStream>& values);
    virtual bool Visit(const ZelUnicodeString& name, const std::vector<bool>& values);
    virtual bool Visit(const ZelUnicodeString& name, const std::vector<ZelUnicodeString>& values);
    virtual bool Visit(const ZelUnicodeString& name, double value);
    // A member object.
    virtual bool Visit(const ZelUnicodeString& name, const JIStream& value);
    virtual bool Visit(const ZelUnicodeString& name, bool value);
    virtual bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value);
};

}  // namespace JSON

#endif  // NIMBO_JVISITOR_H_
