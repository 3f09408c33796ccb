// The plain JSON values behind Tarn::ToPlainJson (include/Tarn/PlainJson.h), for the library's
// own renderings that embed them in documents of their own (the declarations' resolved blocks).
#ifndef TARN_SRC_PARAMETERS_PLAINJSON_H_
#define TARN_SRC_PARAMETERS_PLAINJSON_H_

#include <nlohmann/json.hpp>

#include "ZelUnicodeString.h"
#include "parameters/ValueKind.h"

namespace Tarn {

class ParametersImpl;

// Bags nested deeper than this below the rendered one render as null.
constexpr int kPlainJsonMaxDepth = 64;

// The bag as a plain JSON object, as ToPlainJson renders it.
nlohmann::json PlainJsonOf(const ParametersImpl& bag);
// The bag as it renders `depth` levels below the rendered one: PlainJsonOf(bag, 1) is what an
// element of an object array of the rendered bag becomes.
nlohmann::json PlainJsonOf(const ParametersImpl& bag, int depth);
// The bag as PlainJsonOf renders it, but for the object array `name`, which holds no element.
nlohmann::json PlainJsonWithoutElements(const ParametersImpl& bag, const ZelUnicodeString& name);

// The plain JSON value of the own property `name` held in the table of `kind`, rendered as it is
// inside PlainJsonOf(bag); false, leaving `value` as it was, when that table does not hold it.
bool PlainJsonOfProperty(const ParametersImpl& bag, const ZelUnicodeString& name, ValueKind kind,
                         nlohmann::json& value);

// The text of `value` as ToPlainJson gives it: compact, bad UTF-8 replaced.
template <typename Json>
std::string DumpPlainJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace Tarn

#endif  // TARN_SRC_PARAMETERS_PLAINJSON_H_
