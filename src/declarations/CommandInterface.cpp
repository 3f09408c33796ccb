/*
 * A default command interface whose call operator fails with E_FAIL for any arguments.
 */
#include "Tarn/CommandInterface.h"

#include "Nimbo/ResultCodes.h"
#include "Tarn/Parameters.h"

namespace Tarn {

CommandInterface::CommandInterface() = default;

CommandInterface::~CommandInterface() = default;

long CommandInterface::operator()(Commands&, Parameters&, Channel&) { return E_FAIL; }

}  // namespace Tarn
