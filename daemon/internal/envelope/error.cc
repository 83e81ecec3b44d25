#include "internal/envelope/error.h"

namespace quiv::envelope {

std::string Error::Text() const {
  std::string t = "envelope: refused (" + code + ")";
  if (!msg.empty()) t += ": " + msg;
  return t;
}

base::Error Error::ToError() const { return base::Error::WithPayload(Text(), *this); }

bool Error::Is(const base::Error& err) const { return IsCode(err, code); }

base::Error Refusal(Code code, std::string_view msg) {
  return Error{std::string(code), std::string(msg)}.ToError();
}

std::string CodeOf(const base::Error& err) {
  // Wrapping copies the payload along, so the innermost refusal is still the one found here.
  if (const Error* e = err.As<Error>()) return e->code;
  return {};
}

}  // namespace quiv::envelope
