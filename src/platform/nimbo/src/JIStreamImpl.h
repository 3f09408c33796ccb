// JSON::JIStreamImpl: what a JIStream refers to, kept out of the installed headers so that
// applications never see nlohmann/json.
#ifndef NIMBO_JISTREAMIMPL_H_
#define NIMBO_JISTREAMIMPL_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "Nimbo/JIStream.h"

namespace JSON {

// One object of a parsed document. `node` shares the ownership of the whole document (aliasing
// shared_ptr), so a member object outlives the stream it was read from. Documents are never
// changed after parsing, which is what lets streams share them across threads.
class JIStreamImpl {
public:
    explicit JIStreamImpl(std::shared_ptr<const nlohmann::json> node) : node_(std::move(node)) {}

    const nlohmann::json& Node() const { return *node_; }

    // The impl of `child`, an object inside this one's document.
    std::shared_ptr<const JIStreamImpl> Child(const nlohmann::json& child) const {
        return std::make_shared<const JIStreamImpl>(
            std::shared_ptr<const nlohmann::json>(node_, &child));
    }

private:
    std::shared_ptr<const nlohmann::json> node_;
};

// The kernel's access to what a JIStream refers to.
class JIStreamInternal {
public:
    static const std::shared_ptr<const JIStreamImpl>& Impl(const JIStream& stream) {
        return stream.impl_;
    }
    static void SetImpl(JIStream& stream, std::shared_ptr<const JIStreamImpl> impl) {
        stream.impl_ = std::move(impl);
    }
};

}  // namespace JSON

#endif  // NIMBO_JISTREAMIMPL_H_
