// The loopback page's answers: the host guard, the callback's checks and the two small pages.
#include "internal/auth/auth.h"

namespace quiv::auth {

namespace {

// Answers one request to the loopback page and reports what the browser brought back.
// HandleCallback checks host, path, method and state in that order, and its refusals share one
// short text, so only the status tells them apart. A request that passes with a usable error or
// code gets an HTML page and sets delivered, which tells the caller to pass the result on. Nothing
// is kept between calls, so a repeated callback is reported again and the caller must hold the
// one-result rule.
constexpr const char* kNotHere = "not here";

// Both arguments go into the markup unescaped, so pass fixed text only, never anything taken from
// the request.
std::string Page(std::string_view heading, std::string_view line) {
  std::string out =
      "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Quivlets</title><style>html,body{height:100%;margin:0}"
      "body{display:flex;align-items:center;justify-content:center;text-align:center;"
      "background:#16161d;color:#ececf1;font-family:system-ui,-apple-system,\"Segoe UI\",sans-serif}"
      "h1{font-size:1.5rem;font-weight:600}p{color:#b4b4c0}</style></head><body><main><h1>";
  out += heading;
  out += "</h1><p>";
  out += line;
  out += "</p></main></body></html>\n";
  return out;
}

LoopbackResponse Plain(int status) {
  return LoopbackResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, kNotHere};
}

}  // namespace

// The first match wins when a name is repeated; a parameter that is present but empty gives "",
// not nullopt.
std::optional<std::string> LoopbackRequest::Query(std::string_view name) const {
  for (const auto& [k, v] : query)
    if (k == name) return v;
  return std::nullopt;
}

// Goes through the whole text even after a mismatch, so the time taken doesn't show how much of a
// guessed state was right.
bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

CallbackOutcome HandleCallback(const LoopbackRequest& req, const std::string& host,
                               const std::string& state) {
  CallbackOutcome out;
  // A page on another name (localhost, a rebinding domain) is not ours to answer: the browser's
  // same-origin rules hold only for the exact origin the sign-in URL named.
  if (req.host != host) {
    out.response = Plain(421);
    return out;
  }
  // Returns a copy of out, so delivered, code and error must be set before it is called.
  auto finish = [&](LoopbackResponse r) {
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Referrer-Policy", "no-referrer");
    out.response = std::move(r);
    return out;
  };
  if (req.path != "/cb") return finish(Plain(404));
  if (req.method != "GET") return finish(Plain(405));
  std::optional<std::string> got = req.Query("state");
  if (!got || !SameText(*got, state)) return finish(Plain(400));
  LoopbackResponse page{200, {{"Content-Type", "text/html; charset=utf-8"}}, ""};
  // Looked at before the code, so a request that carries both counts as a failed sign-in. An empty
  // error is passed over.
  if (auto err = req.Query("error"); err && !err->empty()) {
    page.body = Page("Sign-in wasn't finished", "You can close this tab and try again from Quivlets.");
    out.delivered = true;
    out.error = apivell::SignInError{"sign_in_failed", "sign-in was not completed in the browser", false, {}};
    return finish(std::move(page));
  }
  // A code of 4096 bytes is taken; one of 4097 gets 400 with delivered unset, and the flow goes on
  // waiting.
  if (auto code = req.Query("code"); code && !code->empty() && code->size() <= 4096) {
    page.body = Page("Go back to Quivlets to finish",
                     "You can close this tab. Quivlets will tell you when you're in.");
    out.delivered = true;
    out.code = *code;
    return finish(std::move(page));
  }
  return finish(Plain(400));
}

}  // namespace quiv::auth
