#include "Nimbo/JVisitor.h"

namespace JSON {

// The kernel's own handlers refuse, so that a value kind a reader does not expect stops the visit
// instead of passing unnoticed.
JVisitor::~JVisitor() = default;
bool JVisitor::VisitNullValue(const ZelUnicodeString&) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, const std::vector<double>&) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, const std::vector<JIStream>&) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, const std::vector<bool>&) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, const std::vector<ZelUnicodeString>&) {
    return false;
}
bool JVisitor::Visit(const ZelUnicodeString&, double) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, const JIStream&) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, bool) { return false; }
bool JVisitor::Visit(const ZelUnicodeString&, const ZelUnicodeString&) { return false; }

}  // namespace JSON
