// TarnTestCreateOnly: createCommand alone; its instances can only be released through their
// virtual destructor.
#include "TestModuleSupport.h"

Tarn::CommandInterface* createCommand(Tarn::Node&, const ZelUnicodeString& commandName,
                                      std::int32_t version) {
    return TestModule::Create(commandName, version);
}
