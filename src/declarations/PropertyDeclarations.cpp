/*
 * Reads the JSON property lists of declarations into PropertyDeclarations tables (property name to
 * type and flags), keeps their default values in a Parameters bag owned by the table, and later
 * checks received Parameters against such a table. PropertyListReader walks one list as a
 * JVisitor. A short form "name": "type" declares the property at once. A long form object is
 * entered by applying the same visitor again with the property name current; it captures
 * "defaultValue" into a DefaultValueCapture and declares on "type". ObjectReader writes object
 * defaults member by member, recursing for nested objects. TypeReferenceCollector mirrors the list
 * reader to record which declared types a list names and whether it needs them by value.
 * CheckReceived rejects undeclared, mistyped and missing mandatory properties, then links the
 * defaults.
 */
#include "declarations/PropertyDeclarations.h"

#include <utility>
#include <vector>

#include "Nimbo/JIStream.h"
#include "Nimbo/JVisitor.h"
#include "Nimbo/ResultCodes.h"
#include "Tarn/Types.h"
#include "Tarn/TypesImpl.h"
#include "declarations/DeclarationErrorLog.h"
#include "declarations/DeclarativeContext.h"
#include "declarations/DeclaredType.h"
#include "parameters/ParametersImpl.h"
#include "parameters/ValueKind.h"

namespace Tarn {

// --- PropertyDeclarations ------------------------------------------------------------------------

PropertyDeclarations::PropertyDeclarations(const Types& types, const ZelUnicodeString& name)
    : types_(types), name_(name) {}

PropertyDeclarations::~PropertyDeclarations() = default;

const PropertyDeclaration* PropertyDeclarations::Find(const ZelUnicodeString& property) const {
    auto found = properties_.find(property);
    return found != properties_.end() ? &found->second : nullptr;
}

void PropertyDeclarations::Declare(const ZelUnicodeString& property, const ZelUnicodeString& type,
                                   bool hasDefault) {
    PropertyDeclaration declaration;
    declaration.type = type;
    declaration.flags = hasDefault ? PropertyDeclaration::kHasDefault : 0;
    // insert_or_assign replaces an existing entry, so a property declared again takes the last
    // type and flags read; DeclareIfAbsent does the opposite.
    properties_.insert_or_assign(property, declaration);
}

void PropertyDeclarations::DeclareIfAbsent(const ZelUnicodeString& property,
                                           const PropertyDeclaration& declaration) {
    // emplace keeps an existing entry, so a property declared explicitly in the list wins over the
    // copy taken from a list-level type, whether it comes before or after that type.
    properties_.emplace(property, declaration);
}

Parameters& PropertyDeclarations::GetOrCreateDefaults() {
    // The bag is made on first need, so a list without defaults never creates one.
    if (!defaults_) defaults_ = std::make_unique<Parameters>(types_);
    return *defaults_;
}

// --- Reading
// ---------------------------------------------------------------------------------------

namespace {

bool EndsWithBrackets(const ZelUnicodeString& type) {
    const std::string& text = type.str();
    // "Point[]" gives true; "]" is too short and gives false.
    return text.size() >= 2 && text.compare(text.size() - 2, 2, "[]") == 0;
}

// A declared object type for `type` itself (no "[]" allowed), or null. "Parameters" is the
// registry's own type, not a declared one.
const DeclaredType* DeclaredObjectType(DeclarativeContext& context, const ZelUnicodeString& type) {
    // Null both for a name that is not an object type name and for a declared type the loading
    // context does not know yet.
    if (!IsObjectTypeName(type) || type == "Parameters") return nullptr;
    return context.FindDeclaredTypeWhileLoading(type);
}

// The declared type that the property type `type` names, "[]" removed; empty for a built-in name
// or one that cannot name a declared type.
ZelUnicodeString NamedObjectType(const ZelUnicodeString& type) {
    // For "Point[]" the element is "Point". A built-in name returns empty at once. An element that
    // has a value kind of its own, or is "Parameters", also returns empty, so only names that
    // could be declared types remain.
    if (IsBuiltInTypeName(type)) return ZelUnicodeString();
    ZelUnicodeString element = ElementTypeName(type);
    if (element.IsEmpty() || KindOfTypeName(element) != ValueKind::None ||
        element == "Parameters") {
        return ZelUnicodeString();
    }
    return element;
}

// Built-in type names, and declared object types with any "[]" removed. Only the existence of a
// declared type matters here: it may still be being read, as a member of a cycle of types.
bool IsAcceptedType(DeclarativeContext& context, const ZelUnicodeString& type) {
    // Existence is asked, not a finished read, so two types that refer to each other can both be
    // accepted while both are still loading.
    if (IsBuiltInTypeName(type)) return true;
    ZelUnicodeString element = NamedObjectType(type);
    return !element.IsEmpty() && context.TypeExistsWhileLoading(element);
}

// The one JSON value given as "defaultValue".
struct DefaultValueCapture {
    enum Kind {
        kNone = 0,
        kBool,
        kString,
        kNumber,
        kObject,
        kBoolArray,
        kStringArray,
        kNumberArray,  // an empty JSON array arrives as this kind
        kObjectArray,
    };

