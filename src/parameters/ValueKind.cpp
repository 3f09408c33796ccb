/*
 * Maps each ValueKind to its type name through one table indexed by the kind's number, and
 * classifies type names. A name that matches no kind is an object type, or an object-array type
 * when it contains "[]".
 */
#include "parameters/ValueKind.h"

namespace Tarn {
namespace {

// The order must follow the enum numbering, since KindName and KindOfTypeName index this table
// with the kind's value.
const char* const kNames[kKindCount + 1] = {
    "",        "string",   "bool",    "int8",     "uint8",   "int16",    "uint16",
    "int32",   "uint32",   "int64",   "uint64",   "float",   "double",   "buffer",
    "object",  "string[]", "bool[]",  "int8[]",   "uint8[]", "int16[]",  "uint16[]",
    "int32[]", "uint32[]", "int64[]", "uint64[]", "float[]", "double[]", "objectArray",
};

}  // namespace

const char* KindName(ValueKind kind) {
    int index = static_cast<int>(kind);
    return index >= 0 && index <= kKindCount ? kNames[index] : "";
}

// Starts at 1, so None is returned only when no kind name matches exactly.
ValueKind KindOfTypeName(const ZelUnicodeString& typeName) {
    for (int i = 1; i <= kKindCount; ++i) {
        if (typeName == kNames[i]) return static_cast<ValueKind>(i);
    }
    return ValueKind::None;
}

bool IsObjectArrayTypeName(const ZelUnicodeString& typeName) {
    // "Point[]" names an object array; "int32[]" is a kind name, so it does not.
    return KindOfTypeName(typeName) == ValueKind::None && typeName.SearchSubString("[]") >= 0;
}

bool IsObjectTypeName(const ZelUnicodeString& typeName) {
    return KindOfTypeName(typeName) == ValueKind::None && typeName.SearchSubString("[]") < 0;
}

// The kind names "object" and "objectArray" are not built in.
bool IsBuiltInTypeName(const ZelUnicodeString& typeName) {
    if (typeName == "Parameters") return true;
    ValueKind kind = KindOfTypeName(typeName);
    return kind != ValueKind::None && kind != ValueKind::Object && kind != ValueKind::ObjectArray;
}

// "Point[]" gives "Point".
ZelUnicodeString ElementTypeName(const ZelUnicodeString& objectArrayTypeName) {
    ZelUnicodeString element = objectArrayTypeName;
    element.ReplaceAll("[]", "");
    return element;
}

}  // namespace Tarn
