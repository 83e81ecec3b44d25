// Validation of lines, params and results against the embedded JSON Schema of the contract. Only the
// daemon uses it, and only where its server is configured to validate (the shipped daemon is not).
// The validator is our own and covers the keywords the generator emits; patterns run on RE2, so no
// value, however long, makes a check slow.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::nodeapi {

// The schema document, compact JSON ("$id" urn:quivlets-node:contract:<version>, draft 2020-12).
std::string_view SchemaText();

// Checks one whole frame against the schema's root and says what it is: "request" (method and id),
// "notification" (method without id), "result", "error", or "" when it has none of these.
// Errors: "not JSON: ...", "frame is not a JSON object", "frame: ...".
base::Result<std::string> ValidateLine(std::string_view line);

// Checks params against "<method>.params". Errors: "no params schema for method \"m\": ...",
// "params are not JSON: ...", "m.params: ...".
base::Status ValidateParams(std::string_view method, std::string_view params);

// Checks a result against "<method>.result", with the same errors for results.
base::Status ValidateResult(std::string_view method, std::string_view result);

// Compiles the whole document: every "$ref" resolves inside it and every pattern compiles.
base::Status SchemaSelfCheck();

}  // namespace quiv::nodeapi
