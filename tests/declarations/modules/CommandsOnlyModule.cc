// TarnTestCommandsOnly: createCommand and deleteCommand; serves the command "echo" v1.
#include "TestModuleSupport.h"

Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString& commandName,
                                      std::int32_t version) {
    return TestModule::Create(commandName, version);
}

void deleteCommand(Tarn::CommandInterface* command) {
    ++TestModule::Count().deleted;
    delete command;
}
