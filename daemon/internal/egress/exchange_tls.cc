// Exchanges over TLS.
#include "internal/egress/exchange.h"

namespace quiv::egress {

// Hands the exchange c.tls, which must already be set; RoundTrip calls this only when it is
// non-null.
base::Result<Response> ExchangeTls(const base::Context& ctx, Conn& c, const Url& url, const Request& req,
                                   const Options& o, TimePoint overall, bool& stale, bool& keep) {
  return detail::Exchange(ctx, c, *c.tls, url, req, o, overall, stale, keep);
}

}  // namespace quiv::egress
