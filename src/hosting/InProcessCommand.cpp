/*
 * Deletes the begin, send and end defaults when the command is destroyed.
 */
#include "Tarn/InProcessCommand.h"

#include "Tarn/Parameters.h"

namespace Tarn {

InProcessCommand::InProcessCommand() = default;

InProcessCommand::~InProcessCommand() {
    delete beginDefaults;
    delete sendDefaults;
    delete endDefaults;
}

}  // namespace Tarn
