// The six page verbs: each checks, declares its step on the task, and only then acts.
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/egress/url.h"
#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/pagejs.h"
#include "internal/hands/browserhand/session.h"

namespace quiv::browserhand {

namespace {

using nlohmann::json;
using std::chrono::seconds;

// Click tests for this one with Is to report "covered", so ClickNode has to return it as it is,
// not folded into a new text.
const base::Error kErrCovered = base::Error::Sentinel("browserhand: covered");
// Open returns this when the wall rejects the target or the landing page shows no allowed host.
// Click returns it too when the host moved on, but there the `changed` flag, not the error,
// decides the final status.
const base::Error kErrBlocked = base::Error::Sentinel("browserhand: blocked by the wall");

// Runs `f` on the way out of a scope.
struct Defer {
  // Mostly the `done` that StepCtx hands out. Holding it here ends the step's context on the early
  // error returns as well as on success.
  std::function<void()> f;
  ~Defer() {
    if (f) f();
  }
};

// The page host as found within `limit`: empty when the tab shows no allowed page.
std::string HostWithin(Session& s, const base::Context& ctx, std::chrono::milliseconds limit) {
  // The step context ends before this returns, so the caller keeps only the host name and the
  // later run opens a step context of its own.
  auto [c, done] = s.StepCtx(ctx, limit);
  Defer d{done};
  return s.PageHost(c);
}

// Releases the element group on every way out of a run.
struct ReleaseOnExit {
  Session* s;
  // Declared after the Defer in each run, so it is destroyed first: the group is released before
  // the step's context ends.
  ~ReleaseOnExit() { s->Release(); }
};

// The declared intent raises a class, never lowers it.
std::string Raise(std::string kind, const std::string& intent) {
  static const std::set<std::string> kIntents = {"pay", "send", "order", "delete", "submit", "download"};
  // Both tests must hold. An intent outside the set is ignored, and one whose rank is equal to or
  // below the kind found from the page leaves that kind standing, so a caller can't talk a control
  // down to a milder class.
  if (kIntents.count(intent) && Rank(intent) > Rank(kind)) return intent;
  return kind;
}

// A file's size and SHA-256, read in pieces so a large download never sits in memory.
base::Result<std::pair<int64_t, std::string>> HashFile(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the hash
  // is of the file itself and not of something it points to.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    // A signal can interrupt a read before it delivers anything; that is no error, so the same
    // piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is kept before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", path, e));
    }
    // Zero bytes means the end of the file. An empty file gets here at once and yields size 0 with
    // the digest of no input.
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    total += n;
  }
  ::close(fd);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first, then the low half: the byte 0xA7 becomes "a7". SHA-256 gives 32 bytes,
    // hence 64 characters.
    hex.push_back(kHex[out[i] >> 4]);
    hex.push_back(kHex[out[i] & 15]);
  }
  return std::make_pair(total, hex);
}

bool ValidTypedText(const std::string& t) {
  // The encoding is checked before the length, because the limit below counts characters and that
  // count means little on broken UTF-8.
  if (t.empty() || !base::IsValidUtf8(t)) return false;
  // A NUL or a carriage return refuses the whole text instead of being stripped. A line feed
  // passes.
  if (t.find('\0') != std::string::npos || t.find('\r') != std::string::npos) return false;
  return base::RuneCount(t) <= kMaxTyped;
}

}  // namespace

