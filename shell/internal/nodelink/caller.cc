/*
 * Builds the text and error for a daemon refusal, and puts typed calls' params in key order.
 */
#include "internal/nodelink/caller.h"

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quiv::nodelink {

std::string CallError::Text() const {
  return fmt::format("nodelink: daemon refused (code {}, reason {})", code, base::Quote(reason));
}

std::string ParamsText(const std::string& encoded) {
  if (encoded == "{}") return encoded;
  // Parsing into nlohmann's sorted object orders the keys: {"b":1,"a":2} becomes {"a":2,"b":1}.
  // Unparsable text passes through unchanged.
  auto j = nlohmann::json::parse(encoded, nullptr, false);
  return j.is_discarded() ? encoded : j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Error CallError::ToError() const { return base::Error::WithPayload(Text(), *this); }

}  // namespace quiv::nodelink
