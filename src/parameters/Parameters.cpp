/*
 * Implements the public property API of Parameters over ParametersImpl, which keeps one name-keyed
 * table per value kind. Writers call insert_or_assign on this bag's own table for that kind, and
 * readers go through ReadFromTable, which looks in this bag and then in its linked defaults bag.
 * The Exists family walks the whole chain of defaults, while the HasOwn family and RemoveProperty
 * touch only this bag. Buffers are copied into blocks the bag owns, and pointer-based array writes
 * check for null before copying. Macros generate the accessors for each kind; their per-kind
 * literals end in "<" so the property name and ">" can be appended.
 */
#include "Tarn/Parameters.h"

#include <cstring>
#include <type_traits>

#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace {

// Reads `name` from the table of one kind: this bag first, then the linked defaults (their own
// table only).
template <typename T, typename Out>
long ReadFromTable(const ParametersImpl& impl, const Table<T>& (*table)(const ParametersImpl&),
                   const ZelUnicodeString& name, Out& out, const char* literal) {
    // `table` is a TableOf<K> instance, so the same selector picks the matching kind's table in
    // this bag and in the defaults bag.
    const Table<T>& own = table(impl);
    auto found = own.find(name);
    if (found != own.end()) {
        out = found->second;
        return S_OK;
    }
    // Only one level of defaults is consulted. For a bag A with defaults B, whose defaults are C,
    // a name held only by C makes Exists true but makes every Read fail.
    if (impl.defaults != nullptr) {
        const Table<T>& linked = table(ParametersInternal::Impl(*impl.defaults));
        auto fallback = linked.find(name);
        if (fallback != linked.end()) {
            out = fallback->second;
            return S_OK;
        }
    }
    // The message is the caller's literal, then the name, then ">", for example
    // "Parameters::ReadInt32() unknown property <width>". `out` is left untouched on this path.
    impl.PublishError(literal + name + ">");
    return E_FAIL;
}

// Stores `count` elements from `values`, refusing a null pointer with a non-zero count.
template <typename T, typename In>
long WriteArrayFrom(ParametersImpl& impl, Table<std::vector<T>>& table,
                    const ZelUnicodeString& name, const In* values, unsigned int count,
                    const char* operation) {
    // A null pointer with a count of 0 is accepted and stores an empty vector.
    if (values == nullptr && count != 0) {
        impl.PublishError(ZelUnicodeString(operation) + " null values for property <" + name + ">");
        return E_FAIL;
    }
    std::vector<T> stored;
    if constexpr (std::is_same<In, bool>::value) {
        // Callers hand over bytes; any non-zero byte is true (reading it as bool would not be).
        const auto* bytes = reinterpret_cast<const unsigned char*>(values);
        stored.reserve(count);
        for (unsigned int i = 0; i < count; ++i) stored.push_back(bytes[i] != 0);
    } else if (count != 0) {
        // When the count is 0 this is skipped, so `values` is never read and may be null.
        stored.assign(values, values + count);
    }
    // Replaces any earlier array of the same name and kind wholesale; it does not append to it.
    table.insert_or_assign(name, std::move(stored));
    return S_OK;
}

// Returns a block the bag owns, so later changes to the caller's memory never reach the stored
// buffer. A size of 0 yields an empty Binary without reading `data`, which is why null data with
// size 0 is allowed.
Nimbo::Binary CopyBytes(const void* data, unsigned int size) {
    if (size == 0) return Nimbo::Binary();
    char* copy = new char[size];
    std::memcpy(copy, data, size);
    return Nimbo::Binary(copy, size, Nimbo::deallocateArrayChar);
}

// Wraps KindTable<K>::Get in a plain function, so its address can be passed to ReadFromTable and
// applied to both this bag and its defaults.
template <ValueKind K>
const Table<typename KindTable<K>::Value>& TableOf(const ParametersImpl& impl) {
    return KindTable<K>::Get(impl);
}

}  // namespace

// Bags built this way get the object type "Parameters".
Parameters::Parameters(const Types& types)
    : impl_(new ParametersImpl(types.GetImpl(), "Parameters")) {}

Parameters::Parameters(const TypesImpl& types, const ZelUnicodeString& objectType)
    : impl_(new ParametersImpl(types, objectType)) {}

// The bag owns its impl_ outright and deletes it here.
Parameters::~Parameters() { delete impl_; }