    // `kind` tells which single member below holds the captured value; the other members keep
    // their initial values.
    Kind kind = kNone;
    bool boolean = false;
    ZelUnicodeString string;
    double number = 0;
    JSON::JIStream object;
    std::vector<bool> bools;
    std::vector<ZelUnicodeString> strings;
    std::vector<double> numbers;
    std::vector<JSON::JIStream> objects;

    // Assigning a fresh capture resets every member, including the streams and vectors, so a
    // default never carries over into the next property.
    void Clear() { *this = DefaultValueCapture(); }
};

long ReadObjectInto(DeclarativeContext& context, const JSON::JIStream& json,
                    const DeclaredType& type, Parameters& target);

// Writes an empty array of the kind `type` names (an empty JSON array carries no element kind).
long WriteEmptyArray(DeclarativeContext& context, Parameters& target, const ZelUnicodeString& name,
                     const ZelUnicodeString& type) {
    // A declared object element type gets an empty object array of that type, replacing any
    // earlier array of that name. Any other type, such as "double[]", goes to WriteNumberArray
    // with the full type name.
    if (type == "string[]") return target.WriteStringArray(name, std::vector<ZelUnicodeString>());
    if (type == "bool[]") return target.WriteBoolArray(name, std::vector<bool>());
    // Drops the two bytes of "[]"; both callers test EndsWithBrackets before calling this.
    ZelUnicodeString element = type.SubString(0, type.GetLengthInByte() - 2);
    if (IsObjectTypeName(element) && element != "Parameters" &&
        context.TypeExistsWhileLoading(element)) {
        ParametersImpl& impl = ParametersInternal::Impl(target);
        impl.objectArrays.erase(name);
        impl.GetOrCreateObjectArray(name, element);
        return S_OK;
    }
    return ParametersInternal::Impl(target).WriteNumberArray(name, type, std::vector<double>());
}

// Reads `json` as an object of the declared type `type` into a new nested bag `name`.
long WriteObjectDefault(DeclarativeContext& context, Parameters& target,
                        const ZelUnicodeString& name, const JSON::JIStream& json,
                        const DeclaredType& type) {
    ParametersImpl& impl = ParametersInternal::Impl(target);
    // Any earlier object of this name is removed first, so a default read again starts from an
    // empty nested bag instead of merging into the old one.
    impl.RemoveObject(name);
    Parameters* nested = impl.GetOrCreateObject(name);
    return ReadObjectInto(context, json, type, *nested);
}

// Reads each element of `elements` as an object of `type`, appended to the object array `name`.
long WriteObjectArrayDefault(DeclarativeContext& context, Parameters& target,
                             const ZelUnicodeString& name,
                             const std::vector<JSON::JIStream>& elements,
                             const DeclaredType& type) {
    ParametersImpl& impl = ParametersInternal::Impl(target);
    // The old array and its element type are erased, and the array is recreated with an empty
    // element type. Each element bag is made with the declared type's name.
    impl.objectArrays.erase(name);
    impl.elementTypes.erase(name);
    std::vector<Parameters*>* slots = impl.GetOrCreateObjectArray(name, "");
    for (const JSON::JIStream& element : elements) {
        slots->push_back(impl.NewParameters(type.GetName()));
        // The first element that fails to read ends the read with E_FAIL; elements appended before
        // it stay in the array.
        if (ReadObjectInto(context, element, type, *slots->back()) < 0) return E_FAIL;
    }
    return S_OK;
}

// Object reading: a JSON object into a bag of a declared type, every member a declared property.
class ObjectReader : public JSON::JVisitor {
public:
    ObjectReader(DeclarativeContext& context, const DeclaredType& type, Parameters& target)
        : context_(context), type_(type), target_(target) {}

