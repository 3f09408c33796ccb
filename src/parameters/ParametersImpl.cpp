/*
 * Implements the storage operations of a property bag: emptying it, type queries, removal,
 * creating nested bags and object arrays on demand, numeric writes, and comparison against a
 * defaults bag. Most operations walk all kind tables through ForEachTable, which hands the lambda
 * its kind as a compile-time constant so that per-kind code can be picked with if constexpr. An
 * object array reports its element type from its first element, and uses the elementTypes record
 * only while the array is empty. New bags are made, and errors published, through the registry
 * pointer `types`, which this code never owns.
 */
#include "parameters/ParametersImpl.h"

#include "Tarn/TypesImpl.h"

namespace Tarn {

// Every element is owned, so each is deleted before the vector is emptied; deleting a null slot
// does nothing.
void ObjectArray::Clear() {
    for (Parameters* element : elements) delete element;
    elements.clear();
}

void ParametersImpl::Clear() {
    objectType = "Parameters";
    // Clearing the objects and objectArrays tables destroys their values, and with them every
    // nested bag and array element.
    ForEachTable([](auto, auto& table) { table.clear(); });
    elementTypes.clear();
}

bool ParametersImpl::IsEmpty() const {
    // The bag counts as empty only when elementTypes and every kind table are empty.
    bool empty = elementTypes.empty();
    ForEachTable([&empty](auto, const auto& table) { empty = empty && table.empty(); });
    return empty;
}

// For example, an array whose first element has type "Point" yields "Point". An empty array
// created with element type "Point" also yields "Point". An empty array created with no element
// type yields E_FAIL.
long ParametersImpl::GetObjectArrayElementType(const ZelUnicodeString& name,
                                               ZelUnicodeString& type) const {
    auto found = objectArrays.find(name);
    if (found != objectArrays.end()) {
        const std::vector<Parameters*>& elements = found->second.elements;
        if (!elements.empty()) {
            // When the first slot is null, the call fails without reading the record, because the
            // record is consulted only while the array is empty.
            if (elements.front() != nullptr) {
                type = elements.front()->GetObjectType();
                return S_OK;
            }
        } else {
            auto recorded = elementTypes.find(name);
            if (recorded != elementTypes.end()) {
                type = recorded->second;
                return S_OK;
            }
        }
    }
    // Every failure path leaves `type` empty.
    type = "";
    return E_FAIL;
}

bool ParametersImpl::GetPropertyType(const ZelUnicodeString& name, ZelUnicodeString& type) const {
    // Simple kinds in kind order, then nested objects, then object arrays.
    bool found = false;
    // The walk stops at the first table holding the name, so a name stored under several kinds
    // reports the earliest kind in kind order.
    ForEachTable([&](auto kind, const auto& table) {
        constexpr ValueKind k = decltype(kind)::value;
        // Object and object-array entries report their bag's object type, not the kind name, so
        // they are handled after the walk.
        if (found || k == ValueKind::Object || k == ValueKind::ObjectArray) return;
        if (table.count(name) != 0) {
            type = KindName(k);
            found = true;
        }
    });
    if (found) return true;
    auto object = objects.find(name);
    if (object != objects.end()) {
        type = object->second->GetObjectType();
        return true;
    }
    ZelUnicodeString element;
    if (GetObjectArrayElementType(name, element) >= 0) {
        // An array of "Point" bags reports "Point[]".
        type = element + "[]";
        return true;
    }
    return false;
}

bool ParametersImpl::HasPropertyWithType(const ZelUnicodeString& name,
                                         const ZelUnicodeString& typeName) const {
    ValueKind wanted = KindOfTypeName(typeName);
    if (wanted != ValueKind::None) {
        bool found = false;
        // Only the table of the wanted kind assigns `found`; every other table is passed over.
        ForEachTable([&](auto kind, const auto& table) {
            if (decltype(kind)::value == wanted) found = table.count(name) != 0;
        });
        return found;
    }
    // Any type name that is not a kind name and contains "[]" is matched against the array's
    // element type plus "[]". Any other type name is compared with the nested bag's object type.
    if (typeName.SearchSubString("[]") >= 0) {
        ZelUnicodeString element;
        return GetObjectArrayElementType(name, element) >= 0 && element + "[]" == typeName;
    }
    auto object = objects.find(name);
    return object != objects.end() && object->second->GetObjectType() == typeName;
}

bool ParametersImpl::RemoveProperty(const ZelUnicodeString& name) {
    bool removed = false;
    // The erase call comes before `||` so that it runs on every table; a name stored under several
    // kinds is removed from all of them.
    ForEachTable([&](auto, auto& table) { removed = table.erase(name) != 0 || removed; });
    // The record only describes an object array of that name; none is left.
    elementTypes.erase(name);
    return removed;
}

Parameters* ParametersImpl::FindObject(const ZelUnicodeString& name) const {
    auto found = objects.find(name);
    return found != objects.end() ? found->second.get() : nullptr;
}

Parameters* ParametersImpl::GetOrCreateObject(const ZelUnicodeString& name) {
    // A missing name first yields a null slot, which is then filled with a new "Parameters" bag.
    // An existing bag is returned unchanged.
    std::unique_ptr<Parameters>& slot = objects[name];
    if (!slot) slot.reset(NewParameters("Parameters"));
    return slot.get();
}

std::vector<Parameters*>* ParametersImpl::GetOrCreateObjectArray(
    const ZelUnicodeString& name, const ZelUnicodeString& elementType) {
    // Because emplace keeps an existing record, the first non-empty element type given for a name
    // stays.
    if (!elementType.IsEmpty()) elementTypes.emplace(name, elementType);
    return &objectArrays[name].elements;
}

long ParametersImpl::RemoveObject(const ZelUnicodeString& name) {
    return objects.erase(name) != 0 ? S_OK : E_FAIL;
}

bool ParametersImpl::RemoveUint8(const ZelUnicodeString& name) { return uint8s.erase(name) != 0; }

long ParametersImpl::WriteNumber(const ZelUnicodeString& name, const ZelUnicodeString& typeName,
                                 double value) {
    ValueKind kind = KindOfTypeName(typeName);
    // A type name that is not numeric fails, and nothing is written.
    if (!IsNumericKind(kind)) return E_FAIL;
    ForEachTable([&](auto k, auto& table) {
        constexpr ValueKind current = decltype(k)::value;
        if constexpr (IsNumericKind(current)) {
            using T = typename std::decay_t<decltype(table)>::mapped_type;
            // The converted value replaces any earlier value in the matching table only.
            if (current == kind) table.insert_or_assign(name, ConvertNumber<T>(value));
        }
    });
    return S_OK;
}

long ParametersImpl::WriteNumberArray(const ZelUnicodeString& name,
                                      const ZelUnicodeString& arrayTypeName,
                                      const std::vector<double>& values) {
    ValueKind kind = KindOfTypeName(arrayTypeName);
    if (!IsNumericArrayKind(kind)) return E_FAIL;
    ForEachTable([&](auto k, auto& table) {
        constexpr ValueKind current = decltype(k)::value;
        if constexpr (IsNumericArrayKind(current)) {
            using T = typename std::decay_t<decltype(table)>::mapped_type::value_type;
            if (current != kind) return;
            std::vector<T> converted;
            converted.reserve(values.size());
            for (double v : values) converted.push_back(ConvertNumber<T>(v));
            // The whole earlier array is replaced, not merged.
            table.insert_or_assign(name, std::move(converted));
        }
    });
    return S_OK;
}

long ParametersImpl::CompareWithDefaults(
    const Parameters& defaults, std::vector<std::pair<ZelUnicodeString, ZelUnicodeString>>& unknown,
    std::vector<std::pair<ZelUnicodeString, std::pair<ZelUnicodeString, ZelUnicodeString>>>&
        wrongType) const {
    const ParametersImpl& other = ParametersInternal::Impl(defaults);
    bool compatible = true;
    ForEachTable([&](auto k, const auto& table) {
        constexpr ValueKind kind = decltype(k)::value;
        const auto& otherTable = KindTable<kind>::Get(other);
        for (const auto& entry : table) {
            // Only the name is checked in the same kind table of `defaults`. Names that only
            // `defaults` holds are never reported.
            if (otherTable.count(entry.first) != 0) continue;
            compatible = false;
            ZelUnicodeString received;
            if constexpr (kind == ValueKind::Object) {
                received = entry.second->GetObjectType();
            } else if constexpr (kind == ValueKind::ObjectArray) {
                // An empty array has no first element; its recorded element type stands in.
                if (!entry.second.elements.empty() && entry.second.elements.front() != nullptr) {
                    received = entry.second.elements.front()->GetObjectType();
                } else {
                    // The status is ignored here; on failure `received` is left empty.
                    GetObjectArrayElementType(entry.first, received);
                }
            } else {
                received = KindName(kind);
            }
            ZelUnicodeString expected;
            // For example, an own Int32 "port" that `defaults` holds as a string lands in
            // wrongType, with both types; a name absent from every table of `defaults` lands in
            // unknown.
            if (other.GetPropertyType(entry.first, expected)) {
                wrongType.emplace_back(entry.first, std::make_pair(received, expected));
            } else {
                unknown.emplace_back(entry.first, received);
            }
        }
    });
    return compatible ? S_OK : E_FAIL;
}

Parameters* ParametersImpl::NewParameters(const ZelUnicodeString& objectType) const {
    return ParametersInternal::New(*types, objectType);
}

void ParametersImpl::PublishError(const ZelUnicodeString& message) const {
    types->PublishError(message);
}

}  // namespace Tarn
