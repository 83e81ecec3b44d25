/*
 * Carries the media service's REST calls and its blob transfers, turning HTTP outcomes into the
 * kErr* sentinels callers test for. The sign, upload-url and policy requests share Call, which
 * sends a bearer token, retries once after a 401 and gives up if the session changes. GiphyFull
 * repeats that scheme for a size-capped binary answer. Get and Put go straight to the URL they are
 * given, without an Authorization header; Get streams into an Intake. Transport errors pass
 * through Scrub, so no address reaches the error text.
 */
#include "internal/media/http.h"

#include <cstring>

#include <nlohmann/json.hpp>

namespace quiv::media {
namespace {

constexpr size_t kRestCap = 1 << 20;
constexpr size_t kPutDrain = 64 << 10;

using Json = nlohmann::json;

// "media: unreachable: <failure>" that still tests as the unreachable error (and as a cancellation
// when it was one).
base::Error Unreachable(const base::Error& cause) {
  // Building a new error from the scrubbed text drops the cause's identity, so the two context
  // sentinels are marked again by hand below. Any other sentinel the cause matched is lost here.
  base::Error e = base::Error(Scrub(cause)).Wrap(kErrUnreachable.Text()).Mark(kErrUnreachable);
  if (cause.Is(base::kErrCanceled)) e = e.Mark(base::kErrCanceled);
  if (cause.Is(base::kErrDeadlineExceeded)) e = e.Mark(base::kErrDeadlineExceeded);
  return e;
}

// Status 503 with kErrUnreachable reads "media: unreachable: status 503" and still tests as that
// sentinel.
base::Error WithStatus(const base::Error& sentinel, int status) {
  return base::Error(fmt::format("status {}", status)).Wrap(sentinel.Text()).Mark(sentinel);
}

Auth::Snap SnapOf(Auth& auth) {
  if (auto s = auth.Snapshot()) return *s;
  // Without a snapshot the session stays default-constructed, so two fallbacks compare as the same
  // session and only the ok flag can end a call.
  auto [token, ok] = auth.Token();
  return Auth::Snap{std::move(token), {}, ok};
}

// Request paths begin with a slash, so "host//" must become "host" to avoid a doubled one.
std::string TrimSlashes(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Copies an answer body into a zeroing buffer and zeroes the string it came in.
keys::SecureBytes TakeBody(egress::Response& r) {
  keys::SecureBytes out = keys::SecureBytes::Bulk(r.body.size());
  // The guard keeps memcpy away from an empty buffer, whose data pointer may be null.
  if (!r.body.empty()) std::memcpy(out.data(), r.body.data(), r.body.size());
  // Wiping has to come before clear(), which sets the length to zero but leaves the old bytes in
  // the string's storage.
  keys::Wipe(r.body);
  r.body.clear();
  return out;
}

Doer DefaultDoer(std::chrono::milliseconds timeout, egress::RedirectRule rule) {
  egress::Options o;
  o.timeout = timeout;
  o.redirects = rule;
  o.max_body = 64u << 20;
  return DoerOf(std::make_shared<egress::HttpClient>(o));
}

// A missing member, a non-string and an empty string all come back as empty, so callers need one
// check to refuse them.
std::string StringMember(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// A JSON reply, unwrapped from {"data": {...}} when it comes so.
base::Result<Json> DecodeReply(const std::string& body) {
  // A blank body counts as an empty object: Policy then reads false, while Sign and UploadURL
  // refuse because their members are absent.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  // With exceptions turned off, a syntax error gives a discarded value instead of throwing.
  Json j = Json::parse(body, nullptr, false);
  if (j.is_discarded()) return base::Fail("media: the reply is not JSON");
  if (j.is_object()) {
    auto it = j.find("data");
    // An empty "data" object is not unwrapped, so members beside it can still be found. Once a
    // filled one is unwrapped, its siblings are dropped.
    if (it != j.end() && it->is_object() && !it->empty()) return *it;
  }
  return j;
}

bool DeclaredOver(const egress::Response& r, int64_t cap) {
  auto len = r.Header("content-length");
  // An absent or non-numeric length proves nothing, so the answer is false and the caller's check
  // of the bytes received decides.
  if (!len || len->empty() || len->find_first_not_of("0123456789") != std::string::npos) return false;
  // Eighteen digits always fit in a long long, so the size test comes first and keeps stoll from
  // throwing on longer input.
  return len->size() > 18 || std::stoll(*len) > cap;
}

}  // namespace

Doer DoerOf(std::shared_ptr<egress::HttpClient> client) {
  // The lambda holds its own shared_ptr, so the client lives as long as any copy of the Doer.
  return [client](const base::Context& ctx, const egress::Request& req) { return client->Do(ctx, req); };
}

bool IsGifID(std::string_view id) {
  // Forty characters pass and forty-one fail.
  if (id.empty() || id.size() > 40) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string Scrub(const base::Error& err) {
  const std::string& t = err.Text();
  std::string out;
  size_t i = 0;
  while (i < t.size()) {
    const size_t scheme = t.find("://", i);
    if (scheme == std::string::npos) {
      out.append(t, i, std::string::npos);
      break;
    }
    // Walks back to the start of the word, but not past i, so text already copied is never emitted
    // twice.
    size_t start = scheme;
    while (start > i && !std::isspace(uint8_t(t[start - 1])) && t[start - 1] != '"') --start;
    size_t end = scheme + 3;
    while (end < t.size() && !std::isspace(uint8_t(t[end])) && t[end] != '"') ++end;
    out.append(t, i, start - i);
    out += "[address]";
    // Resumes at the delimiter itself, which is then copied with the text that follows it.
    i = end;
  }
  return out;
}

HTTP::HTTP(HttpConfig cfg) : cfg_(std::move(cfg)) {
  cfg_.base = TrimSlashes(cfg_.base);
  // Defaults fill only the clients the config left empty.
  if (!cfg_.client) cfg_.client = DefaultDoer(std::chrono::seconds(30), egress::RedirectRule::kSameHostOnly);
  if (!cfg_.gif) cfg_.gif = DefaultDoer(std::chrono::seconds(30), egress::RedirectRule::kNever);
  if (!cfg_.blob) cfg_.blob = DefaultDoer(std::chrono::seconds(600), egress::RedirectRule::kSameHostOnly);
}

base::Result<std::string> HTTP::Call(const base::Context& ctx, const std::string& method,
                                     const std::string& path, const std::optional<std::string>& body) {
  if (!cfg_.auth) return base::Fail(kErrNotSignedIn);
  std::string first_session;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Auth::Snap snap = SnapOf(*cfg_.auth);
    // The retry must belong to the session that started the call; otherwise one user's request
    // could go out under another's token.
    if (!snap.ok || (attempt == 1 && snap.session != first_session)) return base::Fail(kErrNotSignedIn);
    if (attempt == 0) first_session = snap.session;
    egress::Request req;
    req.method = method;
    req.url = cfg_.base + path;
    req.max_body = kRestCap;
    if (body) {
      req.body = *body;
      req.headers.emplace_back("Content-Type", "application/json");
    }
    req.headers.emplace_back("Authorization", "Bearer " + snap.token);
    auto resp = cfg_.client(ctx, req);
    if (!resp) return base::Fail(Unreachable(resp.error()));
    const Auth::Snap after = SnapOf(*cfg_.auth);
    // Checked before the status is read, so an answer fetched for an ended session is not
    // delivered, and its 401 does not refresh the session that replaced it.
    if (!after.ok || after.session != snap.session) return base::Fail(kErrNotSignedIn);
    const int st = resp->status;
    if (st == 401) {
      // Only the first 401 leads to a refresh; a failed refresh or a second 401 means not signed
      // in.
      if (attempt == 0 && cfg_.auth->Refresh(ctx)) continue;
      return base::Fail(kErrNotSignedIn);
    }
    if (st == 403 || st == 404 || st == 410) return base::Fail(kErrGone);
    if (st == 413) return base::Fail(kErrTooLarge);
    // Rate limiting is grouped with server failures, apart from the outright refusals below.
    if (st == 429 || st >= 500) return base::Fail(WithStatus(kErrUnreachable, st));
    if (st >= 200 && st <= 299) return std::move(resp->body);
    return base::Fail(WithStatus(kErrRefused, st));
  }
  return base::Fail(kErrNotSignedIn);
}

base::Result<bool> HTTP::Policy(const base::Context& ctx) {
  auto body = Call(ctx, "GET", "/api/media/policy", std::nullopt);
  if (!body) return base::Fail(body.error());
  auto j = DecodeReply(*body);
  if (!j) return base::Fail(j.error());
  if (!j->is_object()) return false;
  auto it = j->find("seal_send");
  // Anything but a JSON true gives false: the string "true" does not count. Transport and parse
  // failures stay errors, so callers can tell them from a plain no.
  return it != j->end() && it->is_boolean() && it->get<bool>();
}

base::Result<std::string> HTTP::Sign(const base::Context& ctx, const std::string& gs_uri) {
  auto body = Call(ctx, "POST", "/api/media/sign-url", Json{{"gs_uri", gs_uri}}.dump());
  if (!body) return base::Fail(body.error());
  auto j = DecodeReply(*body);
  if (!j) return base::Fail(j.error());
  std::string url = StringMember(*j, "download_url");
  if (url.empty()) return base::Fail(kErrRefused);
  return url;
}

base::Result<UploadTarget> HTTP::UploadURL(const base::Context& ctx, const std::string& kind,
                                           const std::string& file_name, const std::string& content_type) {
  const Json req = {{"file_name", file_name}, {"content_type", content_type}, {"kind", kind}};
  auto body = Call(ctx, "POST", "/api/media/upload-url", req.dump());
  if (!body) return base::Fail(body.error());
  auto j = DecodeReply(*body);
  if (!j) return base::Fail(j.error());
  UploadTarget t{StringMember(*j, "upload_url"), StringMember(*j, "gs_uri")};
  if (t.upload_url.empty() || t.gs_uri.empty()) return base::Fail(kErrRefused);
  return t;
}

base::Result<Blob> HTTP::GiphyFull(const base::Context& ctx, const std::string& id, int64_t cap) {
  if (!IsGifID(id) || cap < 0) return base::Fail(kErrRefused);
  if (!cfg_.auth) return base::Fail(kErrNotSignedIn);
  std::string first_session;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const Auth::Snap snap = SnapOf(*cfg_.auth);
    if (!snap.ok || (attempt == 1 && snap.session != first_session)) return base::Fail(kErrNotSignedIn);
    if (attempt == 0) first_session = snap.session;
    egress::Request req;
    req.url = cfg_.base + "/api/giphy/proxy?id=" + egress::QueryEscape(id) + "&kind=full";
    req.headers.emplace_back("Authorization", "Bearer " + snap.token);
    // One byte of headroom separates a full body from an oversized one: with a cap of 100, a
    // 100-byte body passes and a 101-byte body is seen to be too large.
    req.max_body = static_cast<size_t>(cap) + 1;
    auto resp = cfg_.gif(ctx, req);
    if (!resp) return base::Fail(Unreachable(resp.error()));
    // The answer is judged first; the snapshot then decides whether it may be delivered.
    base::Result<Blob> answer = base::Fail(kErrRefused);
    const int st = resp->status;
    bool unauthorised = false;
    if (st == 401) {
      unauthorised = true;
      answer = base::Fail(kErrNotSignedIn);
    } else if (st == 403 || st == 404 || st == 410) {
      answer = base::Fail(kErrGone);
    } else if (st == 429 || st >= 500) {
      answer = base::Fail(WithStatus(kErrUnreachable, st));
    } else if (st != 200) {
      answer = base::Fail(WithStatus(kErrRefused, st));
    } else if (DeclaredOver(*resp, cap)) {
      answer = base::Fail(kErrTooLarge);
    } else if (resp->body_error) {
      answer = base::Fail(Unreachable(*resp->body_error));
    } else if (resp->truncated || static_cast<int64_t>(resp->body.size()) > cap) {
      answer = base::Fail(kErrTooLarge);
    } else {
      std::string ct = resp->Header("content-type").value_or("");
      answer = Blob{TakeBody(*resp), std::move(ct)};
    }
    // Clears whatever the branches above left in the body, such as an error page or an oversized
    // image, before any return or retry.
    keys::Wipe(resp->body);
    const Auth::Snap after = SnapOf(*cfg_.auth);
    if (!after.ok || after.session != snap.session) return base::Fail(kErrNotSignedIn);
    // Refresh runs only after the session check, and on failure the stored not-signed-in answer is
    // returned.
    if (unauthorised && attempt == 0 && cfg_.auth->Refresh(ctx)) continue;
    return answer;
  }
  return base::Fail(kErrNotSignedIn);
}

namespace {

// Keeps a download's bytes as they came, in a buffer sized for the most it may hold (only the pages
// written take memory).
class KeepIntake final : public Intake {
 public:
  explicit KeepIntake(size_t most) : most_(most) {}
  base::Status Take(std::string_view piece) override {
    if (buf_.empty()) buf_ = keys::SecureBytes::Bulk(most_);
    // used_ never exceeds most_, so the subtraction cannot wrap, whereas adding the sizes could.
    if (piece.size() > most_ - used_) return base::Fail(kErrTooLarge);
    std::memcpy(buf_.data() + used_, piece.data(), piece.size());
    used_ += piece.size();
    return {};
  }
  base::Result<keys::SecureBytes> Finish() override {
    // Cuts the buffer from its full reserve to the bytes received. The buffer is then moved out,
    // so an intake serves one download.
    buf_.Truncate(used_);
    return std::move(buf_);
  }

