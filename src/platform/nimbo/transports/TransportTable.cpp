// The transports the kernel is built with, by URL scheme: the one place that names them (see
// TransportTable.h). A URL without a scheme goes to the first.
#include "TransportTable.h"

#include "nats/NatsTransport.h"

namespace Nimbo {

const TransportEntry kTransportTable[] = {
    {"nats", "nats", &NatsTransport::Make},
    {"tls", "nats", &NatsTransport::Make},
};

const std::size_t kTransportTableSize = sizeof kTransportTable / sizeof kTransportTable[0];

}  // namespace Nimbo