    using JSON::JVisitor::Visit;

    // Every member must be a property declared by the type. An undeclared name returns false,
    // which fails Apply and so rejects the whole object.
    bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value) override {
        return Declared(name) != nullptr && target_.WriteString(name, value) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, bool value) override {
        return Declared(name) != nullptr && target_.WriteBool(name, value) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, double value) override {
        const PropertyDeclaration* declaration = Declared(name);
        // The declared type name is passed, so the number is written under the property's declared
        // type and not under a kind taken from the JSON.
        return declaration != nullptr && Impl().WriteNumber(name, declaration->type, value) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<ZelUnicodeString>& values) override {
        return Declared(name) != nullptr && target_.WriteStringArray(name, values) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<bool>& values) override {
        return Declared(name) != nullptr && target_.WriteBoolArray(name, values) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<double>& values) override {
        const PropertyDeclaration* declaration = Declared(name);
        if (declaration == nullptr) return false;
        // An empty array takes the declared kind, as a property's default does.
        if (values.empty() && EndsWithBrackets(declaration->type)) {
            return WriteEmptyArray(context_, target_, name, declaration->type) >= 0;
        }
        return Impl().WriteNumberArray(name, declaration->type, values) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, const JSON::JIStream& value) override {
        const PropertyDeclaration* declaration = Declared(name);
        if (declaration == nullptr) return false;
        // A nested object is read recursively only when the member's declared type is a known
        // declared object type; for any other declared type, an object value is rejected.
        const DeclaredType* type = DeclaredObjectType(context_, declaration->type);
        return type != nullptr && WriteObjectDefault(context_, target_, name, value, *type) >= 0;
    }
    bool Visit(const ZelUnicodeString& name, const std::vector<JSON::JIStream>& values) override {
        const PropertyDeclaration* declaration = Declared(name);
        if (declaration == nullptr) return false;
        // For a member declared "Point[]", each element of the JSON array is read as a Point
        // object.
        const DeclaredType* type = DeclaredObjectType(context_, ElementTypeName(declaration->type));
        return type != nullptr &&
               WriteObjectArrayDefault(context_, target_, name, values, *type) >= 0;
    }

private:
    const PropertyDeclaration* Declared(const ZelUnicodeString& name) const {
        return type_.GetDeclarations().Find(name);
    }
    ParametersImpl& Impl() { return ParametersInternal::Impl(target_); }