 private:
  size_t most_;
  size_t used_ = 0;
  keys::SecureBytes buf_;
};

}  // namespace

base::Result<Blob> HTTP::Get(const base::Context& ctx, const std::string& url, int64_t cap, Intake* intake) {
  // Must precede the casts to size_t, where a negative cap would wrap.
  if (cap < 0) return base::Fail(kErrTooLarge);
  KeepIntake keep(static_cast<size_t>(cap) + 1);
  // A caller's intake is borrowed for this call. It may have taken pieces without Finish ever
  // being called, since Finish runs only after a complete 2xx body.
  Intake* in = intake ? intake : &keep;
  std::optional<base::Error> refused;  // the intake's own refusal
  size_t streamed = 0;
  egress::Request req;
  req.url = url;
  req.max_body = static_cast<size_t>(cap) + 1;
  // The lambda refers to locals of this call, so it must not be used after Get returns.
  req.sink = [&](std::string_view piece) {
    streamed += piece.size();
    // More than the cap is judged as too large below; the intake never sees it.
    if (streamed > static_cast<size_t>(cap)) return false;
    if (auto st = in->Take(piece); !st) {
      refused = st.error();
      return false;
    }
    return true;
  };
  auto resp = cfg_.blob(ctx, req);
  if (!resp) return base::Fail(Unreachable(resp.error()));
  const int st = resp->status;
  base::Result<Blob> answer = base::Fail(kErrRefused);
  if (st == 403 || st == 404 || st == 410) {
    answer = base::Fail(kErrGone);
  } else if (st >= 500) {
    answer = base::Fail(WithStatus(kErrUnreachable, st));
  } else if (st >= 200 && st <= 299) {
    // Includes the piece that crossed the cap: with a cap of 10, pieces of 6 and 5 give 11, the
    // second is not passed on, and the result is too large.
    const size_t whole = streamed + resp->body.size();
    // The intake's refusal also stops the transfer, so it is tested first; otherwise a truncation
    // or body error could hide the real reason.
    if (refused) {
      answer = base::Fail(*refused);
    } else if (resp->truncated || whole > static_cast<size_t>(cap)) {
      answer = base::Fail(kErrTooLarge);
    } else if (resp->body_error) {
      answer = base::Fail(Unreachable(*resp->body_error));
    } else {
      // A client that hands the body back whole (not through the sink) still goes through the intake.
      base::Status fed;
      if (!resp->body.empty()) fed = in->Take(resp->body);
      if (!fed) {
        answer = base::Fail(fed.error());
      } else if (auto kept = in->Finish(); !kept) {
        answer = base::Fail(kept.error());
      } else {
        answer = Blob{std::move(*kept), resp->Header("content-type").value_or("")};
      }
    }
  } else {
    answer = base::Fail(WithStatus(kErrRefused, st));
  }
  keys::Wipe(resp->body);
  return answer;
}

base::Status HTTP::Put(const base::Context& ctx, const std::string& url, const std::string& content_type,
                       const egress::BodySource& body) {
  egress::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers.emplace_back("Content-Type", content_type);
  req.source = body;
  // The reply body is never read, so only a small allowance is given for it.
  req.max_body = kPutDrain;
  auto resp = cfg_.blob(ctx, req);
  if (!resp) return base::Fail(Unreachable(resp.error()));
  if (resp->status >= 500) return base::Fail(WithStatus(kErrUnreachable, resp->status));
  if (resp->status >= 200 && resp->status <= 299) return {};
  // Unlike in Get, 403, 404 and 410 are reported here as refusals carrying their status.
  return base::Fail(WithStatus(kErrRefused, resp->status));
}

}  // namespace quiv::media