// Reduces a name suggested by the page to one plain file name: the last path part, ASCII letters,
// digits and a few marks, no leading dot or space, at most 80 bytes. "../../etc/passwd" becomes
// "passwd". The result is never empty, so it can be joined to the downloads directory.
std::string SafeFileName(std::string_view suggested) {
  std::string s(suggested);
  // Backslashes count as separators too, so "..\..\win\boot.ini" loses its directories just as a
  // path with forward slashes does.
  std::replace(s.begin(), s.end(), '\\', '/');
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string base;
  if (s.empty()) {
    base = ".";
  } else if (size_t slash = s.rfind('/'); slash == std::string::npos) {
    base = s;
  } else {
    base = s.size() == 1 ? "/" : s.substr(slash + 1);
  }
  std::string out;
  // Walks by character, not by byte, so a two-byte letter such as "ü" turns into one underscore.
  // The step is at least one byte, which keeps the loop moving on input that does not decode.
  for (size_t i = 0; i < base.size();) {
    size_t len = 1;
    int r = base::DecodeRune(base, i, len);
    if (len == 0) len = 1;
    bool keep = len == 1 && ((r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') ||
                             r == '.' || r == '_' || r == ' ' || r == '-');
    out.push_back(keep ? static_cast<char>(r) : '_');
    i += len;
  }
  // Leading dots and spaces go after the replacement, so no hidden file and no ".." can come out.
  // A name made only of them, such as "...", falls back to "download".
  size_t lead = out.find_first_not_of(". ");
  out = lead == std::string::npos ? "" : out.substr(lead);
  if (out.empty()) return "download";
  if (out.size() <= 80) return out;
  size_t dot = out.rfind('.');
  // A short extension survives the cut. The distance counts the dot, so up to 11 characters after
  // it are kept: 90 letters plus a 12-byte extension give 68 letters and the extension, while one
  // of 13 bytes is cut off with the rest.
  if (dot != std::string::npos && out.size() - dot < 13) {
    std::string ext = out.substr(dot);
    return out.substr(0, 80 - ext.size()) + ext;
  }
  return out.substr(0, 80);
}

// The path shown on a card for an open. Query and fragment are not part of it, and an address that
// does not parse gives an empty string.
std::string OpenPath(std::string_view address) {
  auto u = egress::ParseUrl(address);
  if (!u) return "";
  std::string p = u->path;
  if (base::RuneCount(p) <= 120) return p;
  std::string cut;
  size_t i = 0;
  // Steps over 120 whole characters to find the byte offset, so the cut never splits one. A path
  // of "/" and 130 letters keeps the slash and 119 letters, then the ellipsis.
  for (int n = 0; n < 120 && i < p.size(); ++n) {
    size_t len = 1;
    (void)base::DecodeRune(p, i, len);
    i += len == 0 ? 1 : len;
  }
  return p.substr(0, i) + "…";
}

// Turns what the caller wrote into an address, resolving a relative one against the tab's current
// location. It judges nothing: whatever it can't resolve is returned trimmed, and Open puts the
// result to the wall.
std::string Session::ResolveTarget(const base::Context& ctx, const std::string& url) {
  size_t b = url.find_first_not_of(" \t\r\n\f\v");
  std::string t = b == std::string::npos ? "" : url.substr(b, url.find_last_not_of(" \t\r\n\f\v") - b + 1);
  // The explicit length of 4 is needed because the literal starts with a NUL, which would
  // otherwise end it. An address with such a character inside is returned untouched, not repaired.
  if (t.empty() || t.find_first_of(std::string("\0\r\n\t", 4)) != std::string::npos) return t;
  // Names its own host, so it is not resolved against the page.
  if (t.rfind("//", 0) == 0) return t;
  // Anything with a scheme of its own is used as written.
  size_t colon = t.find(':');
  if (colon != std::string::npos) {
    bool scheme = colon > 0 && std::isalpha(static_cast<unsigned char>(t[0]));
    // Every character before the first colon must be legal in a scheme. In "items?t=1:2" the
    // question mark rules that out, so it resolves as a relative address; "about:blank" is taken
    // as written.
    for (size_t i = 1; scheme && i < colon; ++i) {
      char c = t[i];
      scheme = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    }
    if (scheme) return t;
  }
  auto cur = egress::ParseUrl(Location(ctx));
  // With no page that has a host there is nothing to resolve against.
  if (!cur || cur->Hostname().empty()) return t;
  auto r = egress::ResolveReference(*cur, t);
  return r ? r->String() : t;
}

hands::Result Session::Open(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                            const ToolArgs& a) {
  std::string target = ResolveTarget(ctx, a.url);
  Class cls = ClassifyURL(target);
  std::string kind = "navigate", detail;
  std::string host = HostOf(target);
  // Only the labelling below depends on this. A target the wall rejects is still declared, as a
  // plain "navigate", and the run checks the wall again before it touches the tab.
  const bool allowed = wall_.Check(target).empty();
  // Each navigation looks the name up again: one that has come to answer with a local address is
  // refused, though the browser would still be given the address checked at the start.
  if (lc_.dns_wall && !host.empty() && !lc_.resolve.count(host) && allowed &&
      CheckHost(lc_.resolver, host).refused) {
    return Refuse(call_id, "host_blocked");
  }
  // A target of a higher class takes that class as its kind and gets a sentence for the card, such
  // as "Open shop.example.test/checkout/pay."
  if (Rank(cls.kind) > 0 && allowed) {
    kind = cls.kind;
    detail = "Open " + host + OpenPath(target) + ".";
  }
  // Set inside the run and read after the step, because the step's result alone does not say
  // whether the wall was the cause of a failure.
  auto blocked = std::make_shared<std::atomic<bool>>(false);
  auto res = task.Step(ctx, StepID(call_id), kind, host, detail,
                       [&](const base::Context& run_ctx, hands::Output& out) -> base::Status {
                         auto [c, done] = StepCtx(run_ctx, seconds(30));
                         Defer d{done};
                         // Checked again here because the step may have waited between its
                         // declaration and this run.
                         if (!wall_.Check(target).empty()) {
                           *blocked = true;
                           return base::Fail(kErrBlocked);
                         }
                         auto nav = Tab(c, "Page.navigate", {{"url", target}});
                         // Chromium reports a failed load in `errorText` of an otherwise
                         // successful reply, so both that and a failed call have to be read.
                         std::string err = nav ? nav->value("errorText", std::string()) : nav.error().Text();
                         if (!err.empty()) {
                           if (err.find("ERR_BLOCKED_BY_CLIENT") != std::string::npos) *blocked = true;
                           return base::Fail("browserhand: navigate: " + err);
                         }
                         // The order matters: the page comes to rest first, then the old page's
                         // references are dropped, and only then is the host read, so that a
                         // redirect is judged by where it ended.
                         Settle(c);
                         ForgetRefs();
                         if (PageHost(c).empty()) {
                           *blocked = true;
                           return base::Fail(kErrBlocked);
                         }
                         out.data = ToJson(Info(c));
                         return {};
                       });
  if (res.status == "failed" && *blocked) res.reason = "blocked_by_wall";
  return res;
}

hands::Result Session::Read(const base::Context& ctx, hands::Task& task, const std::string& call_id) {
  std::string host = HostWithin(*this, ctx, seconds(10));
  if (host.empty()) return Refuse(call_id, "no_page");
  return task.Step(ctx, StepID(call_id), "read", host, "",
                   [&](const base::Context& run_ctx, hands::Output& out) -> base::Status {
                     auto [c, done] = StepCtx(run_ctx, seconds(30));
                     auto snap = Snapshot(c);
                     done();
                     if (!snap) return base::Fail(snap.error());
                     out.data = ToJson(*snap);
                     // Counts the page text alone, not the JSON around it.
                     out.bytes = static_cast<int64_t>(snap->text.size());
                     return {};
                   });
}

// Looks a reference up before a step is declared. Either `refusal` is set and the facts mean
// nothing, or it is empty and host, backend and facts are filled. The page is tested before the
// reference, so a tab without an allowed page answers "no_page" even for an unknown reference.
Session::Element Session::ReadElement(const base::Context& ctx, const std::string& ref) {
  Element e;
  auto [c, done] = StepCtx(ctx, seconds(20));
  Defer d{done};
  e.host = PageHost(c);
  if (e.host.empty()) {
    e.refusal = "no_page";
    return e;
  }
  bool found;
  std::tie(e.backend, found) = RefNode(ref);
  if (!found) {
    e.refusal = "stale_ref";
    return e;
  }
  auto f = FactsIn(c, e.backend, AxNameOf(c, e.backend), kGroup);
  // Only plain facts and the backend id leave this method. The object handle is given up here, and
  // the run fetches a new one.
  Release();
  if (!f) {
    e.refusal = "stale_ref";
    return e;
  }
  e.facts = std::move(f->second);
  return e;
}

// Reads the control once to decide the class and the sentence, declares the step, then reads it
// again inside the run and compares. The second reading is what gets clicked, so what was shown
// and what is pressed have to agree.
hands::Result Session::Click(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                             const ToolArgs& a) {
  std::string id = StepID(call_id);
  Element first = ReadElement(ctx, a.ref);
  if (!first.refusal.empty()) return Refuse(id, first.refusal);
  if (first.facts.disabled) return Refuse(id, "disabled");
  const std::string& host = first.host;
  std::string kind = Raise(Classify(first.facts).kind, a.intent);
  std::string detail = Rank(kind) > 0 ? Claim(first.facts) : "";
  bool changed = false, covered = false;
  auto res = task.Step(ctx, id, kind, host, detail,
                       [&](const base::Context& run_ctx, hands::Output& out) -> base::Status {
                         auto [c, done] = StepCtx(run_ctx, seconds(60));
                         Defer d{done};
                         ReleaseOnExit rel{this};
                         // The tab may have gone to another page while the step waited; the
                         // approval was given for the first host only.
                         if (PageHost(c) != host) {
                           changed = true;
                           return base::Fail(kErrBlocked);
                         }
                         // The reference is looked up again, not remembered. A later read numbers
                         // from e1 anew, so the same reference may by now be gone or mean another
                         // control, which the comparison below is there to notice.
                         auto [backend, found] = RefNode(a.ref);
                         if (!found)
                           return base::Fail("browserhand: control gone: the reference was dropped");
                         auto now = FactsIn(c, backend, AxNameOf(c, backend), kGroup);
                         if (!now) return base::Fail(now.error().Wrap("browserhand: control gone"));
                         std::string kind_now = Raise(Classify(now->second).kind, a.intent);
                         // Above rank 0 the whole sentence must match, not just the class. "Pay
                         // €12.00" turned into "Pay €15.00" is still a payment, but its sentence
                         // differs, so nothing is pressed.
                         if (Changed(kind, kind_now) || (Rank(kind) > 0 && Claim(now->second) != detail)) {
                           changed = true;
                           return base::Fail("browserhand: the control changed after it was shown");
                         }
                         if (now->second.disabled) return base::Fail("browserhand: disabled");
                         // Leaves before ForgetRefs: a download does not replace the page, so its
                         // references stay in use.
                         if (kind == "download") return ClickDownload(c, now->first, out);
                         if (auto st = ClickNode(c, now->first); !st) {
                           covered = st.error().Is(kErrCovered);
                           return st;
                         }
                         Settle(c);
                         ForgetRefs();
                         out.data = ToJson(Info(c));
                         return {};
                       });
  if (res.status == "failed") {
    // Applies only to a failed step; the flags turn the general failure into the reason the caller
    // can act on.
    if (changed) {
      res.status = "changed";
      res.reason = "changed";
    } else if (covered) {
      res.reason = "covered";
    }
  }
  return res;
}

// Presses the middle of nothing by itself: the hit test script in the page supplies the point, the
// size and whether the control is the one found there.
base::Status Session::ClickNode(const base::Context& ctx, const std::string& object) {
  auto r = Tab(ctx, "Runtime.callFunctionOn",
               {{"functionDeclaration", pagejs::kHitTest}, {"objectId", object}, {"returnByValue", true}});
  if (!r) return base::Fail(r.error().Wrap("browserhand: hit test"));
  json v = r->value("/result/value"_json_pointer, json());
  if (!v.is_string()) return base::Fail("browserhand: hit test: no result");
  // Parsing without exceptions gives a discarded value on bad text, which is not an object and so
  // ends in the same error.
  json hit = json::parse(v.get<std::string>(), nullptr, false);
  if (!hit.is_object()) return base::Fail("browserhand: hit test: no result");
  double x = hit.value("x", 0.0), y = hit.value("y", 0.0);
  // Size comes before cover, so a collapsed control is reported as having no size instead of as
  // covered.
  if (hit.value("w", 0.0) < 1 || hit.value("h", 0.0) < 1)
    return base::Fail("browserhand: the control has no size");
  if (!hit.value("ok", false)) return base::Fail(kErrCovered);
  const json events[] = {
      {{"type", "mouseMoved"}, {"x", x}, {"y", y}},
      {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}},
      {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 0}, {"clickCount", 1}},
  };
  // Move, press and release go out in that order, and a failed one stops the rest.
  for (const auto& e : events) {
    if (auto s = Tab(ctx, "Input.dispatchMouseEvent", e); !s) return base::Fail(s.error());
  }
  return {};
}

