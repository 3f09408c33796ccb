#include "Nimbo/JOStream.h"

#include <nlohmann/json.hpp>

#include "JIStreamImpl.h"

namespace JSON {

JOStream::JOStream(const JIStream& source) : source_(source) {}

ZelUnicodeString JOStream::Stringify() const {
    const auto& impl = JIStreamInternal::Impl(source_);
    if (!impl) return "{}";
    try {
        // Parsed strings are valid UTF-8, so `replace` never fires; it keeps dump from throwing.
        return impl->Node().dump(-1, ' ', /*ensure_ascii=*/false,
                                 nlohmann::json::error_handler_t::replace);
    } catch (...) {  // only allocation can fail here
        return "{}";
    }
}

}  // namespace JSON
