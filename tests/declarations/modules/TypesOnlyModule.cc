// TarnTestTypesOnly: declareTypes alone; serves the object type Vector (same layout as Point).
// It links a library that exports createCommand and deleteCommand, which must not be taken for
// its own.
#include "TestModuleSupport.h"

long declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName) {
    if (typeName != "Vector") return E_FAIL;
    ++TestModule::Count().declared;
    return types.GetImpl().DeclareType("Vector", &TestModule::SerializePoint,
                                       &TestModule::UnserializePoint);
}

extern "C" int tarnTestDependencyMarker();
// Keeps the dependency needed, so that it is loaded with this module.
extern "C" __attribute__((visibility("default"))) int tarnTestUsesDependency() {
    return tarnTestDependencyMarker();
}