// Downloads are allowed only for the length of this call. It listens first, then allows, then
// clicks, so an early event is not missed; it waits for that one download and moves the file to a
// readable name.
base::Status Session::ClickDownload(const base::Context& ctx, const std::string& object, hands::Output& out) {
  auto dctx = base::Context::WithTimeout(ctx, seconds(30));
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::string guid, suggested, state;
    bool ended = false;
  };
  // Shared, because the handlers keep their own hold on it and may still run when this method has
  // returned.
  auto st = std::make_shared<State>();
  auto wake = [st](auto f) {
    std::lock_guard<std::mutex> l(st->mu);
    f(*st);
    st->cv.notify_all();
  };
  uint64_t begin = client_->On("Browser.downloadWillBegin", "", [wake](const std::string&, const json& p) {
    wake([&](State& s) {
      // The first download to begin is the one followed. Progress for any other guid is ignored
      // below.
      if (s.guid.empty()) {
        s.guid = p.value("guid", std::string());
        s.suggested = p.value("suggestedFilename", std::string());
      }
    });
  });
  uint64_t progress = client_->On("Browser.downloadProgress", "", [wake](const std::string&, const json& p) {
    wake([&](State& s) {
      if (!s.guid.empty() && p.value("guid", std::string()) == s.guid) {
        std::string state = p.value("state", std::string());
        // Other states, such as "inProgress", are passed over; only a final one ends the wait.
        if (state == "completed" || state == "canceled") s.state = state;
      }
    });
  });
  client_->OnEnd([wake] { wake([](State& s) { s.ended = true; }); });
  // Changes nothing in the state. It wakes the waiting thread so that it looks at dctx.Done()
  // again; without it a timeout would go unnoticed until the next event.
  auto reg = dctx.OnCancel([wake] { wake([](State&) {}); });
  struct Restore {
    Session* s;
    uint64_t a, b;
    ~Restore() {
      s->client_->Off(a);
      s->client_->Off(b);
      // A fresh context, since the step's own may already have run out or been cancelled, and the
      // browser must still be told to deny downloads again.
      auto c = base::Context::WithTimeout(base::Context(), seconds(3));
      (void)s->client_->Call(c, "Browser.setDownloadBehavior", {{"behavior", "deny"}});
    }
  };
  auto allow = client_->Call(
      dctx, "Browser.setDownloadBehavior",
      {{"behavior", "allowAndName"}, {"downloadPath", lc_.dirs.downloads}, {"eventsEnabled", true}});
  if (!allow) return base::Fail(allow.error().Wrap("browserhand: downloads"));
  Restore restore{this, begin, progress};
  if (auto c = ClickNode(dctx, object); !c) return c;
  std::string guid, suggested;
  {
    std::unique_lock<std::mutex> l(st->mu);
    // One 30-second limit spans both waits. This one ends with a guid, the timeout or the end of
    // the connection; an empty guid means that the click started no download.
    st->cv.wait(l, [&] { return !st->guid.empty() || dctx.Done() || st->ended; });
    if (st->guid.empty()) return base::Fail("browserhand: no download began");
    st->cv.wait(l, [&] { return !st->state.empty() || dctx.Done() || st->ended; });
    if (st->state == "canceled") return base::Fail("browserhand: download cancelled");
    // Also reached with an empty state, when time ran out or the browser went away in the middle.
    if (st->state != "completed") return base::Fail("browserhand: download did not finish");
    guid = st->guid;
    suggested = st->suggested;
  }
  // With "allowAndName" Chromium stores the file under its guid, so the page's suggested name has
  // no say in where it is written.
  std::string from = lc_.dirs.downloads + "/" + guid;
  std::string name = SafeFileName(suggested), to;
  // The no-replace rename takes the free name atomically: a name that appears meanwhile moves on to
  // the next prefix instead of being overwritten.
  for (int n = 0;; ++n) {
    if (n > 100000) return base::Fail("browserhand: no free name for the download");
    std::string cand = n == 0 ? name : std::to_string(n) + "-" + name;
    to = lc_.dirs.downloads + "/" + cand;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      name = cand;
      break;
    }
    // Only a taken name leads to another try: "report.bin", then "1-report.bin", then
    // "2-report.bin". Other errors would repeat with every name.
    if (errno != EEXIST) return base::Fail(base::PathError("rename", from, errno));
  }
  // Hashed under its final name, so size, digest and path in the result describe the same file.
  auto h = HashFile(to);
  if (!h) return base::Fail(h.error());
  out.data = json{{"name", name}, {"bytes", h->first}, {"sha256", h->second}, {"path", to}};
  out.bytes = h->first;
  return {};
}