    DeclarativeContext& context_;
    const DeclaredType& type_;
    Parameters& target_;
};

long ReadObjectInto(DeclarativeContext& context, const JSON::JIStream& json,
                    const DeclaredType& type, Parameters& target) {
    ObjectReader reader(context, type, target);
    if (!json.Apply(reader)) return E_FAIL;
    // The object type is set only after every member was written; on failure the bag keeps
    // whatever was written and gets no type.
    ParametersInternal::Impl(target).SetObjectType(type.GetName());
    return S_OK;
}

// The property-list reader: list level when no property is current, else inside the long form of
// the current property.
class PropertyListReader : public JSON::JVisitor {
public:
    // `log_` is the loading context's shared error log. With `defaultsAllowed` false, any
    // "defaultValue" fails the list; the message names "answers" parameters.
    PropertyListReader(DeclarativeContext& context, PropertyDeclarations& declarations,
                       bool defaultsAllowed)
        : context_(context),
          log_(context.GetErrorLog()),
          declarations_(declarations),
          defaultsAllowed_(defaultsAllowed) {}

    using JSON::JVisitor::Visit;

    bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value) override {
        // At list level, a short form such as "speed": "double" declares the property at once,
        // with no default. A list-level string named "type" is handled instead with the pending
        // "defaultValue" object.
        if (!InProperty()) {
            if (name == "type") return DeclareFromType(value);
            if (!IsAcceptedType(context_, value)) {
                log_.Add("Invalid type <" + value + "> for property <" + name + ">");
                return false;
            }
            declarations_.Declare(name, value, false);
            return true;
        }
        // Inside a long form, "type" declares the current property and stores any default captured
        // before it in the same object.
        if (name == "type") return DeclareCurrent(value);
        if (name == "defaultValue") {
            if (!DefaultsAllowed()) return false;
            capture_.kind = DefaultValueCapture::kString;
            capture_.string = value;
            return true;
        }
        // "desc" and "range" strings are accepted and ignored; any other key is logged and fails
        // the list.
        if (name == "desc" || name == "range") return true;
        log_.Add("Unknown Property : < " + name + " > in Key : < " + property_ + " > ");
        return false;
    }

    bool Visit(const ZelUnicodeString& name, const JSON::JIStream& value) override {
        if (!InProperty()) {
            // A list-level "defaultValue" object is held until the list-level "type" string
            // arrives; DeclareFromType consumes it.
            if (name == "defaultValue") {
                pendingDefaults_ = value;
                hasPendingDefaults_ = true;
                return true;
            }
            // Applying this same visitor with property_ set switches every Visit to its
            // inside-a-property branch. Afterwards property_ and the capture are reset, whether or
            // not the inner visit succeeded.
            property_ = name;
            bool visited = value.Apply(*this);
            property_ = ZelUnicodeString();
            capture_.Clear();
            return visited;
        }
        if (name == "defaultValue") {
            if (!DefaultsAllowed()) return false;
            capture_.kind = DefaultValueCapture::kObject;
            capture_.object = value;
            return true;
        }
        // Inside a long form, an object value is accepted only as "defaultValue" or as "length".
        return name == "length";
    }

    bool Visit(const ZelUnicodeString& name, bool value) override {
        if (!CapturesDefault(name)) return false;
        capture_.kind = DefaultValueCapture::kBool;
        capture_.boolean = value;
        return true;
    }

    bool Visit(const ZelUnicodeString& name, double value) override {
        // A numeric "length" inside a long form is accepted and ignored.
        if (InProperty() && name == "length") return true;
        if (!CapturesDefault(name)) return false;
        capture_.kind = DefaultValueCapture::kNumber;
        capture_.number = value;
        return true;
    }

    bool Visit(const ZelUnicodeString& name, const std::vector<double>& values) override {
        // A numeric "range" array inside a long form is accepted and ignored; any other array is
        // accepted only as the default.
        if (InProperty() && name == "range") return true;
        if (!CapturesDefault(name)) return false;
        capture_.kind = DefaultValueCapture::kNumberArray;
        capture_.numbers = values;
        return true;
    }

    bool Visit(const ZelUnicodeString& name, const std::vector<bool>& values) override {
        if (!CapturesDefault(name)) return false;
        capture_.kind = DefaultValueCapture::kBoolArray;
        capture_.bools = values;
        return true;
    }