const ZelUnicodeString& Parameters::GetObjectType() const { return impl_->objectType; }

bool Parameters::Exists(const ZelUnicodeString& name) const {
    ZelUnicodeString type;
    return Exists(name, type);
}

// Returns at the first bag along the defaults chain that has the name, so a nearer bag hides the
// same name further down.
bool Parameters::Exists(const ZelUnicodeString& name, ZelUnicodeString& type) const {
    for (const Parameters* p = this; p != nullptr; p = p->impl_->defaults) {
        if (p->impl_->GetPropertyType(name, type)) return true;
    }
    return false;
}

// A nearer bag that holds the name with another type does not stop the walk; the result is true if
// any bag in the chain has the name with `typeName`.
bool Parameters::ExistsWithType(const ZelUnicodeString& name,
                                const ZelUnicodeString& typeName) const {
    for (const Parameters* p = this; p != nullptr; p = p->impl_->defaults) {
        if (p->impl_->HasPropertyWithType(name, typeName)) return true;
    }
    return false;
}

// Looks at this bag only. A name that exists only through defaults gives false here even though
// Exists gives true.
bool Parameters::HasOwnTarnProperty(const ZelUnicodeString& name) const {
    ZelUnicodeString type;
    return impl_->GetPropertyType(name, type);
}

// Lower-case spelling that forwards to HasOwnTarnProperty.
bool Parameters::hasOwnTarnProperty(const ZelUnicodeString& name) const {
    return HasOwnTarnProperty(name);
}

bool Parameters::HasOwnTarnProperty(const ZelUnicodeString& name, ZelUnicodeString& type) const {
    return impl_->GetPropertyType(name, type);
}

bool Parameters::HasOwnTarnPropertyWithType(const ZelUnicodeString& name,
                                            const ZelUnicodeString& typeName) const {
    return impl_->HasPropertyWithType(name, typeName);
}

// Removes the name from this bag only. If the defaults bag holds the same name, reads fall through
// to that value afterwards.
bool Parameters::RemoveProperty(const ZelUnicodeString& name) {
    return impl_->RemoveProperty(name);
}

bool Parameters::IsEmpty() const { return impl_->IsEmpty(); }

// --- Scalar writers and readers ----------------------------------------------------------------

#define TARN_SCALAR_ACCESSORS(KIND, TYPE, MEMBER)                                  \
    long Parameters::Write##KIND(const ZelUnicodeString& name, TYPE value) {       \
        impl_->MEMBER.insert_or_assign(name, value);                               \
        return S_OK;                                                               \
    }                                                                              \
    long Parameters::Read##KIND(const ZelUnicodeString& name, TYPE& value) const { \
        return ReadFromTable(*impl_, &TableOf<ValueKind::KIND>, name, value,       \
                             "Parameters::Read" #KIND "() unknown property <");    \
    }

// Each expansion writes to a single kind's table. For example, WriteInt32("x") on a name already
// stored as a String leaves the string in place, so the name exists under both kinds.
TARN_SCALAR_ACCESSORS(Bool, bool, bools)
TARN_SCALAR_ACCESSORS(Int8, signed char, int8s)
TARN_SCALAR_ACCESSORS(Uint8, unsigned char, uint8s)
TARN_SCALAR_ACCESSORS(Int16, short, int16s)
TARN_SCALAR_ACCESSORS(Uint16, unsigned short, uint16s)
TARN_SCALAR_ACCESSORS(Int32, int, int32s)
TARN_SCALAR_ACCESSORS(Uint32, unsigned int, uint32s)
TARN_SCALAR_ACCESSORS(Int64, long long, int64s)
TARN_SCALAR_ACCESSORS(Uint64, unsigned long long, uint64s)
TARN_SCALAR_ACCESSORS(Float, float, floats)
TARN_SCALAR_ACCESSORS(Double, double, doubles)
#undef TARN_SCALAR_ACCESSORS

long Parameters::WriteString(const ZelUnicodeString& name, const ZelUnicodeString& value) {
    // Stores the text under its name, replacing any earlier string of that name.
    impl_->strings.insert_or_assign(name, value);
    return S_OK;
}

long Parameters::ReadString(const ZelUnicodeString& name, ZelUnicodeString& value) const {
    return ReadFromTable(*impl_, &TableOf<ValueKind::String>, name, value,
                         "Parameters::ReadString() unknown property <");
}

