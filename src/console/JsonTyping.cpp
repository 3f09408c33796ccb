/*
 * Turns plain JSON into typed Parameters, by a declared block or, where none applies, by the fixed
 * rule of Console.h, and reads the declarations that the getCommands and getTypes listings carry.
 * The Writer walks a JSON object member by member. Object picks the declared type of each member,
 * or Untyped picks one by value kind. Typed then dispatches on the type name to the matching
 * Parameters writer, and declared object types recurse through TypedObject into bags built in
 * place. The first misfit stops the walk and leaves one message naming the dotted path of the
 * property. JsonCall ties the halves together: its constructor finds the record and builds the
 * type catalog once, and each Type call reads the phase's "in" block from that record and hands it
 * to WriteTyped.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "console/Console.h"
#include "parameters/ParametersImpl.h"
#include "parameters/PlainJson.h"

namespace TarnJson {

using nlohmann::json;

namespace {

// Limit on nesting: the top-level object counts as 0, each bag or element entered adds 1, and
// Object refuses depth 65 and beyond.
constexpr int kMaxDepth = 64;

// Removes every trailing "[]", not just one, so "Point[][]" becomes "Point". It takes its argument
// by value, so the caller's string is left as it was.
std::string StripArray(std::string name) {
    while (name.size() >= 2 && name.compare(name.size() - 2, 2, "[]") == 0) {
        name.resize(name.size() - 2);
    }
    return name;
}

// True when the name ends in one "[]" or more; Typed uses it after StripArray to tell an array of
// objects from a single one.
bool EndsWithArray(const std::string& name) {
    return name.size() >= 2 && name.compare(name.size() - 2, 2, "[]") == 0;
}

// --- Plain JSON to Parameters ------------------------------------------------------------------

// The integer value of a JSON number, when it has one within [low, high].
template <typename T>
bool IntegerIn(const json& value, T& out) {
    // nlohmann stores a non-negative integer literal as unsigned, so 200 lands here; for int8 it
    // exceeds 127 and is refused.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
        out = static_cast<T>(v);
        return true;
    }
    // Negative literals arrive here. For a 64-bit signed T the upper check is skipped, since every
    // int64 fits; for int16, -40000 falls below -32768 and fails.
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (std::numeric_limits<T>::is_signed) {
            if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                (std::numeric_limits<T>::digits < 63 &&
                 v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))) {
                return false;
            }
        } else if (v < 0 || (std::numeric_limits<T>::digits < 64 &&
                             static_cast<std::uint64_t>(v) >
                                 static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
            // Reached for an unsigned T given a negative value, or given one above its maximum
            // when T is narrower than 64 bits.
            return false;
        }
        out = static_cast<T>(v);
        return true;
    }
    // A real literal counts only when it is whole and finite: 3.0 gives 3, while 3.5, NaN and
    // infinities are refused. The range check uses T's lowest value, so -1.0 fails for any
    // unsigned T.
    if (value.is_number_float()) {
        double d = value.get<double>();
        if (!std::isfinite(d) || std::floor(d) != d) return false;
        if (d < static_cast<double>(std::numeric_limits<T>::lowest()) ||
            d > static_cast<double>(std::numeric_limits<T>::max())) {
            return false;
        }
        out = static_cast<T>(d);
        return true;
    }
    // Strings, booleans, null, objects and arrays have no integer value.
    return false;
}

// Writes one JSON object into a Parameters bag. It holds the catalog that resolves declared object
// types, and the caller's error string, which receives the message of the first failure and
// nothing on success.
class Writer {
public:
    Writer(const TypeCatalog& types, std::string& error) : types_(types), error_(error) {}

    bool Object(const json& value, const DeclaredBlock* block, Tarn::Parameters& out,
                const std::string& path, int depth) {
        // Checked before anything is written, so a deeply nested input fails without recursing
        // further.
        if (depth > kMaxDepth) return Fail(path, "nests too deep");
        if (!value.is_object()) return Fail(path, "must be a JSON object");
        for (auto it = value.begin(); it != value.end(); ++it) {
            // The path names the property in the error, dotted from the top: member "x" of "from"
            // is "from.x", and array elements add "[i]" in Typed.
            std::string where = path.empty() ? it.key() : path + "." + it.key();
            // With no block, each member is typed by its JSON value kind.
            if (block == nullptr) {
                if (!Untyped(it.key(), it.value(), out, where, depth)) return false;
                continue;
            }
            auto declared = block->find(it.key());
            if (declared == block->end()) {
                // The message lists the block's declarations, for example "property <q> is not
                // declared; declared: from (Point), to (Point)". An empty block says that no
                // property is declared, since it accepts none.
                std::string known;
                for (const auto& [name, property] : *block) {
                    known += (known.empty() ? "" : ", ") + name + " (" + property.type + ")";
                }
                return Fail(where,
                            "is not declared" + (known.empty() ? std::string(", no property is")
                                                               : "; declared: " + known));
            }
            // Mandatory members are not checked here. TypedObject checks them after this call for
            // nested objects, while those of the top-level block are left to the serving node.
            if (!Typed(it.key(), declared->second.type, it.value(), out, where, depth)) {
                return false;
            }
        }
        return true;
    }

private:
    // Overwrites error_; every caller returns its false straight up, so the message kept is that
    // of the first misfit.
    bool Fail(const std::string& path, const std::string& text) {
        error_ = "property <" + path + "> " + text;
        return false;
    }
    // The whole offending value is dumped, so an array with one bad element shows the entire
    // array.
    bool Expect(const std::string& path, const std::string& type, const json& value) {
        return Fail(path, "must be " + type + ", not " + value.dump());
    }

    // Shared by the scalar integer kinds: T is the C++ type whose range the value must fit, and W
    // is the writer built by TARN_WRITER.
    template <typename T, typename W>
    bool Integer(const std::string& name, const std::string& type, const json& value,
                 const std::string& path, W write) {
        T v{};
        if (!IntegerIn(value, v)) return Expect(path, "an " + type, value);
        return Check(write(name, v), path);
    }
    // Stops at the first element outside T's range, and then nothing is written for the property.
    template <typename T, typename W>
    bool IntegerArray(const std::string& name, const std::string& type, const json& value,
                      const std::string& path, W write) {
        if (!value.is_array()) return Expect(path, "an array of " + type, value);
        std::vector<T> values;
        for (const auto& element : value) {
            T v{};
            if (!IntegerIn(element, v)) return Expect(path, "an array of " + type, value);
            values.push_back(v);
        }
        return Check(write(name, values), path);
    }
    // Accepts integers as well as reals: each element goes through double and, for float, is then
    // narrowed.
    template <typename T, typename W>
    bool RealArray(const std::string& name, const json& value, const std::string& path, W write) {
        if (!value.is_array()) return Expect(path, "an array of numbers", value);
        std::vector<T> values;
        for (const auto& element : value) {
            if (!element.is_number()) return Expect(path, "an array of numbers", value);
            values.push_back(static_cast<T>(element.get<double>()));
        }
        return Check(write(name, values), path);
    }
    // Turns a negative result from a Parameters writer into a failure for this path.
    bool Check(long result, const std::string& path) {
        if (result < 0) return Fail(path, "could not be written");
        return true;
    }

    // Dispatches on the declared type name. The built-in kinds come first, then "Parameters" as an
    // untyped nested bag, then object types from the catalog, single or as arrays.
    bool Typed(const std::string& name, const std::string& type, const json& value,
               Tarn::Parameters& out, const std::string& path, int depth) {
// A writer of one value kind, the overload picked by the value's type.
#define TARN_WRITER(method) \
    [&out](const std::string& n, const auto& v) { return out.method(ZelUnicodeString(n), v); }
        if (type == "string") {
            if (!value.is_string()) return Expect(path, "a string", value);
            return Check(out.WriteString(name, value.get<std::string>()), path);
        }
        if (type == "bool") {
            if (!value.is_boolean()) return Expect(path, "true or false", value);
            return Check(out.WriteBool(name, value.get<bool>()), path);
        }
        // int8 and uint8 use signed and unsigned char for the range check, so int8 takes -128 to
        // 127.
        if (type == "int8")
            return Integer<signed char>(name, type, value, path, TARN_WRITER(WriteInt8));
        if (type == "uint8") {
            return Integer<unsigned char>(name, type, value, path, TARN_WRITER(WriteUint8));
        }
        if (type == "int16")
            return Integer<short>(name, type, value, path, TARN_WRITER(WriteInt16));
        if (type == "uint16") {
            return Integer<unsigned short>(name, type, value, path, TARN_WRITER(WriteUint16));
        }
        if (type == "int32") return Integer<int>(name, type, value, path, TARN_WRITER(WriteInt32));
        if (type == "uint32") {
            return Integer<unsigned int>(name, type, value, path, TARN_WRITER(WriteUint32));
        }
        if (type == "int64") {
            return Integer<long long>(name, type, value, path, TARN_WRITER(WriteInt64));
        }
        if (type == "uint64") {
            return Integer<unsigned long long>(name, type, value, path, TARN_WRITER(WriteUint64));
        }
        // Both accept any JSON number, integer literals included; float narrows the double value.
        if (type == "float" || type == "double") {
            if (!value.is_number()) return Expect(path, "a number", value);
            if (type == "float") {
                return Check(out.WriteFloat(name, static_cast<float>(value.get<double>())), path);
            }
            return Check(out.WriteDouble(name, value.get<double>()), path);
        }
        // A buffer is given in JSON as base64 text; the decoded bytes are written, with their
        // count cast to unsigned.
        if (type == "buffer") {
            std::string bytes;
            if (!value.is_string() || !Tarn::DecodeBase64(value.get<std::string>(), bytes)) {
                return Expect(path, "a base64 string", value);
            }
            return Check(out.WriteBuffer(name, bytes.data(), static_cast<unsigned>(bytes.size())),
                         path);
        }
        if (type == "string[]") {
            if (!value.is_array()) return Expect(path, "an array of strings", value);
            std::vector<ZelUnicodeString> values;
            for (const auto& element : value) {
                if (!element.is_string()) return Expect(path, "an array of strings", value);
                values.emplace_back(element.get<std::string>());
            }
            return Check(out.WriteStringArray(name, values), path);
        }
        if (type == "bool[]") {
            if (!value.is_array()) return Expect(path, "an array of booleans", value);
            std::vector<bool> values;
            for (const auto& element : value) {
                if (!element.is_boolean()) return Expect(path, "an array of booleans", value);
                values.push_back(element.get<bool>());
            }
            return Check(out.WriteBoolArray(name, values), path);
        }
        if (type == "int8[]") {
            return IntegerArray<signed char>(name, "int8", value, path,
                                             TARN_WRITER(WriteInt8Array));
        }
        if (type == "uint8[]") {
            return IntegerArray<unsigned char>(name, "uint8", value, path,
                                               TARN_WRITER(WriteUint8Array));
        }
        if (type == "int16[]") {
            return IntegerArray<short>(name, "int16", value, path, TARN_WRITER(WriteInt16Array));
        }
        if (type == "uint16[]") {
            return IntegerArray<unsigned short>(name, "uint16", value, path,
                                                TARN_WRITER(WriteUint16Array));
        }
        if (type == "int32[]") {
            return IntegerArray<int>(name, "int32", value, path, TARN_WRITER(WriteInt32Array));
        }
        if (type == "uint32[]") {
            return IntegerArray<unsigned int>(name, "uint32", value, path,
                                              TARN_WRITER(WriteUint32Array));
        }
        if (type == "int64[]") {
            return IntegerArray<long long>(name, "int64", value, path,
                                           TARN_WRITER(WriteInt64Array));
        }
        if (type == "uint64[]") {
            return IntegerArray<unsigned long long>(name, "uint64", value, path,
                                                    TARN_WRITER(WriteUint64Array));
        }
        if (type == "float[]")
            return RealArray<float>(name, value, path, TARN_WRITER(WriteFloatArray));
        if (type == "double[]") {
            return RealArray<double>(name, value, path, TARN_WRITER(WriteDoubleArray));
        }
        // A plain nested bag: its members are typed by the fixed rule, with the depth raised by
        // one.
        if (type == "Parameters") {
            return Object(value, nullptr, Child(out, name, "Parameters"), path, depth + 1);
        }
#undef TARN_WRITER
        // Find strips "[]", so "Point" and "Point[]" both resolve to the Point declaration.
        const DeclaredBlock* found = types_.Find(type);
        if (found == nullptr) {
            // A failure set through SetFailure means the catalog is empty because getTypes failed,
            // so the message gives that reason instead of calling the type unknown.
            if (!types_.GetFailure().empty()) {
                return Fail(path, "has the type <" + type +
                                      ">, which cannot be known: the types could not be listed (" +
                                      types_.GetFailure() + ")");
            }
            return Fail(path, "has the unknown type <" + type + ">");
        }
        // element is the object type of the bag, or of each array element: "Point" for both
        // "Point" and "Point[]".
        const std::string element = StripArray(type);
        if (!EndsWithArray(type)) {
            return TypedObject(value, *found, element, Child(out, name, element), path, depth);
        }
        if (!value.is_array()) return Expect(path, "an array of " + element + " objects", value);
        // Elements receives value.empty(), because an empty array must keep its element type
        // recorded beside it when there is no element bag to carry it.
        Tarn::ObjectArray& array = Elements(out, name, element, value.empty());
        // Each element becomes a new bag of the element type and is checked as a whole object; the
        // first misfit names its index, for example "polygon.points[2]".
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!TypedObject(value[i], *found, element, Element(out, array, element),
                             path + "[" + std::to_string(i) + "]", depth)) {
                return false;
            }
        }
        return true;
    }

    // The bags of declared object types are made in place, of the type the serving side declared:
    // this process need not deploy the types it sends (their declaration came with the listing),
    // so its own registry does not judge them, and the serving node's check does.
    static Tarn::Parameters& Child(Tarn::Parameters& out, const std::string& name,
                                   const std::string& objectType) {
        // Works on the implementation behind the handle; the new bag is stored in its objects map
        // under the property name.
        Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(out);
        Tarn::Parameters* child = impl.NewParameters(objectType);
        // insert_or_assign replaces any bag already stored under this name.
        impl.objects.insert_or_assign(name, std::unique_ptr<Tarn::Parameters>(child));
        return *child;
    }
    static Tarn::ObjectArray& Elements(Tarn::Parameters& out, const std::string& name,
                                       const std::string& elementType, bool empty) {
        Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(out);
        // An empty array records its element type in elementTypes; a non-empty one drops any such
        // entry, since its elements carry their own type.
        if (empty) {
            impl.elementTypes.insert_or_assign(name, elementType);
        } else {
            impl.elementTypes.erase(name);
        }
        Tarn::ObjectArray& array = impl.objectArrays[name];
        // Clear empties an array already stored under the name, so it holds only what this call
        // appends.
        array.Clear();
        return array;
    }
    static Tarn::Parameters& Element(Tarn::Parameters& out, Tarn::ObjectArray& array,
                                     const std::string& elementType) {
        array.elements.push_back(Tarn::ParametersInternal::Impl(out).NewParameters(elementType));
        return *array.elements.back();
    }

    // Checks a declared object. Undeclared members fail in Object, then each mandatory property
    // the JSON lacks fails here; properties with a declared default may be left out.
    bool TypedObject(const json& value, const DeclaredBlock& block, const std::string& type,
                     Tarn::Parameters& nested, const std::string& path, int depth) {
        if (!value.is_object()) return Expect(path, "a " + type + " object", value);
        // depth + 1 counts this nested level against kMaxDepth.
        if (!Object(value, &block, nested, path, depth + 1)) return false;
        for (const auto& [property, declared] : block) {
            if (declared.mandatory && !value.contains(property)) {
                return Fail(
                    path, "lacks <" + property + "> (" + declared.type + "), mandatory in " + type);
            }
        }
        return true;
    }

    // Applies the fixed rule by routing to Typed with a chosen type name, so the same value checks
    // and writers serve both paths.
    bool Untyped(const std::string& name, const json& value, Tarn::Parameters& out,
                 const std::string& path, int depth) {
        switch (value.type()) {
            case json::value_t::string:
                return Typed(name, "string", value, out, path, depth);
            case json::value_t::boolean:
                return Typed(name, "bool", value, out, path, depth);
            case json::value_t::number_float:
                return Typed(name, "double", value, out, path, depth);
            case json::value_t::number_integer:
            // Narrowest type first: 7 is int32, 3000000000 is int64, and 10000000000000000000
            // exceeds int64 and becomes uint64.
            case json::value_t::number_unsigned: {
                int i32 = 0;
                long long i64 = 0;
                if (IntegerIn(value, i32)) return Typed(name, "int32", value, out, path, depth);
                if (IntegerIn(value, i64)) return Typed(name, "int64", value, out, path, depth);
                return Typed(name, "uint64", value, out, path, depth);
            }
            case json::value_t::object:
                return Typed(name, "Parameters", value, out, path, depth);
            case json::value_t::array:
                return UntypedArray(name, value, out, path, depth);
            // Null, and any other kind not listed above, is refused.
            default:
                return Fail(path, "is null; give a value or leave the property out");
        }
    }

    // Each flag starts true and stays true only while every element fits it. An empty array leaves
    // them all true, which is why emptiness is tested first below.
    bool UntypedArray(const std::string& name, const json& value, Tarn::Parameters& out,
                      const std::string& path, int depth) {
        bool strings = true, booleans = true, integers = true, numbers = true, objects = true,
             wide = false;
        for (const auto& element : value) {
            strings = strings && element.is_string();
            booleans = booleans && element.is_boolean();
            numbers = numbers && element.is_number();
            integers = integers && (element.is_number_integer() || element.is_number_unsigned());
            objects = objects && element.is_object();
            int i32 = 0;
            // wide marks an integer outside int32 and moves the whole array to int64[]: [1,
            // 3000000000] becomes int64[].
            if (element.is_number_integer() && !IntegerIn(element, i32)) wide = true;
        }
        // The order matters: integers are tested before numbers, so [1, 2] is int32[], while [1,
        // 2.5] clears integers but not numbers and becomes double[].
        if (value.empty()) return Typed(name, "double[]", value, out, path, depth);
        if (strings) return Typed(name, "string[]", value, out, path, depth);
        if (booleans) return Typed(name, "bool[]", value, out, path, depth);
        if (integers) return Typed(name, wide ? "int64[]" : "int32[]", value, out, path, depth);
        if (numbers) return Typed(name, "double[]", value, out, path, depth);
        // Left with no common kind: ["a", 1], nested arrays and arrays holding null are refused.
        if (!objects) return Fail(path, "mixes values of different kinds in one array");
        // An array of objects becomes an object array of "Parameters" bags, each member typed by
        // the fixed rule. The array is not empty here, so no element type is recorded.
        Tarn::ObjectArray& array = Elements(out, name, "Parameters", false);
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (!Object(value[i], nullptr, Element(out, array, "Parameters"),
                        path + "[" + std::to_string(i) + "]", depth + 1)) {
                return false;
            }
        }
        return true;
    }

    const TypeCatalog& types_;
    std::string& error_;
};
}  // namespace

// Looks up the name with every trailing "[]" removed; the pointer stays valid while the catalog is
// not changed.
const DeclaredBlock* TypeCatalog::Find(const std::string& name) const {
    auto it = types_.find(StripArray(name));
    return it == types_.end() ? nullptr : &it->second;
}

bool WriteTyped(const json& value, const DeclaredBlock* block, const TypeCatalog& types,
                Tarn::Parameters& out, std::string& error) {
    // A fresh Writer per call: the top-level path is empty and the depth starts at 0.
    Writer writer(types, error);
    return writer.Object(value, block, out, "", 0);
}

json ToPlainJson(const Tarn::Parameters& parameters) {
    // Parsed with exceptions off, so text that is not JSON yields a discarded value instead of
    // throwing.
    return json::parse(Tarn::ToPlainJson(parameters), nullptr, false);
}

json ToPlainJsonByRecord(const Tarn::Parameters& answer, const std::string& name,
                         const std::function<void(json&&)>& record) {
    const Tarn::ParametersImpl& impl = Tarn::ParametersInternal::Impl(answer);
    const ZelUnicodeString key(name);
    auto array = impl.objectArrays.find(key);
    // Without that object array the whole answer is rendered at once, and record is never called.
    if (array == impl.objectArrays.end()) return TarnJson::ToPlainJson(answer);
    // Each element goes through the text, as the whole answer would: numbers are typed as read
    // back and bad UTF-8 is replaced.
    for (const Tarn::Parameters* element : array->second.elements) {
        // Null element slots are skipped, so record may be called fewer times than the array's
        // size.
        if (element == nullptr) continue;
        record(json::parse(
            Tarn::DumpPlainJson(Tarn::PlainJsonOf(Tarn::ParametersInternal::Impl(*element), 1)),
            nullptr, false));
    }
    // The rest of the answer, with the array present but emptied of its elements.
    return json::parse(Tarn::DumpPlainJson(Tarn::PlainJsonWithoutElements(impl, key)), nullptr,
                       false);
}

// --- Declarations from the listings
// ---------------------------------------------------------------

std::string RecordText(const json& record, const char* key) {
    // A member that is not a string reads as empty, the same as a missing one.
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// nlohmann counts unsigned numbers as integers too; a real or text version reads as 0.
int RecordVersion(const json& record) {
    auto it = record.find("version");
    return it != record.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// All or nothing: a single property that is not an object with a string "type" makes the whole
// block unreadable.
std::optional<DeclaredBlock> BlockOfResolved(const json& block) {
    if (!block.is_object()) return std::nullopt;
    DeclaredBlock properties;
    for (auto it = block.begin(); it != block.end(); ++it) {
        const json& declared = it.value();
        auto type = declared.find("type");
        if (!declared.is_object() || type == declared.end() || !type->is_string()) {
            return std::nullopt;
        }
        DeclaredProperty property;
        property.type = type->get<std::string>();
        auto mandatory = declared.find("mandatory");
        // A property is mandatory unless "mandatory" is the boolean false; a missing or
        // non-boolean member counts as true.
        property.mandatory =
            mandatory == declared.end() || !mandatory->is_boolean() || mandatory->get<bool>();
        auto defaultValue = declared.find("default");
        // The default is kept as given; defaultValue stays null when the member is absent.
        if (defaultValue != declared.end()) property.defaultValue = *defaultValue;
        properties.emplace(it.key(), std::move(property));
    }
    return properties;
}

TypeCatalog CatalogOfTypes(const json& typeRecords) {
    TypeCatalog catalog;
    if (!typeRecords.is_array()) return catalog;
    for (const auto& record : typeRecords) {
        // The "resolved" member is JSON text inside the record. Text that does not parse, or that
        // is not an object of property declarations, leaves that type out of the catalog.
        json resolved = json::parse(RecordText(record, "resolved"), nullptr, false);
        if (auto properties = BlockOfResolved(resolved)) {
            catalog.Add(RecordText(record, "name"), std::move(*properties));
        }
    }
    return catalog;
}

const json* FindCommandRecord(const json& commandRecords, const std::string& pool,
                              const std::string& command, int version) {
    const json* found = nullptr;
    if (!commandRecords.is_array()) return found;
    for (const auto& record : commandRecords) {
        // A record matches only on both pool and name.
        if (RecordText(record, "pool") != pool || RecordText(record, "name") != command) continue;
        if (version != 0 && RecordVersion(record) != version) continue;
        // With version 0 every version competes and the highest wins: of versions 1, 3 and 2,
        // version 3 is kept. On equal versions the first record stays.
        if (found == nullptr || RecordVersion(record) > RecordVersion(*found)) found = &record;
    }
    // The pointer points into commandRecords and is valid only as long as that listing lives.
    return found;
}

json PhaseValue(const json& record, int phase) {
    static const char* const kPhaseKeys[] = {"onBeginParameters", "onCommandParameters",
                                             "onEndParameters"};
    // A phase outside 0 to 2 reads as the empty string.
    if (phase < 0 || phase > 2) return "";
    std::string text = RecordText(record, kPhaseKeys[phase]);
    // Only text opening with '{' is tried as an object; if it fails to parse, the raw text is
    // returned, as for "none" or "noCheck".
    if (!text.empty() && text.front() == '{') {
        json object = json::parse(text, nullptr, false);
        if (!object.is_discarded()) return object;
    }
    return text;
}

std::optional<DeclaredBlock> PhaseBlock(const json& record, int phase, const char* block,
                                        std::string& problem) {
    static const char* const kPhaseKeys[] = {"onBeginParameters", "onCommandParameters",
                                             "onEndParameters"};
    if (phase < 0 || phase > 2) return std::nullopt;
    // The phase is read from the record's resolved declaration, not from the phase member that
    // PhaseValue reads.
    json resolved = json::parse(RecordText(record, "resolved"), nullptr, false);
    if (!resolved.is_object()) {
        problem = "the listing carries no resolved declaration of " + RecordText(record, "name");
        return std::nullopt;
    }
    auto declared = resolved.find(kPhaseKeys[phase]);
    // A phase missing or null in the resolved declaration is not checked: the result is nullopt
    // with problem left empty, so the fixed rule applies without a note.
    if (declared == resolved.end() || declared->is_null()) return std::nullopt;  // not checked
    // A phase entry that is not an object has no block to look up, and it yields nullopt as well.
    auto value = declared->is_object() ? declared->find(block) : declared->end();
    if (value == declared->end() || value->is_null()) return std::nullopt;
    auto properties = BlockOfResolved(*value);
    // A block that is present but malformed is the one case where problem is set after a resolved
    // declaration was found.
    if (!properties)
        problem = "the listing's declaration of " + RecordText(record, "name") + " cannot be read";
    return properties;
}

JsonCall::JsonCall(const json* commandRecords, const json* typeRecords,
                   const std::string& typesFailure, const std::string& pool,
                   const std::string& command, int version)
    : pool_(pool), command_(command), listed_(commandRecords != nullptr) {
    if (commandRecords != nullptr) {
        if (const json* record = FindCommandRecord(*commandRecords, pool, command, version)) {
            // The record is copied, so the call keeps it after the listing passed in is gone.
            record_ = std::make_shared<const json>(*record);
        }
    }
    if (typeRecords != nullptr) {
        types_ = CatalogOfTypes(*typeRecords);
    } else {
        // A null typeRecords leaves the catalog empty and marks it as failed, so Typed reports
        // every object type with this reason.
        types_.SetFailure(typesFailure.empty() ? "getTypes failed" : typesFailure);
    }
    // An explicit version stands even when no record matches. Version 0 takes the found record's
    // version, or 1 when the command is not listed.
    version_ = version != 0 ? version : record_ ? RecordVersion(*record_) : 1;
}

bool JsonCall::Type(int phase, const json& value, Tarn::Parameters& out, std::string& error,
                    std::string* note) const {
    std::optional<DeclaredBlock> declared;
    // Without a record (not listed, or not deployed), declared stays empty and the whole call is
    // typed by the fixed rule.
    if (record_) {
        std::string problem;
        declared = PhaseBlock(*record_, phase, "in", problem);
        // note is overwritten on each call and is empty when the phase is simply unchecked.
        if (note != nullptr) *note = problem;
    }
    return WriteTyped(value, declared ? &*declared : nullptr, types_, out, error);
}

}  // namespace TarnJson
