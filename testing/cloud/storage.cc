/*
 * Keeps blobs in memory and serves them over HTTP, either through signatures bound to one method
 * and one address or through plain links. An upload begins at the upload-url route, which signs a
 * PUT for a new gs address; the PUT route checks that grant and stores the body, and sign-url
 * later signs a GET for the same address. The route handlers share one Storage by shared_ptr, so
 * what one stores the others see. Its mutex guards every map and setting, and lookups return
 * copies, so handlers build answers without holding the lock.
 */
#include "testing/cloud/storage.h"

#include <memory>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/egress/url.h"
#include "testing/cloud/routes.h"
#include "testing/cloud/testcloud.h"

namespace quiv::testcloud {
namespace {

using json = nlohmann::json;

PerCloud<Storage>& Registry() {
  static PerCloud<Storage> r;
  return r;
}

std::shared_ptr<Storage> StoreFor(const Cloud& cloud) { return Registry().Of(cloud); }

// The signed-in user behind the bearer token, or the refusal.
std::optional<HttpResponse> Authorize(State& state, const HttpRequest& req) {
  const std::string token = req.Bearer();
  return state.With([&](Data& d) -> std::optional<HttpResponse> {
    auto it = d.sessions.find(token);
    // The empty test comes on top of the lookup, so a request without a bearer token is refused
    // even if a session were filed under "".
    if (token.empty() || it == d.sessions.end()) return Err(401, "unauthorized");
    // An expired session answers 403 where an unknown token gets 401, so a client can tell the two
    // apart.
    if (it->second.expired) return Err(403, "session_expired");
    return std::nullopt;
  });
}

std::string Host(const HttpRequest& req) {
  std::string h = req.Header("host").value_or("");
  const auto colon = h.rfind(':');
  // Drops the port: "storage.test:8443" becomes "storage.test". A bracketed IPv6 host is left
  // whole, since its last colon may belong to the address.
  if (colon != std::string::npos && h.find(']') == std::string::npos) h.resize(colon);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return h;
}

// The gs address an unsigned link names: path-style, virtual-hosted or download-host.
std::optional<std::string> LinkObject(const HttpRequest& req) {
  auto path = egress::PathUnescape(req.path);
  // A bare "/" names no object, and a path that can't be unescaped is refused too.
  if (!path || path->size() < 2) return std::nullopt;
  const std::string host = Host(req);
  const std::string vh = std::string(".") + Storage::kHost;
  if (host.size() > vh.size() && host.compare(host.size() - vh.size(), vh.size(), vh) == 0) {
    return "gs://" + host.substr(0, host.size() - vh.size()) + *path;
  }
  const std::string dl = std::string("/v0/b/");
  if (host == Storage::kDownloadHost && path->rfind(dl, 0) == 0) {
    const std::string rest = path->substr(dl.size());
    const auto o = rest.find("/o/");
    if (o == std::string::npos) return std::nullopt;
    return "gs://" + rest.substr(0, o) + "/" + rest.substr(o + 3);
  }
  return "gs:/" + *path;
}

}  // namespace

void Storage::SetBase(std::string base) {
  std::lock_guard lock(mu_);
  base_ = std::move(base);
}
std::string Storage::Base() {
  std::lock_guard lock(mu_);
  return base_;
}
// An object already at the address is replaced, content type included.
void Storage::Put(const std::string& gs, StoredObject object) {
  std::lock_guard lock(mu_);
  objects_[gs] = std::move(object);
}
std::optional<StoredObject> Storage::Get(const std::string& gs) {
  std::lock_guard lock(mu_);
  auto it = objects_.find(gs);
  if (it == objects_.end()) return std::nullopt;
  return it->second;
}
std::map<std::string, StoredObject> Storage::Objects() {
  std::lock_guard lock(mu_);
  return objects_;
}
std::string Storage::Sign(const std::string& gs, const std::string& method) {
  std::lock_guard lock(mu_);
  const std::string sig = base::RandomHex(16);
  grants_[sig] = Grant{gs, method};
  return base_ + "/" + gs.substr(5) + "?X-Goog-Signature=" + sig;
}
// Grants and GIFs stay, so a GET URL signed earlier still passes its signature check and then gets
// 404.
void Storage::Clear() {
  std::lock_guard lock(mu_);
  objects_.clear();
}
// Grants carry no time of their own; dropping them here is what ends them. The objects stay.
void Storage::Expire() {
  std::lock_guard lock(mu_);
  grants_.clear();
}
// Only the policy route reports this flag; the PUT route stores a body the same way whatever it
// says.
void Storage::SetSealSend(bool seal) {
  std::lock_guard lock(mu_);
  seal_send_ = seal;
}
bool Storage::SealSend() {
  std::lock_guard lock(mu_);
  return seal_send_;
}
void Storage::AddGif(const std::string& id, StoredObject object) {
  std::lock_guard lock(mu_);
  gifs_[id] = std::move(object);
}
std::optional<StoredObject> Storage::Gif(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = gifs_.find(id);
  if (it == gifs_.end()) return std::nullopt;
  return it->second;
}
// The grant isn't used up, so one URL serves repeated requests until Expire.
std::optional<std::string> Storage::Signed(const std::string& path, const std::string& sig,
                                           const std::string& method) {
  std::lock_guard lock(mu_);
  auto it = grants_.find(sig);
  if (it == grants_.end() || it->second.method != method) return std::nullopt;
  auto un = egress::PathUnescape(path);
  if (!un || "gs:/" + *un != it->second.gs) return std::nullopt;
  return it->second.gs;
}

std::string SealMediaObject(std::string_view plain, std::string_view key) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure. An empty return can't be mistaken for a sealed object: even empty input yields 24
  // header bytes plus a 17-byte final piece.
  if (sodium_init() < 0 || key.size() != crypto_secretstream_xchacha20poly1305_KEYBYTES) return {};
  constexpr size_t kPiece = 65536;
  crypto_secretstream_xchacha20poly1305_state st;
  std::string out(crypto_secretstream_xchacha20poly1305_HEADERBYTES, '\0');
  crypto_secretstream_xchacha20poly1305_init_push(&st, reinterpret_cast<unsigned char*>(out.data()),
                                                  reinterpret_cast<const unsigned char*>(key.data()));
  size_t off = 0;
  // Runs at least once, so empty input still gets its final piece. 70000 bytes make pieces of
  // 65536 and 4464, each growing by 17, for 24 + 65553 + 4481 = 70058 bytes. Exactly 65536 bytes
  // are one final piece, with no empty one after it.
  do {
    const size_t n = std::min(kPiece, plain.size() - off);
    const bool last = off + n == plain.size();
    const size_t at = out.size();
    // Growing the string may move its buffer, so the write position is kept as an offset and
    // turned into a pointer only afterwards.
    out.resize(at + n + crypto_secretstream_xchacha20poly1305_ABYTES);
    crypto_secretstream_xchacha20poly1305_push(
        &st, reinterpret_cast<unsigned char*>(out.data() + at), nullptr,
        reinterpret_cast<const unsigned char*>(plain.data() + off), n, nullptr, 0,
        last ? crypto_secretstream_xchacha20poly1305_TAG_FINAL
             : crypto_secretstream_xchacha20poly1305_TAG_MESSAGE);
    off += n;
  } while (off < plain.size());
  // The state holds key material, and this wipe isn't optimized away as a plain memset could be.
  sodium_memzero(&st, sizeof st);
  return out;
}

