/*
 * Decides whether a connection, its opening hello and its later calls are admitted.
 * CheckConnectionCap and CheckPeerUser judge the connection itself, CheckHello its hello line, and
 * CheckCall each method against the client's kind. Nothing is stored or sent here: the caller gets
 * a verdict and acts on it. From CheckCall and CheckConnectionCap an empty optional means go
 * ahead.
 */
#include "internal/rpc/admission.h"

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::rpc {
namespace {

// "2.4.1" gives "2"; text without a dot comes back whole.
std::string_view Major(std::string_view v) { return v.substr(0, v.find('.')); }

// An absent or null key succeeds and leaves out untouched; only a value of another type fails.
bool TakeString(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

std::optional<HelloFields> ParseHello(std::string_view params) {
  if (params.empty()) return HelloFields{};
  // With exceptions turned off, bad JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(params, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  HelloFields f;
  if (j.is_null()) return f;
  if (!j.is_object()) return std::nullopt;
  if (!TakeString(j, "token", f.token) || !TakeString(j, "contract", f.contract)) return std::nullopt;
  auto c = j.find("client");
  if (c != j.end() && !c->is_null()) {
    if (!c->is_object()) return std::nullopt;
    if (!TakeString(*c, "kind", f.kind) || !TakeString(*c, "name", f.name) ||
        !TakeString(*c, "version", f.version) || !TakeString(*c, "platform", f.platform))
      return std::nullopt;
  }
  return f;
}

}  // namespace

// The token is checked before version and kind, so a client without it is never told the daemon's
// contract version. The fields are filled only on success.
HelloVerdict CheckHello(std::string_view line, std::string_view token, std::string_view contract_version,
                        const Catalogue& catalogue) {
  HelloVerdict v;
  nodeapi::ScannedRequest sr = nodeapi::ScanRequest(line);
  if (sr.fault == nodeapi::RequestFault::kParse) {
    v.refusal = MakeFail("unauthorized", "hello first");
    return v;
  }
  v.id = std::string(sr.ReplyID());
  if (sr.request.method != "hello") {
    v.refusal = MakeFail("unauthorized", "hello first");
    return v;
  }
  auto hello = ParseHello(sr.request.params);
  if (!hello || hello->token.empty()) {
    v.refusal = MakeFail("unauthorized", "bad hello");
    return v;
  }
  if (!base::ConstantTimeEqual(hello->token, token)) {
    v.wrong_token = true;
    v.refusal = MakeFail("unauthorized", "token does not match");
    return v;
  }
  // Minor versions may differ: 2.1 accepts 2.9 but refuses 3.0.
  if (Major(hello->contract) != Major(contract_version)) {
    v.refusal =
        MakeFail("version_mismatch", "contract major differs: daemon " + std::string(contract_version));
    return v;
  }
  if (!catalogue.IsKnownKind(hello->kind)) {
    v.refusal = MakeInvalidParams("client.kind");
    return v;
  }
  v.fields = std::move(*hello);
  return v;
}

std::optional<Error> CheckCall(const Catalogue& catalogue, const ClientInfo& client, std::string_view method,
                               const TrustPeer& trust_peer) {
  if (method == "hello") return MakeFail("invalid_state", "already said hello");
  if (!catalogue.KindMay(method, client.kind))
    return MakeFail("unauthorized", "a " + client.kind + " client may not call " + std::string(method));
  // trust_peer is asked only when the method needs a verified peer and the client is not one; an
  // unset trust_peer counts as no.
  if (catalogue.NeedsVerifiedPeer(method) && !client.peer_verified &&
      !(trust_peer && trust_peer(client, method)))
    return MakeFail("peer_not_trusted", "this call is accepted only from the code-signed shell");
  return std::nullopt;
}

PeerUserVerdict CheckPeerUser(const base::Result<uid_t>& peer, uid_t want) {
  PeerUserVerdict v;
  if (!peer) {
    // A failed lookup reports "-1" with the error text and returns before the comparison.
    v.peer_uid = "-1";
    v.err = peer.error().Text();
    return v;
  }
  v.peer_uid = std::to_string(*peer);
  v.admitted = *peer == want;
  return v;
}

std::optional<std::string> CheckConnectionCap(std::size_t open, std::size_t max_connections) {
  // With a cap of 8, seven open connections admit one more and eight refuse it.
  if (open < max_connections) return std::nullopt;
  return "connection refused: " + std::to_string(max_connections) + " connections already open";
}

}  // namespace quiv::rpc
