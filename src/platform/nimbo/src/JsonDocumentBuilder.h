// JSON::JsonDocumentBuilder: turns nlohmann's SAX events into a document, within the limits that
// JIStream promises (depth, an object at the top, unique member names).
//
// nlohmann's parser is iterative, and the builder keeps its own stack of open containers, so the
// depth of the input costs heap, never call stack, and is refused at kMaxDepth + 1 before anything
// deeper is built. Returning false from an event stops the parse at once.
#ifndef NIMBO_JSONDOCUMENTBUILDER_H_
#define NIMBO_JSONDOCUMENTBUILDER_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace JSON {

class JsonDocumentBuilder {
public:
    using json = nlohmann::json;

    explicit JsonDocumentBuilder(std::size_t maxDepth) : maxDepth_(maxDepth) {}

    // The document, valid once the parse succeeded.
    json& Document() { return root_; }
    // Why the parse stopped: the builder's own reason or the parser's message; empty otherwise.
    const std::string& Error() const { return error_; }

    // nlohmann::json_sax interface.
    bool null() { return Put(json(nullptr)); }
    bool boolean(bool value) { return Put(json(value)); }
    bool number_integer(json::number_integer_t value) { return Put(json(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return Put(json(value)); }
    bool number_float(json::number_float_t value, const std::string&) { return Put(json(value)); }
    bool string(json::string_t& value) { return Put(json(std::move(value))); }
    bool binary(json::binary_t&) { return Refuse("binary values are not JSON"); }
    bool start_object(std::size_t) { return Open(json::value_t::object); }
    bool key(json::string_t& name);
    bool end_object() { return Close(); }
    bool start_array(std::size_t) { return Open(json::value_t::array); }
    bool end_array() { return Close(); }
    bool parse_error(std::size_t position, const std::string& lastToken,
                     const nlohmann::detail::exception& error);

private:
    bool Put(json&& value);
    bool Open(json::value_t kind);
    bool Close();
    bool Refuse(std::string reason);

    std::size_t maxDepth_;
    json root_;
    std::vector<json*> open_;  // containers being filled, innermost last
    std::string key_;          // name of the next member of the innermost object
    std::string error_;
};

}  // namespace JSON

#endif  // NIMBO_JSONDOCUMENTBUILDER_H_
