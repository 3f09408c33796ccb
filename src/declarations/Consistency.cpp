// The consistency check of a bag against a declared object type, installed into the registry.
#include "Tarn/TypesImpl.h"
#include "parameters/DeclarationHooks.h"
#include "parameters/ParametersImpl.h"

namespace Tarn {
namespace {

long CheckAgainstDeclarations(DeclarativeContext&, Parameters& parameters,
                              const ZelUnicodeString& typeName, const ZelUnicodeString& caller) {
    ParametersInternal::Impl(parameters)
        .PublishError("Cannot check Parameters consistency, no declarative type for type: " +
                      typeName + " - " + caller);
    return E_FAIL;
}

const bool installed = [] {
    DeclarationHooks hooks;
    hooks.checkConsistency = &CheckAgainstDeclarations;
    InstallDeclarationHooks(hooks);
    return true;
}();

}  // namespace
}  // namespace Tarn
