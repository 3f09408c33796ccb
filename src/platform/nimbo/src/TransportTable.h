// TransportTable: the transports the kernel is built with, by the scheme of the URLs they serve.
//
// The table itself is defined in transports/TransportTable.cpp, the one place that names every
// transport: adding one is a folder under transports/ and a line there. A context given a URL
// ("nats://host:4222", "tls://user:secret@host:4222,tls://other:4222") makes its transport with
// the factory of the URL's scheme (the first URL's, case aside); a URL without a scheme
// ("host:4222") goes to the table's first entry.
#ifndef NIMBO_SRC_TRANSPORTTABLE_H_
#define NIMBO_SRC_TRANSPORTTABLE_H_

#include <cstddef>

#include "Transport.h"

namespace Nimbo {

struct TransportEntry {
    const char* scheme;  // lower case, without "://"
    const char* kind;    // what the context says it runs on (ProcessInfo::kernel): "nats"
    TransportFactory make;
};

extern const TransportEntry kTransportTable[];
extern const std::size_t kTransportTableSize;

}  // namespace Nimbo

#endif  // NIMBO_SRC_TRANSPORTTABLE_H_