hands::Result Session::Typ(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                           const ToolArgs& a) {
  std::string id = StepID(call_id);
  // Looks at the text before the page, so unusable text is refused without touching the tab.
  if (!ValidTypedText(a.text)) return Refuse(id, "bad_args");
  Element first = ReadElement(ctx, a.ref);
  if (!first.refusal.empty()) return Refuse(id, first.refusal);
  // Unlike Click, the run keeps this node and does not look the reference up again, so a read in
  // between can't send the text to another field.
  int64_t backend = first.backend;
  const std::string& host = first.host;
  // Comes before the typeable test, so a secret field is named as such even when it is disabled as
  // well.
  if (IsSecret(first.facts) || AtomTouched(backend)) return Refuse(id, "secret_field");
  if (!Typeable(first.facts) || first.facts.disabled) return Refuse(id, "not_typeable");
  return task.Step(ctx, id, "type", host, "",
                   [&](const base::Context& run_ctx, hands::Output& out) -> base::Status {
                     auto [c, done] = StepCtx(run_ctx, seconds(30));
                     Defer d{done};
                     ReleaseOnExit rel{this};
                     auto now = FactsIn(c, backend, "", kGroup);
                     if (!now) return base::Fail(now.error());
                     // The field may have become a secret one, or been typed into from the phone,
                     // since the first look; then nothing is inserted.
                     if (IsSecret(now->second) || AtomTouched(backend) || !Typeable(now->second)) {
                       return base::Fail("browserhand: the field changed after it was shown");
                     }
                     if (auto st = FocusAndInsert(c, now->first, a.text, a.replace); !st) return st;
                     // Reports the number of characters, not the text: "new€" gives 4.
                     out.data = json{{"typed", base::RuneCount(a.text)}};
                     return {};
                   });
}

