/*
 * Keeps one process-wide set of declaration hooks in a function-local static, filled by
 * InstallDeclarationHooks and read through GetDeclarationHooks. CheckConsistency reaches the bag's
 * registry through ParametersInternal and passes the check to the installed hook with the
 * registry's declarative context.
 */
#include "parameters/DeclarationHooks.h"

#include "Tarn/TypesImpl.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace {

// Written once while the library loads, before any registry exists; read-only afterwards.
DeclarationHooks& Hooks() {
    // A function-local static is built on first use, so the hooks exist whenever the first install
    // or read happens.
    static DeclarationHooks hooks;
    return hooks;
}

}  // namespace

// The whole struct is copied in, replacing all three function pointers together.
void InstallDeclarationHooks(const DeclarationHooks& hooks) { Hooks() = hooks; }

const DeclarationHooks& GetDeclarationHooks() { return Hooks(); }

long CheckConsistency(Parameters& parameters, const ZelUnicodeString& typeName,
                      const ZelUnicodeString& caller) {
    // The bag's registry supplies both the declarative context and the channel for the error text.
    const TypesImpl& types = *ParametersInternal::Impl(parameters).types;
    DeclarativeContext* context = types.GetDeclarativeContext();
    const DeclarationHooks& hooks = GetDeclarationHooks();
    // A missing context and a missing hook fail the same way: the error is published with the
    // caller's name appended and E_FAIL is returned.
    if (context == nullptr || hooks.checkConsistency == nullptr) {
        types.PublishError("Cannot check Parameters consistency, no Tarn::DeclarativeContext - " +
                           caller);
        return E_FAIL;
    }
    return hooks.checkConsistency(*context, parameters, typeName, caller);
}

}  // namespace Tarn
