/*
 * Builds client options from the default socket and token paths plus the caller's kind and name; a
 * path failure is returned.
 */
#include "internal/paths/paths.h"
#include "pkg/nodeclient/client.h"

namespace quiv::nodeclient {

base::Result<Options> DefaultOptions(std::string_view kind, std::string_view name) {
  auto p = paths::Default();
  if (!p) return base::Fail(p.error());
  Options o;
  o.socket_path = p->socket;
  o.token_path = p->token;
  o.kind = kind;
  o.name = name;
  return o;
}

}  // namespace quiv::nodeclient
