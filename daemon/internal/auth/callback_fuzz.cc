// The loopback page's request handling and the ID token's claims against arbitrary input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/auth/auth.h"
#include "internal/egress/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  // First line: the Host header; the rest: the target.
  auto nl = in.find('\n');
  quiv::auth::LoopbackRequest req;
  req.method = "GET";
  req.host = in.substr(0, nl);
  req.target = nl == std::string::npos ? "" : in.substr(nl + 1);
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  if (q != std::string::npos)
    req.query = quiv::egress::ParseQuery(std::string_view(req.target).substr(q + 1));
  auto out = quiv::auth::HandleCallback(req, "127.0.0.1:40000", "sTaTe0123456789abcdefghijklmnopq");
  if (out.delivered && out.response.status != 200) __builtin_trap();
  if (out.delivered && !out.error && (out.code.empty() || out.code.size() > 4096)) __builtin_trap();
  (void)quiv::auth::IdClaims(in);
  return 0;
}
