// Who may come in and what they may call: the hello checks, the kind and peer rules of every call,
// the peer-user check and the connection cap. Pure functions of their inputs (the catalogue and the
// trust hook are asked, nothing else), so the rules can be tested as tables without a socket.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/rpc/catalogue.h"
#include "internal/rpc/error.h"
#include "internal/rpc/server.h"

namespace quiv::rpc {

// The hello parameters, as far as the handshake needs them. Members that are absent stay empty;
// members of the wrong type make the hello "bad".
struct HelloFields {
  std::string token, contract, kind, name, version, platform;
};

struct HelloVerdict {
  std::optional<Error> refusal;  // set: answer it with `id` and end the connection
  std::string id;                // the id a reply carries ("" = null)
  HelloFields fields;            // when admitted
  bool wrong_token = false;      // refused for its token (the caller logs it, without the token)
};

// The first line's checks, in order: a JSON request, the method, the params, the token (in constant
// time), the contract's major, the kind.
HelloVerdict CheckHello(std::string_view line, std::string_view token, std::string_view contract_version,
                        const Catalogue& catalogue);

using TrustPeer = std::function<bool(const ClientInfo&, std::string_view method)>;

// The checks of an admitted client's call to a method the catalogue lists, in order: a second hello,
// the kind, the verified peer (unless trust_peer admits it). nullopt: the call may go on.
std::optional<Error> CheckCall(const Catalogue& catalogue, const ClientInfo& client, std::string_view method,
                               const TrustPeer& trust_peer);

// The peer-user check of an accepted connection. Refused: the values the warn line carries.
struct PeerUserVerdict {
  bool admitted = false;
  std::string peer_uid;  // the id read, or "-1"
  std::string err;       // the error's text when the id could not be read
};
PeerUserVerdict CheckPeerUser(const base::Result<uid_t>& peer, uid_t want);

// The connection cap: nullopt when one more connection may open beside `open`, else the log line.
std::optional<std::string> CheckConnectionCap(std::size_t open, std::size_t max_connections);

}  // namespace quiv::rpc