// The temporary shared_ptr is gone when this returns, so the reference is good only while another
// owner, such as the route handlers, keeps the store.
Storage& StorageOf(Cloud& cloud) { return *StoreFor(cloud); }

void InstallStorageRoutes(Cloud& cloud) {
  auto store = Registry().Fresh(cloud);
  // Needed before any signing: with an empty base, Sign would return a URL without scheme or host.
  store->SetBase(cloud.Url("storage", true));

  cloud.Route("storage", "PUT", "/*", [store](const HttpRequest& req, State&) {
    auto gs = store->Signed(req.path, req.Query("X-Goog-Signature"), "PUT");
    if (!gs) return Err(403, "SignatureDoesNotMatch");
    store->Put(*gs, {req.body, req.Header("content-type").value_or("")});
    return HttpResponse::Text(200, "");
  });
  cloud.Route("storage", "GET", "/*", [store](const HttpRequest& req, State&) {
    std::optional<std::string> gs;
    const std::string sig = req.Query("X-Goog-Signature");
    // A signature that is present must hold; a bad one gets 403 and never falls back to the plain
    // link.
    if (!sig.empty()) {
      gs = store->Signed(req.path, sig, "GET");
      if (!gs) return Err(403, "SignatureDoesNotMatch");
    } else {
      gs = LinkObject(req);  // an older phone's plain link into the account's own bucket
      if (!gs) return Err(404, "NoSuchKey");
    }
    auto obj = store->Get(*gs);
    if (!obj) return Err(404, "NoSuchKey");
    HttpResponse r;
    r.body = obj->bytes;
    r.headers = {
        {"Content-Type", obj->content_type.empty() ? "application/octet-stream" : obj->content_type}};
    return r;
  });

  cloud.Route("api", "GET", "/api/media/policy", [store](const HttpRequest& req, State& state) {
    if (auto refused = Authorize(state, req)) return *refused;
    return HttpResponse::Json(200, {{"data", {{"seal_send", store->SealSend()}}}});
  });
  cloud.Route("api", "POST", "/api/media/sign-url", [store](const HttpRequest& req, State& state) {
    if (auto refused = Authorize(state, req)) return *refused;
    const json body = req.Json();
    // A body that isn't a JSON object turns into an empty address and so ends as bad_gs_uri.
    const std::string gs = body.is_object() ? body.value("gs_uri", "") : "";
    if (gs.rfind("gs://", 0) != 0) return Err(400, "bad_gs_uri");
    if (!store->Get(gs)) return Err(404, "not_found");
    return HttpResponse::Json(200, {{"download_url", store->Sign(gs, "GET")}});
  });
  cloud.Route("api", "POST", "/api/media/upload-url", [store](const HttpRequest& req, State& state) {
    if (auto refused = Authorize(state, req)) return *refused;
    const json body = req.Json();
    if (!body.is_object()) return Err(400, "bad_request");
    const std::string name = body.value("file_name", "");
    // A slash would let the name add path segments of its own below the kind.
    if (name.empty() || name.find('/') != std::string::npos) return Err(400, "bad_file_name");
    // The random part keeps two uploads of the same file name from overwriting each other.
    const std::string gs = std::string("gs://") + Storage::kBucket + "/media/" + body.value("kind", "x") +
                           "/" + base::RandomHex(4) + "_" + name;
    return HttpResponse::Json(200, {{"data", {{"upload_url", store->Sign(gs, "PUT")}, {"gs_uri", gs}}}});
  });
  cloud.Route("api", "GET", "/api/giphy/proxy", [store](const HttpRequest& req, State& state) {
    if (auto refused = Authorize(state, req)) return *refused;
    auto gif = store->Gif(req.Query("id"));
    if (!gif || req.Query("kind") != "full") return Err(404, "not_found");
    HttpResponse r;
    r.body = gif->bytes;
    r.headers = {{"Content-Type", gif->content_type}};
    return r;
  });
}

void InstallStorageControl(Cloud& cloud) {
  std::shared_ptr<Storage> store = StoreFor(cloud);
  ControlRoute(cloud, "/storage/object", [store](const json& in) {
    const std::string gs = in.value("gs", "");
    auto data = base::Base64StdDecode(in.value("data", ""));
    if (gs.rfind("gs://", 0) != 0 || gs.size() < 8) return ControlBad("an object needs a gs address");
    if (!data) return ControlBad("data is not base64");
    store->Put(gs, {std::move(*data), in.value("content_type", "")});
    return ControlOk();
  });
  cloud.Route("control", "GET", "/storage/objects", [store](const HttpRequest&, State&) {
    json out = json::array();
    // Walks a copy of the map, so hashing large objects doesn't block uploads. The entries come
    // out sorted by address.
    for (const auto& [gs, obj] : store->Objects()) {
      out.push_back({{"gs", gs},
                     {"size", obj.bytes.size()},
                     {"content_type", obj.content_type},
                     {"sha256", base::Sha256Hex(obj.bytes)}});
    }
    return HttpResponse::Json(200, {{"objects", out}});
  });
}

}  // namespace quiv::testcloud