    bool Visit(const ZelUnicodeString& name, const std::vector<ZelUnicodeString>& values) override {
        if (!CapturesDefault(name)) return false;
        capture_.kind = DefaultValueCapture::kStringArray;
        capture_.strings = values;
        return true;
    }

    bool Visit(const ZelUnicodeString& name, const std::vector<JSON::JIStream>& values) override {
        if (!CapturesDefault(name)) return false;
        capture_.kind = DefaultValueCapture::kObjectArray;
        capture_.objects = values;
        return true;
    }

private:
    bool InProperty() const { return !property_.IsEmpty(); }

    // Inside a long form, "defaultValue" of any kind is captured when defaults are allowed.
    bool CapturesDefault(const ZelUnicodeString& name) {
        // Outside a long form, or under any other name, a value of these kinds fails the list.
        return InProperty() && name == "defaultValue" && DefaultsAllowed();
    }

    bool DefaultsAllowed() {
        // A refused default is logged with the current property and fails the list.
        if (defaultsAllowed_) return true;
        log_.Add("\"defaultValue\" is not allowed in \"answers\" parameters, property <" +
                 property_ + ">");
        return false;
    }

    // Long form: "type" declares the current property, with the default captured before it.
    bool DeclareCurrent(const ZelUnicodeString& type) {
        // The type is checked before the default is stored, so a bad type is reported as such. A
        // default that cannot be stored fails the list even when the type is valid.
        if (!IsAcceptedType(context_, type)) {
            log_.Add("Invalid Type : < " + property_ + " > : < " + type + " > ");
            return false;
        }
        if (StoreDefault(type) < 0) {
            log_.Add("Invalid Default Property for : < " + property_ + " >");
            return false;
        }
        // kHasDefault follows the capture, so a property with a stored default becomes optional in
        // CheckReceived.
        declarations_.Declare(property_, type, capture_.kind != DefaultValueCapture::kNone);
        return true;
    }

    // List level: "type" with "defaultValue" takes every property of a declared type.
    bool DeclareFromType(const ZelUnicodeString& type) {
        // The pending default is taken and cleared first, so this "type" consumes it whether or
        // not the declaration succeeds.
        const DeclaredType* declared = DeclaredObjectType(context_, type);
        const bool hasPending = hasPendingDefaults_;
        JSON::JIStream pending = pendingDefaults_;
        hasPendingDefaults_ = false;
        pendingDefaults_ = JSON::JIStream();
        // Fails when the type is not a known declared object type, when no "defaultValue" came
        // before it, or when the list already has a defaults bag, for example from a long-form
        // default read earlier.
        if (declared == nullptr || !hasPending || declarations_.GetDefaults() != nullptr) {
            return false;
        }
        Parameters& defaults = declarations_.GetOrCreateDefaults();
        if (ReadObjectInto(context_, pending, *declared, defaults) < 0) {
            log_.Add("Invalid Default Value for command's 'in' parameters of type <" + type + ">");
            return false;
        }
        ParametersInternal::Impl(defaults).SetObjectType(type);
        // Each property of the declared type is copied in, and it has a default only when the
        // pending object gave it a value of its declared type. For example, a type with x and y
        // and "defaultValue": {"x": 1} makes x optional and y mandatory.
        for (const auto& entry : declared->GetDeclarations().GetProperties()) {
            PropertyDeclaration copy;
            copy.type = entry.second.type;
            copy.flags = defaults.ExistsWithType(entry.first, entry.second.type)
                             ? PropertyDeclaration::kHasDefault
                             : 0;
            declarations_.DeclareIfAbsent(entry.first, copy);
        }
        return true;
    }

