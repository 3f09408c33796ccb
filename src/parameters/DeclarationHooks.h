// DeclarationHooks: what the registry needs from the declarations layer above it.
//
// The registry builds, checks against and destroys its declarative context, but the context is
// defined one layer up. That layer installs these functions once, while the library loads; until
// then (or in a program linked without it) a registry has no declarative context and every
// consistency check fails with the "no Tarn::DeclarativeContext" text.
#ifndef TARN_SRC_PARAMETERS_DECLARATIONHOOKS_H_
#define TARN_SRC_PARAMETERS_DECLARATIONHOOKS_H_

#include "ZelUnicodeString.h"

namespace Tarn {

class DeclarativeContext;
class Parameters;
class Types;

struct DeclarationHooks {
    // Reads the deployment for `types` and returns the new context, owned by the registry.
    DeclarativeContext* (*create)(Types& types) = nullptr;
    void (*destroy)(DeclarativeContext* context) = nullptr;
    // Checks `parameters` against the declared object type `typeName`; `caller` names the
    // operation in the published texts.
    long (*checkConsistency)(DeclarativeContext& context, Parameters& parameters,
                             const ZelUnicodeString& typeName,
                             const ZelUnicodeString& caller) = nullptr;
};

// Installs the hooks; called once, at load time, by the declarations layer.
void InstallDeclarationHooks(const DeclarationHooks& hooks);
const DeclarationHooks& GetDeclarationHooks();

// Checks `parameters` against the declarations of the object type `typeName` through the
// registry of the bag; `caller` names the operation in the published texts. On success the bag
// may be linked to the type's default values.
long CheckConsistency(Parameters& parameters, const ZelUnicodeString& typeName,
                      const ZelUnicodeString& caller);

}  // namespace Tarn

#endif  // TARN_SRC_PARAMETERS_DECLARATIONHOOKS_H_
