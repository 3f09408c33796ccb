// The declarations layer's side of DeclarationHooks (parameters/DeclarationHooks.h): installed
// while the library loads, so that every Types builds its DeclarativeContext through them, and
// consistency checks reach the context through them.
#include "parameters/DeclarationHooks.h"

#include "Tarn/Types.h"
#include "declarations/DeclarativeContext.h"

namespace Tarn {
namespace {

DeclarativeContext* CreateContext(Types& types) { return new DeclarativeContext(types); }

void DestroyContext(DeclarativeContext* context) { delete context; }

long CheckAgainstDeclarations(DeclarativeContext& context, Parameters& parameters,
                              const ZelUnicodeString& typeName, const ZelUnicodeString& caller) {
    return context.CheckConsistency(parameters, typeName, caller);
}

const bool installed = [] {
    DeclarationHooks hooks;
    hooks.create = &CreateContext;
    hooks.destroy = &DestroyContext;
    hooks.checkConsistency = &CheckAgainstDeclarations;
    InstallDeclarationHooks(hooks);
    return true;
}();

}  // namespace
}  // namespace Tarn