// --- Buffers -----------------------------------------------------------------------------------

long Parameters::WriteBuffer(const ZelUnicodeString& name, const void* data, unsigned int size) {
    // Null data with size 0 is accepted and stores an empty buffer.
    if (data == nullptr && size != 0) {
        impl_->PublishError("Parameters::WriteBuffer() null data for property <" + name + ">");
        return E_FAIL;
    }
    // Passes through CopyBytes, so the caller's memory is not referenced after this returns.
    impl_->buffers.insert_or_assign(name, CopyBytes(data, size));
    return S_OK;
}

// Copies the bytes of `value` again through the pointer overload instead of keeping `value`
// itself.
long Parameters::WriteBuffer(const ZelUnicodeString& name, const Nimbo::Binary& value) {
    return WriteBuffer(name, value.GetData(), value.GetSize());
}

long Parameters::ReadBuffer(const ZelUnicodeString& name, const void*& data,
                            unsigned int& size) const {
    Nimbo::Binary found;
    long result = ReadFromTable(*impl_, &TableOf<ValueKind::Buffer>, name, found,
                                "Parameters::ReadBuffer() unknown property <");
    // On failure, `data` and `size` keep whatever they held before the call.
    if (result < 0) return result;
    // `found` shares the stored block, so the address stays valid after it goes.
    data = found.GetData();
    // An empty stored buffer reads back with a size of 0.
    size = found.GetSize();
    return S_OK;
}

// --- Arrays ------------------------------------------------------------------------------------

#define TARN_ARRAY_ACCESSORS(KIND, TYPE, MEMBER, LITERAL)                                       \
    long Parameters::Write##KIND##Array(const ZelUnicodeString& name,                           \
                                        const std::vector<TYPE>& values) {                      \
        impl_->MEMBER.insert_or_assign(name, values);                                           \
        return S_OK;                                                                            \
    }                                                                                           \
    long Parameters::Write##KIND##Array(const ZelUnicodeString& name, TYPE* values,             \
                                        unsigned int count) {                                   \
        return WriteArrayFrom(*impl_, impl_->MEMBER, name, values, count,                       \
                              "Parameters::Write" #KIND "Array()");                             \
    }                                                                                           \
    long Parameters::Read##KIND##Array(const ZelUnicodeString& name, std::vector<TYPE>& values) \
        const {                                                                                 \
        return ReadFromTable(*impl_, &TableOf<ValueKind::KIND##Array>, name, values, LITERAL);  \
    }

// The blanks inside some literals pad every text to one length; callers match them exactly.
TARN_ARRAY_ACCESSORS(String, ZelUnicodeString, stringArrays,
                     "Parameters::ReadStringArray() unknown property <")
TARN_ARRAY_ACCESSORS(Bool, bool, boolArrays, "Parameters::ReadBoolArray  () unknown property <")
TARN_ARRAY_ACCESSORS(Int8, signed char, int8Arrays,
                     "Parameters::ReadInt8Array  () unknown property <")
TARN_ARRAY_ACCESSORS(Uint8, unsigned char, uint8Arrays,
                     "Parameters::ReadUint8Array () unknown property <")
TARN_ARRAY_ACCESSORS(Int16, short, int16Arrays, "Parameters::ReadInt16Array () unknown property <")
TARN_ARRAY_ACCESSORS(Uint16, unsigned short, uint16Arrays,
                     "Parameters::ReadUint16Array() unknown property <")
TARN_ARRAY_ACCESSORS(Int32, int, int32Arrays, "Parameters::ReadInt32Array () unknown property <")
TARN_ARRAY_ACCESSORS(Uint32, unsigned int, uint32Arrays,
                     "Parameters::ReadUint32Array() unknown property <")
TARN_ARRAY_ACCESSORS(Int64, long long, int64Arrays,
                     "Parameters::ReadInt64Array () unknown property <")
TARN_ARRAY_ACCESSORS(Uint64, unsigned long long, uint64Arrays,
                     "Parameters::ReadUint64Array() unknown property <")
TARN_ARRAY_ACCESSORS(Float, float, floatArrays, "Parameters::ReadFloatArray () unknown property <")
TARN_ARRAY_ACCESSORS(Double, double, doubleArrays,
                     "Parameters::ReadDoubleArray() unknown property <")
#undef TARN_ARRAY_ACCESSORS

}  // namespace Tarn