base::Status Session::FocusAndInsert(const base::Context& ctx, const std::string& object,
                                     const std::string& text, bool replace) {
  auto r = Tab(ctx, "Runtime.callFunctionOn",
               {{"functionDeclaration", pagejs::kFocus},
                {"objectId", object},
                {"arguments", json::array({json{{"value", replace}}})},
                {"returnByValue", true}});
  if (!r) return base::Fail(r.error().Wrap("browserhand: focus"));
  json v = r->value("/result/value"_json_pointer, json());
  if (!v.is_boolean()) return base::Fail("browserhand: focus: no result");
  // Input.insertText goes to whatever holds the focus, so the text must not be sent when the focus
  // was not taken.
  if (!v.get<bool>()) return base::Fail("browserhand: the field would not take focus");
  auto ins = Tab(ctx, "Input.insertText", {{"text", text}});
  if (!ins) return base::Fail(ins.error());
  return {};
}

hands::Result Session::Scroll(const base::Context& ctx, hands::Task& task, const std::string& call_id,
                              const ToolArgs& a) {
  // The keys are matched exactly, so "UP" is refused. Up and down move 80% of the window: 640 of
  // 800 pixels, leaving 160 in view for continuity. "instant" overrides a page's smooth scrolling,
  // so the position is final when the result is read.
  static const std::map<std::string, std::string> kScroll = {
      {"up", "window.scrollBy({top: -Math.round(window.innerHeight*0.8), behavior: 'instant'})"},
      {"down", "window.scrollBy({top: Math.round(window.innerHeight*0.8), behavior: 'instant'})"},
      {"top", "window.scrollTo({top: 0, behavior: 'instant'})"},
      {"bottom", "window.scrollTo({top: document.documentElement.scrollHeight, behavior: 'instant'})"},
  };
  auto it = kScroll.find(a.direction);
  // Tested before the page, so a wrong direction is "bad_args" even on a tab without an allowed
  // page.
  if (it == kScroll.end()) return Refuse(call_id, "bad_args");
  std::string host = HostWithin(*this, ctx, seconds(10));
  if (host.empty()) return Refuse(call_id, "no_page");
  return task.Step(
      ctx, StepID(call_id), "scroll", host, "",
      [&](const base::Context& run_ctx, hands::Output& out) -> base::Status {
        auto [c, done] = StepCtx(run_ctx, seconds(30));
        Defer d{done};
        auto r = Tab(c, "Runtime.evaluate", {{"expression", it->second}, {"returnByValue", true}});
        if (!r) return base::Fail(r.error());
        // An exception thrown in the page arrives inside a successful reply, so it needs its own
        // test.
        if (r->contains("exceptionDetails")) return base::Fail("browserhand: scroll: the page threw");
        out.data = ToJson(Info(c));
        return {};
      });
}

