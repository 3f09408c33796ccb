// Nested bags and typed application objects inside a bag.
#include "Tarn/TypesImpl.h"
#include "parameters/DeclarationHooks.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {

// "Parameters" is taken without a consistency check. Any other name must pass CheckConsistency; on
// a negative result the object type stays unchanged and that code is returned, otherwise the
// check's own non-negative code is returned.
long Parameters::DeclareAsObject(const ZelUnicodeString& typeName) {
    if (typeName == "Parameters") {
        impl_->objectType = typeName;
        return S_OK;
    }
    long result = CheckConsistency(*this, typeName, "Parameters::DeclareAsObject()");
    if (result < 0) return result;
    impl_->objectType = typeName;
    return result;
}

// The result of DeclareAsObject is dropped.
void Parameters::DeclareAsParameters() { DeclareAsObject("Parameters"); }

// A "Parameters" bag is stored without a check. Any other type must pass CheckConsistency, and a
// failed check returns E_FAIL before anything is stored. A stored copy replaces any nested bag
// already under `name`.
long Parameters::WriteParameters(const ZelUnicodeString& name, const Parameters& value) {
    if (value.GetObjectType() != "Parameters") {
        // The check may link `value` to the defaults of its type; that link is not copied.
        long result = CheckConsistency(const_cast<Parameters&>(value), value.GetObjectType(),
                                       "Parameters::WriteParameters(" + name + ")");
        if (result < 0) return E_FAIL;
    }
    impl_->objects.insert_or_assign(name, impl_->NewCopy(*value.impl_));
    return S_OK;
}

namespace {

// The nested bag `name` in this bag or, when absent, along the defaults chain.
const Parameters* FindObjectInChain(const ParametersImpl& impl, const ZelUnicodeString& name) {
    // Searches this bag, then its defaults, then theirs, returning the first hit, so a bag's own
    // entry shadows a default of the same name.
    for (const ParametersImpl* p = &impl; p != nullptr;
         p = p->defaults != nullptr ? &ParametersInternal::Impl(*p->defaults) : nullptr) {
        if (const Parameters* found = p->FindObject(name)) return found;
    }
    return nullptr;
}

}  // namespace

long Parameters::ReadParameters(const ZelUnicodeString& name, const ZelUnicodeString& typeName,
                                Parameters& out) const {
    const Parameters* stored = FindObjectInChain(*impl_, name);
    if (stored != nullptr) {
        // Only an exact object-type match fills `out`, and it gets a deep copy of the found bag.
        if (stored->GetObjectType() == typeName) {
            out.impl_->CopyFrom(*stored->impl_);
            return S_OK;
        }
        impl_->PublishError("Parameters::ReadParameters(), invalid type for property <" + name +
                            "> type <" + stored->GetObjectType() + "> asked type <" + typeName +
                            ">");
    }
    impl_->PublishError("Parameters::ReadPropertyAsParameters(), property not found <" + name +
                        ">");
    return E_FAIL;
}

// Goes through the "Parameters" type registered by TypesImpl, whose unserializer allocates the
// result with new. On success the caller receives that bag and owns it; otherwise `out` is null.
long Parameters::ReadParameters(const ZelUnicodeString& name, Parameters*& out) const {
    void* object = nullptr;
    long result = ReadObject(name, "Parameters", object);
    out = static_cast<Parameters*>(object);
    return result;
}

long Parameters::WriteObject(const ZelUnicodeString& name, const ZelUnicodeString& typeName,
                             const void* object) {
    // operator[] creates the slot when absent. The previous bag is replaced before serialization,
    // so a failed write leaves a freshly made, partly filled bag under `name`.
    std::unique_ptr<Parameters>& slot = impl_->objects[name];
    slot.reset(impl_->NewParameters(typeName));
    if (impl_->types->Serialize(object, typeName, *slot) >= 0) return S_OK;
    impl_->PublishError("Parameters::WriteObject() serialization fail, property <" + name +
                        "> type <" + typeName + ">");
    return E_FAIL;
}

long Parameters::WriteObjectArray(const ZelUnicodeString& name, const ZelUnicodeString& typeName,
                                  const std::vector<const void*>& objects) {
    // The element type of an empty array is kept in elementTypes; a non-empty array drops that
    // entry.
    if (objects.empty()) {
        impl_->elementTypes.insert_or_assign(name, typeName);
    } else {
        impl_->elementTypes.erase(name);
    }
    ObjectArray& array = impl_->objectArrays[name];
    // Old elements go first, so the array holds exactly the new ones.
    array.Clear();
    array.elements.reserve(objects.size());
    bool failed = false;
    // Each object is serialized even after a failure, and failed elements stay in the array; one
    // failure makes the result E_FAIL.
    for (const void* object : objects) {
        Parameters* element = impl_->NewParameters(typeName);
        array.elements.push_back(element);
        if (impl_->types->Serialize(object, typeName, *element) < 0) failed = true;
    }
    if (!failed) return S_OK;
    impl_->PublishError("Parameters::WriteObjectArray() serialization fail, property <" + name +
                        "> type <" + typeName + ">");
    return E_FAIL;
}

long Parameters::ReadObject(const ZelUnicodeString& name, const ZelUnicodeString& typeName,
                            void*& object) const {
    // Cleared first so that every failure path leaves `object` null.
    object = nullptr;
    const Parameters* stored = FindObjectInChain(*impl_, name);
    if (stored == nullptr) {
        impl_->PublishError("Parameters::ReadObject() unknown property <" + name + ">");
        return E_FAIL;
    }
    if (stored->GetObjectType() != typeName) {
        impl_->PublishError("Parameters::ReadObject() property <" + name + "> invalid type <" +
                            typeName + "> expected type <" + stored->GetObjectType() + ">");
        return E_FAIL;
    }
    // The registry returns a new object of `typeName`, or null on failure.
    object = impl_->types->Unserialize(*stored, typeName);
    if (object != nullptr) return S_OK;
    impl_->PublishError("Unserialize Error in Parameters::ReadObject() property <" + name +
                        "> type <" + typeName + ">");
    return E_FAIL;
}

}  // namespace Tarn