    // Stores the captured default of the current property, declared with `type`.
    long StoreDefault(const ZelUnicodeString& type) {
        // Nothing was captured, so there is nothing to store and the property stays mandatory.
        if (capture_.kind == DefaultValueCapture::kNone) return S_OK;
        Parameters& defaults = declarations_.GetOrCreateDefaults();
        ParametersImpl& impl = ParametersInternal::Impl(defaults);
        const ZelUnicodeString& name = property_;
        switch (capture_.kind) {
            case DefaultValueCapture::kBool:
                // A JSON bool or string default needs exactly "bool" or "string"; for example,
                // "defaultValue": true with "type": "string" calls Mismatch.
                if (type != "bool") return Mismatch();
                return defaults.WriteBool(name, capture_.boolean);
            case DefaultValueCapture::kString:
                if (type != "string") return Mismatch();
                return defaults.WriteString(name, capture_.string);
            case DefaultValueCapture::kNumber:
                // A single number goes to WriteNumber with the declared type, and that call's
                // result decides whether the default is accepted.
                return impl.WriteNumber(name, type, capture_.number);
            case DefaultValueCapture::kObject: {
                const DeclaredType* declared = DeclaredObjectType(context_, type);
                // An object default for a type that is not a known declared object type is logged
                // here, and DeclareCurrent then logs its own general line as well.
                if (declared == nullptr) {
                    return log_.Add("Invalid Default Value for <" + name + ">, unknown type <" +
                                    type + ">");
                }
                if (WriteObjectDefault(context_, defaults, name, capture_.object, *declared) < 0) {
                    return log_.Add("Invalid Default Value for <" + name + "> type <" + type + ">");
                }
                return S_OK;
            }
            case DefaultValueCapture::kBoolArray:
                if (type != "bool[]") return Mismatch();
                return defaults.WriteBoolArray(name, capture_.bools);
            case DefaultValueCapture::kStringArray:
                if (type != "string[]") return Mismatch();
                return defaults.WriteStringArray(name, capture_.strings);
            case DefaultValueCapture::kNumberArray:
                // An empty JSON array arrives as a number array, so its element kind comes from
                // the declared type. For example, [] with "string[]" writes an empty string array,
                // and [] with a type lacking "[]" is a mismatch.
                if (capture_.numbers.empty()) {
                    if (!EndsWithBrackets(type)) return Mismatch();
                    return WriteEmptyArray(context_, defaults, name, type);
                }
                return impl.WriteNumberArray(name, type, capture_.numbers);
            case DefaultValueCapture::kObjectArray: {
                // For "Point[]", each element of the captured array is read as a Point object; a
                // type without "[]" has no element type and is logged as unknown.
                const DeclaredType* declared =
                    EndsWithBrackets(type) ? DeclaredObjectType(context_, ElementTypeName(type))
                                           : nullptr;
                if (declared == nullptr) {
                    return log_.Add("Invalid Default Value for <" + name + ">, unknown type <" +
                                    type + ">");
                }
                if (WriteObjectArrayDefault(context_, defaults, name, capture_.objects, *declared) <
                    0) {
                    return log_.Add("Invalid Default Value for <" + name + ">");
                }
                return S_OK;
            }
            case DefaultValueCapture::kNone:
                break;
        }
        return S_OK;
    }

    // A default whose kind the declared type cannot hold: the list's defaults are dropped.
    long Mismatch() {
        // The whole bag is dropped, including defaults stored earlier for other properties of the
        // same list.
        declarations_.DropDefaults();
        return E_FAIL;
    }

    DeclarativeContext& context_;
    DeclarationErrorLog& log_;
    PropertyDeclarations& declarations_;
    const bool defaultsAllowed_;
    ZelUnicodeString property_;
    DefaultValueCapture capture_;
    JSON::JIStream pendingDefaults_;
    bool hasPendingDefaults_ = false;
};

// Mirrors PropertyListReader's lookups: the list-level "type", each short form's type, and the
// "type" of each long form, which holds its type by value when it has a default.
class TypeReferenceCollector : public JSON::JVisitor {
public:
    explicit TypeReferenceCollector(std::vector<TypeReference>& references)
        : references_(references) {}

