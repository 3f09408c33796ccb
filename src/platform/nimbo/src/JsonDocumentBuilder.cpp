/*
 * Builds the document from SAX events with a stack of pointers to open containers. Open makes the
 * root or adds a new container to the innermost one, Put adds a scalar, Close pops, and key stores
 * the name that the next Put or Open uses. Refuse keeps only the first reason, so a parser error
 * that follows a refusal does not hide the builder's own reason.
 */
#include "JsonDocumentBuilder.h"

#include <utility>

namespace JSON {

bool JsonDocumentBuilder::key(json::string_t& name) {
    // Duplicate names are refused, not overwritten: {"a":1,"a":2} stops at the second key.
    if (open_.back()->contains(name)) return Refuse("duplicate member <" + name + ">");
    key_ = std::move(name);
    return true;
}

bool JsonDocumentBuilder::parse_error(std::size_t, const std::string&,
                                      const nlohmann::detail::exception& error) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, column 2: ..."; the
    // bracketed id means nothing to whoever wrote the file.
    std::string text = error.what();
    if (!text.empty() && text[0] == '[') {
        std::size_t end = text.find("] ");
        if (end != std::string::npos) text.erase(0, end + 2);
    }
    return Refuse(std::move(text));
}

bool JsonDocumentBuilder::Put(json&& value) {
    // A scalar with nothing open is a top-level value that is not an object, such as the text 42.
    if (open_.empty()) return Refuse("the document is not a JSON object");
    json& container = *open_.back();
    if (container.is_array()) {
        container.get_ref<json::array_t&>().push_back(std::move(value));
    } else {
        container.get_ref<json::object_t&>().emplace(std::move(key_), std::move(value));
    }
    return true;
}

bool JsonDocumentBuilder::Open(json::value_t kind) {
    if (open_.empty()) {
        if (kind != json::value_t::object) return Refuse("the document is not a JSON object");
        root_ = json(kind);
        open_.push_back(&root_);
        return true;
    }
    // The root counts as depth 1. With maxDepth_ 3, the root and two nested containers are built,
    // and the fourth level is refused while open_ holds 3.
    if (open_.size() >= maxDepth_)
        return Refuse("nesting deeper than " + std::to_string(maxDepth_));
    json& container = *open_.back();
    // Pointers to open containers stay valid: a container only grows while it is innermost, and
    // object members (std::map nodes) never move.
    json* child;
    if (container.is_array()) {
        auto& array = container.get_ref<json::array_t&>();
        array.emplace_back(kind);
        child = &array.back();
    } else {
        auto& object = container.get_ref<json::object_t&>();
        child = &object.emplace(std::move(key_), json(kind)).first->second;
    }
    open_.push_back(child);
    return true;
}

bool JsonDocumentBuilder::Close() {
    open_.pop_back();
    return true;
}

bool JsonDocumentBuilder::Refuse(std::string reason) {
    if (error_.empty()) error_ = std::move(reason);
    return false;
}

}  // namespace JSON
