// TarnTestFull: all three entry points; serves the command "echo" v1 and the object type Point.
#include "TestModuleSupport.h"

Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString& commandName,
                                      std::int32_t version) {
    return TestModule::Create(commandName, version);
}

void deleteCommand(Tarn::CommandInterface* command) {
    ++TestModule::Count().deleted;
    delete command;
}

long declareTypes(Tarn::Types& types, const ZelUnicodeString& typeName) {
    if (typeName != "Point") return E_FAIL;
    ++TestModule::Count().declared;
    return types.GetImpl().DeclareType("Point", &TestModule::SerializePoint,
                                       &TestModule::UnserializePoint);
}