    using JSON::JVisitor::Visit;

    // Values of these kinds name no type, so they are accepted and ignored; returning true keeps
    // Apply walking the whole list.
    bool VisitNullValue(const ZelUnicodeString&) override { return true; }
    bool Visit(const ZelUnicodeString&, const std::vector<double>&) override { return true; }
    bool Visit(const ZelUnicodeString&, const std::vector<JSON::JIStream>&) override {
        return true;
    }
    bool Visit(const ZelUnicodeString&, const std::vector<bool>&) override { return true; }
    bool Visit(const ZelUnicodeString&, const std::vector<ZelUnicodeString>&) override {
        return true;
    }
    bool Visit(const ZelUnicodeString&, double) override { return true; }
    bool Visit(const ZelUnicodeString&, bool) override { return true; }

    bool Visit(const ZelUnicodeString& name, const ZelUnicodeString& value) override {
        // Only a list-level "type" string reaches this branch, because long forms are read below
        // through ReadString and are never visited. A short form "p": "Point" gives Point by
        // value, and "p": "Point[]" gives Point by reference.
        if (name == "type") {
            if (IsObjectTypeName(value) && value != "Parameters") Add(value, true);
        } else {
            const ZelUnicodeString element = NamedObjectType(value);
            if (!element.IsEmpty()) Add(element, !EndsWithBrackets(value));
        }
        return true;
    }

    bool Visit(const ZelUnicodeString& name, const JSON::JIStream& value) override {
        // The list-level "defaultValue" object and any object without "type" add nothing.
        if (name == "defaultValue" || !value.Exist("type")) return true;
        const ZelUnicodeString type = value.ReadString("type");
        const ZelUnicodeString element = NamedObjectType(type);
        if (!element.IsEmpty())
            Add(element, !EndsWithBrackets(type) || value.Exist("defaultValue"));
        return true;
    }

private:
    void Add(const ZelUnicodeString& name, bool byValue) {
        TypeReference reference;
        reference.name = name;
        reference.byValue = byValue;
        references_.push_back(std::move(reference));
    }

    std::vector<TypeReference>& references_;
};

}  // namespace

long ReadPropertyList(DeclarativeContext& context, PropertyDeclarations& declarations,
                      const JSON::JIStream& json, bool defaultsAllowed) {
    PropertyListReader reader(context, declarations, defaultsAllowed);
    // A Visit returning false stops Apply and gives E_FAIL; where a reason was given, it is in the
    // context's error log.
    return json.Apply(reader) ? S_OK : E_FAIL;
}

void CollectTypeReferences(const JSON::JIStream& json, std::vector<TypeReference>& references) {
    TypeReferenceCollector collector(references);
    // The collector returns true for every value, so Apply's result is not used.
    json.Apply(collector);
}

// --- Checking
// --------------------------------------------------------------------------------------