// A best effort: the result is dropped, and a page without the hook evaluates to a harmless
// undefined.
void Session::ScanSecrets(const base::Context& ctx) {
  (void)Eval(ctx, "window.__quivletsScan && window.__quivletsScan()");
}

hands::Result Session::Screenshot(const base::Context& ctx, hands::Task& task, const std::string& call_id) {
  std::string host = HostWithin(*this, ctx, seconds(10));
  if (host.empty()) return Refuse(call_id, "no_page");
  return task.Step(ctx, StepID(call_id), "read", host, "",
                   [&](const base::Context& run_ctx, hands::Output& out) -> base::Status {
                     auto [c, done] = StepCtx(run_ctx, seconds(30));
                     Defer d{done};
                     // Runs right before the capture, so that fields that appeared since the last
                     // scan are found before the picture is taken.
                     ScanSecrets(c);
                     auto r = Tab(c, "Page.captureScreenshot", {{"format", "png"}});
                     if (!r) return base::Fail(r.error().Wrap("browserhand: screenshot"));
                     std::string png = r->value("data", std::string());
                     if (png.empty()) return base::Fail("browserhand: screenshot: no picture");
                     out.data = json{{"mime", "image/png"}, {"png", png}};
                     // The picture is base64 text here, so this is the encoded length, about a
                     // third more than the PNG itself.
                     out.bytes = static_cast<int64_t>(png.size());
                     return {};
                   });
}

}  // namespace quiv::browserhand