namespace {

// True when the type `received` has for a property of kind K, held as `value`, is `expected`;
// what ParametersIterator::GetType reports, compared without making it.
template <ValueKind K, typename Value>
bool HasType([[maybe_unused]] const ParametersImpl& received,
             [[maybe_unused]] const ZelUnicodeString& name, [[maybe_unused]] const Value& value,
             const ZelUnicodeString& expected) {
    // An object without a type matches only the expected "object"; a typed object must match the
    // declared name exactly.
    if constexpr (K == ValueKind::Object) {
        const ZelUnicodeString& type = value->GetObjectType();
        return type.IsEmpty() ? expected == "object" : expected == type;
    } else if constexpr (K == ValueKind::ObjectArray) {
        ZelUnicodeString element;
        received.GetObjectArrayElementType(name, element);
        // Expected "Point[]" matches an object array whose element type is "Point". The text
        // before "[]" must equal the whole element type, because compare returns 0 only for equal
        // lengths as well as equal bytes.
        const std::string& text = expected.str();
        return text.size() >= 2 && text.compare(text.size() - 2, 2, "[]") == 0 &&
               text.compare(0, text.size() - 2, element.str()) == 0;
    } else {
        // Scalars and the other arrays compare the expected type with the name that KindName gives
        // for the received kind.
        return expected == KindName(K);
    }
}

// The type reported for the property, for the texts of a failed check.
template <ValueKind K, typename Value>
ZelUnicodeString TypeOf([[maybe_unused]] const ParametersImpl& received,
                        [[maybe_unused]] const ZelUnicodeString& name,
                        [[maybe_unused]] const Value& value) {
    if constexpr (K == ValueKind::Object) {
        const ZelUnicodeString& type = value->GetObjectType();
        return type.IsEmpty() ? ZelUnicodeString("object") : type;
    } else if constexpr (K == ValueKind::ObjectArray) {
        ZelUnicodeString element;
        received.GetObjectArrayElementType(name, element);
        // An object array shows as its element type plus "[]"; an array with no element type shows
        // as just "[]".
        return element + "[]";
    } else {
        return KindName(K);
    }
}

bool HasProperty(const ParametersImpl& received, const ZelUnicodeString& name) {
    bool found = false;
    // Every kind's table is searched; the name found in any table counts, whatever its kind.
    received.ForEachTable(
        [&](auto, const auto& table) { found = found || table.count(name) != 0; });
    return found;
}

}  // namespace

long CheckReceived(const PropertyDeclarations& declarations, Parameters& received,
                   ZelUnicodeString& mismatch) {
    const auto& properties = declarations.GetProperties();
    const ParametersImpl& impl = ParametersInternal::Impl(received);
    // In the order of the bag's iteration: kind by kind, by name within a kind.
    impl.ForEachTable([&](auto k, const auto& table) {
        constexpr ValueKind kind = decltype(k)::value;
        for (const auto& entry : table) {
            // Only the first mismatch is kept: the return skips the rest of this table, and each
            // table after it returns at its first entry.
            if (!mismatch.IsEmpty()) return;
            auto found = properties.find(entry.first);
            // A received name that the list does not declare is rejected, so any extra parameter
            // fails the check.
            if (found == properties.end()) {
                mismatch = "Invalid Parameters <" + entry.first + "> Type <" +
                           TypeOf<kind>(impl, entry.first, entry.second) + ">";
            } else if (!HasType<kind>(impl, entry.first, entry.second, found->second.type)) {
                mismatch = "Invalid Type for Parameters <" + entry.first + "> Type <" +
                           TypeOf<kind>(impl, entry.first, entry.second) + "> Expected Type <" +
                           found->second.type + ">";
            }
        }
    });
    // The names come from files and from the wire: the text shows their control characters.
    if (!mismatch.IsEmpty()) {
        mismatch = PrintableText(mismatch);
        return E_FAIL;
    }
    // Every property received is declared with its type: a mandatory one is missing when no
    // property of its name was received.
    for (const auto& entry : properties) {
        // A declared property with a default may be absent; the first mandatory property found
        // missing is reported.
        if (!entry.second.HasDefault() && !HasProperty(impl, entry.first)) {
            mismatch = PrintableText("Missing mandatory parameters <" + entry.first + "> Type <" +
                                     entry.second.type + ">");
            return E_FAIL;
        }
    }
    // Defaults are linked only after the whole check has passed, so a failed check leaves
    // `received` without them.
    if (declarations.GetDefaults() != nullptr) {
        ParametersInternal::Impl(received).SetDefaults(declarations.GetDefaults());
    }
    return S_OK;
}

long CheckReceived(const PropertyDeclarations& declarations, Parameters& received,
                   DeclarationErrorLog& log) {
    ZelUnicodeString mismatch;
    // The mismatch text is already made printable by the first overload; the log's Add supplies
    // the failure result.
    if (CheckReceived(declarations, received, mismatch) >= 0) return S_OK;
    return log.Add(mismatch);
}

}  // namespace Tarn
