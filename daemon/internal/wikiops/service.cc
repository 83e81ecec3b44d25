/*
 * Keeps a queue of wiki edits in a file and delivers them through cfg_.T. Send stores checked ops
 * as "queued" and kicks the loop; a pass on the executor then expires old ones, posts the rest one
 * at a time and asks about those not yet ended. SetState saves each step forward in the file and
 * emits it as an event. mu_ guards the queue and the capability, loop_mu_ the loop's flags and
 * timer, and flush_mu_ keeps passes apart. mu_ and loop_mu_ are not held together, and mu_ is
 * released around calls to cfg_.T. Kicks do nothing before Run or after Stop.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include "internal/base/digest.h"
#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/base/unicode_space.h"
#include "internal/rpc/error.h"
#include "internal/wikiops/wikiops.h"
#include "internal/wikipage/wikipage.h"

namespace quiv::wikiops {

namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Counted from queued_at: an op still "queued" after this long is rejected as "stale_base".
constexpr auto kStale = 72h;
// Counted from the last state change: an op that was given a seq but is no longer listed is
// rejected as "declined" after this long.
constexpr auto kLost = 24h * 15;
// Ended entries older than this go at the next PersistLocked; no timer removes them.
constexpr auto kKeepEnded = 24h;
constexpr auto kNoEditsPause = 5min;
constexpr auto kProbeFresh = 30s;
constexpr auto kProbeDeadline = 6s;
// Bounds one pass. An answer with a state Rank does not know leaves its op queued, so NextQueued
// would hand out the same op again without end.
constexpr int kMaxPosts = 251;
constexpr std::size_t kMaxText = 2000;
constexpr std::size_t kMaxFile = 16u << 20;

const RE2& OpIdPattern() {
  static const RE2 re("^[0-9a-f-]{16,64}$");
  return re;
}
const RE2& LinePattern() {
  static const RE2 re("^L[0-9a-f]{8}$");
  return re;
}

// Order of progress, which SetState uses to refuse a step back. "landed" and "rejected" share the
// top rank because both are final. An unknown word gets -1, below every known state, so it can't
// replace one.
int Rank(std::string_view state) {
  if (state == "queued") return 0;
  if (state == "sent") return 1;
  if (state == "waiting") return 2;
  if (state == "landed" || state == "rejected") return 3;
  return -1;
}
bool Ended(std::string_view state) { return state == "landed" || state == "rejected"; }
bool KnownState(std::string_view s) { return Rank(s) >= 0; }

// Fingerprint hashes this text, so key order and the leaving out of unset fields are part of the
// format. Changing either would make a resend of a stored op look like a different edit.
ojson OpJson(const nodeapi::WikiOp& op) {
  ojson j = ojson::object();
  j["op_id"] = op.op_id;
  j["kind"] = op.kind.str();
  j["page_id"] = op.page_id;
  if (op.line_id) j["line_id"] = *op.line_id;
  j["base_version"] = op.base_version;
  if (op.text) j["text"] = *op.text;
  return j;
}

// What a standard JSON encoder writes with HTML-safe escaping: "<", ">" and "&" appear only inside
// strings here (the keys are fixed), so replacing them in the text is exact.
std::string HtmlSafe(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '<')
      out += "\\u003c";
    else if (c == '>')
      out += "\\u003e";
    else if (c == '&')
      out += "\\u0026";
    else
      out += c;
  }
  return out;
}

// A missing or null key leaves out untouched and passes unless required; a value of another type
// fails either way.
template <class J>
bool Text(const J& j, const char* key, std::string& out, bool required = false) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return !required;
  if (!it->is_string()) return false;
  out = it->template get<std::string>();
  return true;
}
// Missing or null keeps the caller's default. A number written as 7.0 is refused, since it parses
// as a float.
template <class J>
bool Int(const J& j, const char* key, std::int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  out = it->template get<std::int64_t>();
  return true;
}
// The time is required, unlike the fields read by Int: missing, null or malformed all fail.
template <class J>
bool TimeOf(const J& j, const char* key, Time& out) {
  std::string s;
  if (!Text(j, key, s, true)) return false;
  // Only years this queue can have written: far ones do not fit the clock's nanoseconds.
  if (s.size() < 5 || s[4] != '-' ||
      !std::all_of(s.begin(), s.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Cannot throw, because the check above let through exactly four digits: "2031-05-..." gives
  // 2031.
  const int year = std::stoi(s.substr(0, 4));
  if (year < 1970 || year > 2200) return false;
  auto t = base::ParseRFC3339(s);
  if (!t) return false;
  out = *t;
  return true;
}

}  // namespace

// The message is built first because r is moved into the payload afterwards.
base::Error MakeRejected(Rejected r) {
  std::string text = "wikiops: rejected: " + r.Why;
  return base::Error::WithPayload(std::move(text), std::move(r));
}

// Null when the error carries no Rejected, which is how Flush tells a refusal of one op from a
// post that failed.
const Rejected* AsRejected(const base::Error& e) { return e.As<Rejected>(); }

// Also normalises op in place: page_id takes the form ValidPageID returns and text loses its outer
// space. Callers must fingerprint and store the op after this, so that " buy milk " and "buy milk"
// count as the same edit.
base::Status Validate(nodeapi::WikiOp& op) {
  if (!RE2::FullMatch(op.op_id, OpIdPattern())) return rpc::InvalidParams("op_id is not an id");
  auto [page, ok] = wikipage::ValidPageID(op.page_id);
  if (!ok) return rpc::InvalidParams("that page is not one the laptop edits (people and the threads index)");
  op.page_id = page;
  if (op.base_version < 0) return rpc::InvalidParams("base_version");
  const std::string& kind = op.kind.str();
  const bool takes_text = kind == "append" || kind == "amend";
  if (!takes_text && kind != "close" && kind != "forget" && kind != "protect")
    return rpc::InvalidParams("unknown kind");
  if (takes_text) {
    if (!op.text) return rpc::InvalidParams("text is required");
    std::string_view trimmed = base::TrimSpace(*op.text);
    if (trimmed.empty()) return rpc::InvalidParams("text is empty");
    // Counts bytes before trimming: 1,995 bytes of words with 10 spaces around them make 2,005 and
    // are refused.
    if (op.text->size() > kMaxText) return rpc::InvalidParams("text is too long");
    // The explicit length 3 matters: the literal starts with a NUL, so without it the set would be
    // empty and nothing would be found.
    if (!base::IsValidUtf8(trimmed) ||
        trimmed.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
      return rpc::InvalidParams("text must be one line");
    if (trimmed.find("<!--") != std::string_view::npos)
      return rpc::InvalidParams("text may not carry a comment opener");
    // trimmed points into op.text itself, so a separate string is made before the old one is
    // replaced.
    op.text = std::string(trimmed);
  } else if (op.text) {
    return rpc::InvalidParams("this op takes no text");
  }
  // An append must not name a line; the other kinds must, as "L" and eight lowercase hex digits,
  // such as "L0a1b2c3d".
  if (kind == "append") {
    if (op.line_id) return rpc::InvalidParams("append names no line");
  } else if (!op.line_id || !RE2::FullMatch(*op.line_id, LinePattern())) {
    return rpc::InvalidParams("line_id names the exact line");
  }
  return {};
}

// Call it after Validate: the op is normalised by then, and dump throws on text that is not UTF-8.
// The result is stored with the entry because SetState drops the text once the op leaves "queued",
// after which it could not be computed again.
std::string Fingerprint(const nodeapi::WikiOp& op) { return base::Sha256Hex(HtmlSafe(OpJson(op).dump())); }

// ---- the file ----

std::string Service::EncodeFile(const File& f) {
  // Empty strings and zero numbers are left out, and DecodeFile reads their absence back as the
  // defaults.
  ojson j = ojson::object();
  j["version"] = f.version;
  if (!f.atom_id.empty()) j["atom_id"] = f.atom_id;
  if (!f.cap.empty()) j["cap"] = f.cap;
  if (f.ops.empty()) {
    j["ops"] = nullptr;
  } else {
    ojson ops = ojson::array();
    for (const Entry& e : f.ops) {
      ojson o = ojson::object();
      o["op"] = OpJson(e.op);
      if (!e.fp.empty()) o["fp"] = e.fp;
      o["state"] = e.state;
      if (!e.reject.empty()) o["reject"] = e.reject;
      // Two pairs that each begin with a string make nlohmann build an object here, not an array
      // of arrays.
      if (e.current) o["current"] = ojson{{"line_id", e.current->line_id}, {"text", e.current->text}};
      if (e.seq != 0) o["seq"] = e.seq;
      if (e.applied != 0) o["applied"] = e.applied;
      o["queued_at"] = base::FormatRFC3339Nano(e.queued_at);
      o["updated_at"] = base::FormatRFC3339Nano(e.updated_at);
      ops.push_back(std::move(o));
    }
    j["ops"] = std::move(ops);
  }
  return j.dump();
}

// All or nothing: one malformed entry gives nullopt for the whole file, and Open then removes it.
// Unknown keys are ignored.
std::optional<Service::File> Service::DecodeFile(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  File f;
  std::int64_t version = 0;
  // version starts at 0, so a file without the key is refused too.
  if (!Int(j, "version", version) || version != 1) return std::nullopt;
  if (!Text(j, "atom_id", f.atom_id) || !Text(j, "cap", f.cap)) return std::nullopt;
  auto ops = j.find("ops");
  if (ops == j.end() || ops->is_null()) return f;
  if (!ops->is_array()) return std::nullopt;
  for (const auto& o : *ops) {
    if (!o.is_object()) return std::nullopt;
    Entry e;
    auto op = o.find("op");
    if (op == o.end() || !op->is_object()) return std::nullopt;
    std::string kind;
    if (!Text(*op, "op_id", e.op.op_id, true) || !Text(*op, "kind", kind, true) ||
        !Text(*op, "page_id", e.op.page_id, true) || !Int(*op, "base_version", e.op.base_version))
      return std::nullopt;
    e.op.kind = nodeapi::WikiOpKind(kind);
    std::string line, txt;
    // A key that is present must hold a string, so null is refused. An absent key leaves the
    // optional unset, not empty, and OpJson leaves it out again.
    if (op->contains("line_id")) {
      if (!Text(*op, "line_id", line, true)) return std::nullopt;
      e.op.line_id = line;
    }
    if (op->contains("text")) {
      if (!Text(*op, "text", txt, true)) return std::nullopt;
      e.op.text = txt;
    }
    // An unknown state can't be let in: no step of the pass would pick the entry up, yet it would
    // count as open for good.
    if (!Text(o, "fp", e.fp) || !Text(o, "state", e.state, true) || !KnownState(e.state) ||
        !Text(o, "reject", e.reject) || !Int(o, "seq", e.seq) || !Int(o, "applied", e.applied) ||
        !TimeOf(o, "queued_at", e.queued_at) || !TimeOf(o, "updated_at", e.updated_at))
      return std::nullopt;
    if (auto c = o.find("current"); c != o.end() && !c->is_null()) {
      if (!c->is_object()) return std::nullopt;
      nodeapi::WikiLine l;
      if (!Text(*c, "line_id", l.line_id) || !Text(*c, "text", l.text)) return std::nullopt;
      e.current = std::move(l);
    }
    f.ops.push_back(std::move(e));
  }
  return f;
}

// ---- opening ----

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  // Clock and Executor get defaults; T, Secure and Emit may stay empty and are tested before use.
  if (!cfg_.Clock) cfg_.Clock = clock::Real();
  if (!cfg_.Executor) cfg_.Executor = clock::DefaultExecutor();
  path_ = cfg_.Dir + "/" + kFileName;
}

// Does not wait for a callback already under way. Callbacks hold weak pointers, so a late one
// finds no service and does nothing.
Service::~Service() {
  std::lock_guard<std::mutex> l(loop_mu_);
  if (timer_) timer_->Stop();
}

// A missing, oversized or undecodable file still opens, with an empty queue. It fails when the
// folder can't be made or the path can't be read for another reason.
base::Result<std::shared_ptr<Service>> Service::Open(Config cfg) {
  if (auto st = base::MakePrivateDir(cfg.Dir); !st) return base::Fail(st.error().Wrap("wikiops"));
  auto svc = std::make_shared<Service>(std::move(cfg));
  // What an interrupted write or an older build left behind.
  ::unlink((svc->path_ + ".bad").c_str());
  if (DIR* d = ::opendir(svc->cfg_.Dir.c_str())) {
    // Names are gathered first, so the folder is not changed while it is being read. The length
    // test asks for at least one character between the 10-byte prefix and the 4-byte suffix.
    std::vector<std::string> stale;
    while (dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name.size() > 14 && name.substr(0, 10) == ".wiki-ops-" && name.substr(name.size() - 4) == ".tmp")
        stale.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale) ::unlink((svc->cfg_.Dir + "/" + name).c_str());
  }
  auto text = base::ReadStateFile(svc->path_, kMaxFile);
  if (!text) {
    if (!text.error().Is(base::kErrNotExist)) {
      // A file too large to be ours is as unreadable as one that does not decode; anything else in
      // its place (a named pipe, a folder, a link) is a read error.
      if (!text.error().Is(base::kErrTooLarge)) return base::Fail(text.error().Wrap("wikiops"));
      ::unlink(svc->path_.c_str());
      svc->Log("a queue that could not be read was removed");
    }
  } else if (auto f = DecodeFile(*text)) {
    svc->f_ = std::move(*f);
  } else {
    ::unlink(svc->path_.c_str());
    svc->Log("a queue that could not be read was removed");
  }
  // "yes" is the one answer that outlives a restart, so edits can be queued before the link is
  // back.
  if (svc->f_.cap == "yes")
    svc->cap_ = "yes";
  else
    svc->f_.cap.clear();
  svc->f_.version = 1;
  return svc;
}

Time Service::Now() { return cfg_.Clock->Now(); }
bool Service::Secure() { return cfg_.Secure && cfg_.Secure(); }

// The caller holds mu_. Dropping old ended entries can move the others, so an Entry pointer taken
// earlier must not be used after this call. The data goes to a temporary file that is renamed over
// the old one, so a reader finds either the old queue or the new one, whole.
base::Status Service::PersistLocked() {
  const Time now = Now();
  std::erase_if(f_.ops, [&](const Entry& e) { return Ended(e.state) && e.updated_at < now - kKeepEnded; });
  const std::string data = EncodeFile(f_);
  const std::string tmp = cfg_.Dir + "/.wiki-ops-" + base::RandomHex(8) + ".tmp";
  // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has that name.
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::Fail(base::PathError("open", tmp, errno).Wrap("wikiops"));
  auto fail = [&](const char* op) {
    // Saved first, because closing and unlinking may overwrite errno.
    int err = errno;
    fd.reset();
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError(op, tmp, err).Wrap("wikiops"));
  };
  if (!base::WriteAll(fd.get(), data)) return fail("write");
  // Must come before the rename; otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (::fsync(fd.get()) != 0) return fail("sync");
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod");
  // release hands the descriptor over, so UniqueFd does not close it a second time.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("close", tmp, err).Wrap("wikiops"));
  }
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::PathError("rename", tmp, err).Wrap("wikiops"));
  }
  // Makes the rename itself last through a crash. It is best effort: the new file is already in
  // place.
  base::UniqueFd dir(::open(cfg_.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return {};
}

// The caller holds mu_. The pointer holds until f_.ops next grows or shrinks.
Service::Entry* Service::FindLocked(const std::string& op_id) {
  for (auto& e : f_.ops)
    if (e.op.op_id == op_id) return &e;
  return nullptr;
}

// ---- the atom ----

void Service::Bind(const std::string& atom_id) {
  // Another atom's queue and capability are dropped, while a first binding from an empty id keeps
  // what is there. The same id writes nothing.
  std::lock_guard<std::mutex> l(mu_);
  if (!f_.atom_id.empty() && f_.atom_id != atom_id) {
    f_.ops.clear();
    f_.cap.clear();
    cap_ = "unknown";
  }
  if (atom_id != f_.atom_id) {
    f_.atom_id = atom_id;
    (void)PersistLocked();
  }
}

// Dropped ops emit no event. A pass in flight then finds no entry for its op, and Note and
// SetState return without effect.
void Service::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  f_ = File{};
  cap_ = "unknown";
  cap_at_ = Time{};
  no_edits_till_ = Time{};
  ::unlink(path_.c_str());
}

// ---- the capability ----

void Service::SetCapLocked(const std::string& v) {
  if (v != "yes" && v != "no" && v != "unknown") return;
  // An "unknown" answer does not take back a "yes"; a "no" does.
  if (v == "unknown" && cap_ == "yes") return;
  if (v == cap_) return;
  cap_ = v;
  // "no" is stored as empty, so it is forgotten at a restart. Going from "unknown" to "no"
  // therefore writes nothing to disk.
  std::string stored = v == "yes" ? "yes" : "";
  if (stored == f_.cap) return;
  f_.cap = stored;
  if (auto st = PersistLocked(); !st) Log("could not keep the phone's capability");
}

void Service::Probe(const base::Context& ctx) {
  if (!cfg_.T) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // A zero cap_at_ means no answer yet, so the first call always asks.
    if (cap_at_ != Time{} && Now() - cap_at_ < kProbeFresh) return;
  }
  // Asked without mu_, since the answer can take up to six seconds and other callers need the
  // queue meanwhile.
  auto answer = cfg_.T->Probe(base::Context::WithTimeout(ctx, kProbeDeadline));
  std::lock_guard<std::mutex> l(mu_);
  const Time now = Now();
  if (!answer) {
    // Refusing edits counts as an answer and starts the pause. Other errors leave cap_at_ alone,
    // so the next call asks again.
    if (answer.error().Is(kErrNoEdits)) {
      no_edits_till_ = now + kNoEditsPause;
      cap_at_ = now;
    }
    return;
  }
  no_edits_till_ = Time{};
  cap_at_ = now;
  SetCapLocked(*answer);
}

// ---- the calls ----

base::Result<std::vector<nodeapi::WikiOpsSendResultOpsItem>> Service::Send(const base::Context& ctx,
                                                                           std::vector<nodeapi::WikiOp> ops) {
  if (ops.empty() || ops.size() > kMaxBatch) return rpc::InvalidParams("send 1 to 50 ops");
  std::set<std::string> ids;
  for (auto& op : ops) {
    if (auto st = Validate(op); !st) return tl::unexpected(st.error());
    if (!ids.insert(op.op_id).second) return rpc::InvalidParams("op_id twice in one batch");
  }
  // Must run before mu_ is taken, because Probe locks it too. Without a secure link the last known
  // capability decides, so edits can still be queued.
  if (Secure()) Probe(ctx);
  std::vector<nodeapi::WikiOpsSendResultOpsItem> out;
  {
    std::lock_guard<std::mutex> l(mu_);
    const Time now = Now();
    if (now < no_edits_till_)
      return rpc::Fail("not_available_yet", "your droplet cannot take Memory edits yet", true);
    if (cap_ != "yes") return rpc::Fail("phone_update_needed", "update your phone to edit Memory");
    std::vector<std::string> fps(ops.size());
    std::size_t fresh = 0;
    // This loop changes nothing in the queue, so one bad op refuses the whole batch. A known id
    // with the same fingerprint is a repeat and takes no new place: three new ids and two repeats
    // give fresh = 3.
    for (std::size_t i = 0; i < ops.size(); ++i) {
      fps[i] = Fingerprint(ops[i]);
      if (const Entry* e = FindLocked(ops[i].op_id)) {
        if (e->fp != fps[i]) return rpc::Fail("invalid_state", "that op_id is already used for another edit");
      } else {
        ++fresh;
      }
    }
    std::size_t open =
        std::count_if(f_.ops.begin(), f_.ops.end(), [](const Entry& e) { return !Ended(e.state); });
    if (fresh + open > kMaxOpen)
      return rpc::Fail("invalid_state", "too many edits are waiting; they go up when the link allows", true);
    const std::size_t before = f_.ops.size();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      if (const Entry* e = FindLocked(ops[i].op_id)) {
        out.push_back({ops[i].op_id, nodeapi::WikiOpState(e->state)});
        continue;
      }
      Entry e;
      e.op = std::move(ops[i]);
      e.fp = std::move(fps[i]);
      e.state = "queued";
      e.queued_at = e.updated_at = now;
      // Reads the id from e because ops[i] has been moved from.
      out.push_back({e.op.op_id, nodeapi::WikiOpState("queued")});
      f_.ops.push_back(std::move(e));
    }
    if (fresh > 0) {
      if (auto st = PersistLocked(); !st) {
        f_.ops.resize(std::min(before, f_.ops.size()));
        return rpc::Fail("internal", "the edit could not be kept on this laptop", true);
      }
    }
    if (fresh == 0) return out;
  }
  Kick();
  return out;
}

// With no ids it leaves out ended ops queued over 24 hours ago: one queued 30 hours ago that
// landed an hour ago is missing from the list but is found by its id. Ids not in the queue are
// left out without an error.
StatusAnswer Service::Status(const base::Context& ctx, const std::vector<std::string>& op_ids) {
  StatusAnswer out;
  out.secure = Secure();
  if (out.secure) Probe(ctx);
  std::lock_guard<std::mutex> l(mu_);
  const Time now = Now();
  std::set<std::string> wanted(op_ids.begin(), op_ids.end());
  for (const Entry& e : f_.ops) {
    if (!op_ids.empty()) {
      if (!wanted.count(e.op.op_id)) continue;
    } else if (e.queued_at < now - 24h && Ended(e.state)) {
      continue;
    }
    nodeapi::WikiOpStatus s;
    s.op_id = e.op.op_id;
    s.kind = e.op.kind;
    s.page_id = e.op.page_id;
    s.state = nodeapi::WikiOpState(e.state);
    if (!e.reject.empty()) s.reject = nodeapi::WikiRejectReason(e.reject);
    s.current = e.current;
    s.queued_at = base::FormatRFC3339(e.queued_at);
    if (e.updated_at != Time{}) s.updated_at = base::FormatRFC3339(e.updated_at);
    out.ops.push_back(std::move(s));
  }
  out.cap = cap_;
  return out;
}

void Service::LinkChanged() {
  const bool secure = Secure();
  bool kick = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Kicks on the change from not secure to secure, so repeated notices of the same state start
    // nothing.
    kick = secure && !last_secure_;
    last_secure_ = secure;
  }
  if (kick) Kick();
}

std::string Service::String() {
  std::lock_guard<std::mutex> l(mu_);
  auto open = std::count_if(f_.ops.begin(), f_.ops.end(), [](const Entry& e) { return !Ended(e.state); });
  return fmt::format("wikiops(open={} total={})", open, f_.ops.size());
}

// ---- the delivery pass ----

void Service::ExpireStale() {
  // Ids are collected first because SetState takes mu_ itself and may erase entries.
  std::vector<std::string> stale;
  {
    std::lock_guard<std::mutex> l(mu_);
    const Time now = Now();
    for (const Entry& e : f_.ops)
      if (e.state == "queued" && e.queued_at < now - kStale) stale.push_back(e.op.op_id);
  }
  for (const auto& id : stale) SetState(id, "rejected", "stale_base", std::nullopt);
}

// Picks the first queued op in the order they were added. Its version is raised to the highest one
// noted on other ops for that page that have left the queue: with two edits based on 7, once the
// first is noted as applied at 8, the second is posted with 8. The stored base_version stays 7.
std::optional<Service::Next> Service::NextQueued() {
  std::lock_guard<std::mutex> l(mu_);
  if (cap_ != "yes" || Now() < no_edits_till_) return std::nullopt;
  for (const Entry& e : f_.ops) {
    if (e.state != "queued") continue;
    Next n{e.op, e.op.base_version};
    for (const Entry& o : f_.ops)
      if (&o != &e && o.op.page_id == e.op.page_id && o.state != "queued")
        n.version = std::max(n.version, o.applied);
    return n;
  }
  return std::nullopt;
}

// Zero means the answer did not say, so it never overwrites a known number. updated_at stays as it
// is: kLost and PollWait count from state changes.
void Service::Note(const std::string& op_id, std::int64_t seq, std::int64_t applied) {
  if (seq == 0 && applied == 0) return;
  std::lock_guard<std::mutex> l(mu_);
  Entry* e = FindLocked(op_id);
  if (!e) return;
  bool changed = false;
  if (seq != 0 && seq != e->seq) {
    e->seq = seq;
    changed = true;
  }
  if (applied != 0 && applied != e->applied) {
    e->applied = applied;
    changed = true;
  }
  if (changed) (void)PersistLocked();
}

void Service::SetState(const std::string& op_id, const std::string& state, const std::string& reason,
                       const std::optional<nodeapi::WikiLine>& current) {
  nodeapi::EventDataWikiOpResult ev;
  {
    std::lock_guard<std::mutex> l(mu_);
    Entry* e = FindLocked(op_id);
    if (!e || Ended(e->state)) return;
    // A late "sent" (1) can't replace "waiting" (2). The same state passes only with a new reason.
    if (Rank(state) < Rank(e->state) || (state == e->state && reason == e->reject)) return;
    e->state = state;
    e->reject = reason;
    e->updated_at = Now();
    // An op's words stay on this laptop only while they wait to go up.
    if (state != "queued") e->op.text.reset();
    if (current) e->current = current;
    // Filled before PersistLocked, which may erase entries and leave e pointing at the wrong
    // place.
    ev.op_id = e->op.op_id;
    ev.state = nodeapi::WikiOpState(e->state);
    if (!e->reject.empty()) ev.reject = nodeapi::WikiRejectReason(e->reject);
    ev.current = e->current;
    // If saving fails, the new state still holds in memory and is still emitted; the next write
    // that succeeds stores it.
    if (auto st = PersistLocked(); !st) Log("could not keep a state change");
  }
  // Emitted after mu_ is released, so a handler can call Status without locking up.
  if (cfg_.Emit) cfg_.Emit("wiki.op_result", nodeapi::Encode(ev));
}

// Handles the answer to one post. An empty or "queued" state becomes the fallback, and so does a
// reply that does not name the op: with "sent", an empty list marks it sent, while "landed" is
// taken as it is.
void Service::Apply(const std::string& op_id, const std::vector<Answer>& answers,
                    const std::string& fallback) {
  bool named = false;
  for (const Answer& a : answers) {
    if (a.OpID != op_id) continue;
    named = true;
    Note(op_id, a.Seq, a.PageVersion);
    std::string state = a.State.empty() || a.State == "queued" ? fallback : a.State;
    if (!state.empty()) SetState(op_id, state, a.Reject, a.Current);
  }
  if (!named && !fallback.empty()) SetState(op_id, fallback, "", std::nullopt);
}

void Service::Poll(const base::Context& ctx) {
  struct Collected {
    std::string id;
    std::int64_t seq;
  };
  std::vector<Collected> collected;
  std::int64_t cursor = -1;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const Entry& e : f_.ops) {
      if (e.state != "sent" && e.state != "waiting") continue;
      collected.push_back({e.op.op_id, e.seq});
      if (cursor < 0 || e.seq - 1 < cursor) cursor = e.seq - 1;
    }
  }
  if (collected.empty()) return;
  auto listed = cfg_.T->List(ctx, std::max<std::int64_t>(cursor, 0));
  // A failed listing proves nothing about missing ops, so the search for lost ones must not run.
  if (!listed) return;
  std::set<std::string> ids, seen;
  for (const auto& c : collected) ids.insert(c.id);
  for (const Answer& a : listed->Ops) {
    if (!ids.count(a.OpID)) continue;
    seen.insert(a.OpID);
    Note(a.OpID, a.Seq, a.PageVersion);
    if (!a.State.empty()) SetState(a.OpID, a.State, a.Reject, a.Current);
  }
  std::vector<std::string> lost;
  {
    std::lock_guard<std::mutex> l(mu_);
    const Time now = Now();
    // Looks each op up again, since the queue may have changed during List. Only one that had a
    // seq, is absent from this answer and has not changed state for 15 days is given up.
    for (const auto& c : collected) {
      if (seen.count(c.id)) continue;
      const Entry* e = FindLocked(c.id);
      if (e && e->seq > 0 && !Ended(e->state) && e->updated_at < now - kLost) lost.push_back(c.id);
    }
  }
  for (const auto& id : lost) SetState(id, "rejected", "declined", std::nullopt);
}

// Holding flush_mu_ throughout keeps two callers from posting the same queued op at once.
void Service::Flush(const base::Context& ctx) {
  if (!cfg_.T || !Secure()) return;
  std::lock_guard<std::mutex> flush(flush_mu_);
  ExpireStale();
  for (int i = 0; i < kMaxPosts; ++i) {
    auto next = NextQueued();
    if (!next) break;
    // Checked before each post, as the link may stop being secure partway through a pass.
    if (!Secure()) return;
    auto r = cfg_.T->Post(ctx, next->op, next->version);
    if (r) {
      Apply(next->op.op_id, r->Ops, "sent");
      continue;
    }
    // This refusal ends one op, so the pass goes on to the next.
    if (const Rejected* rej = AsRejected(r.error())) {
      SetState(next->op.op_id, "rejected", rej->Why, rej->Current);
      continue;
    }
    // The op stays queued. NextQueued hands out nothing until the pause is over.
    if (r.error().Is(kErrNoEdits)) {
      std::lock_guard<std::mutex> l(mu_);
      no_edits_till_ = Now() + kNoEditsPause;
      return;
    }
    Log("post failed", "kind", next->op.kind.str());
    // Any other failure ends the pass and skips Poll. The op stays queued, so PollWait brings the
    // next try in 15 seconds.
    return;
  }
  Poll(ctx);
}

// Anything queued or sent means 15 seconds. Otherwise the pace follows the newest change among
// waiting ops: 3 minutes old gives 15 seconds, 1 hour gives 2 minutes, 7 hours gives 15 minutes.
// With nothing open it is an hour.
clock::Duration Service::PollWait() {
  std::lock_guard<std::mutex> l(mu_);
  bool waiting = false;
  Time newest{};
  for (const Entry& e : f_.ops) {
    if (e.state == "queued" || e.state == "sent") return 15s;
    if (e.state == "waiting") {
      waiting = true;
      newest = std::max(newest, e.updated_at);
    }
  }
  if (!waiting) return 1h;
  const auto age = Now() - newest;
  if (age < 10min) return 15s;
  if (age < 6h) return 2min;
  return 15min;
}

// ---- the loop ----

void Service::Run(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    // The first Run wins; later ones, and any after Stop, do nothing.
    if (loop_ctx_ || stopped_) return;
    loop_ctx_ = ctx;
  }
  // Kicks before Run are dropped, so this one starts delivery of what Open loaded or Send stored
  // earlier.
  Kick();
}

// The one slot: a kick while a pass is queued is merged with it, and one during a pass runs the pass
// once more when it ends. It never waits.
void Service::Kick() {
  std::lock_guard<std::mutex> l(loop_mu_);
  if (!loop_ctx_ || stopped_ || loop_ctx_->Done()) return;
  if (running_) {
    again_ = true;
    return;
  }
  if (queued_) return;
  queued_ = true;
  // A weak pointer, so a posted task does not keep the service alive.
  std::weak_ptr<Service> weak = weak_from_this();
  cfg_.Executor->Post([weak] {
    if (auto s = weak.lock()) s->Pass();
  });
}

void Service::Pass() {
  base::Context ctx;
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    queued_ = false;
    if (!loop_ctx_ || stopped_ || loop_ctx_->Done()) return;
    ctx = *loop_ctx_;
    running_ = true;
    // Cleared before Flush, so a kick from here on is remembered and gets a pass of its own.
    again_ = false;
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  // Runs without loop_mu_, so Kick can set its flag at once while a post is under way.
  Flush(ctx);
  const clock::Duration wait = PollWait();
  std::weak_ptr<Service> weak = weak_from_this();
  bool again = false;
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    running_ = false;
    // Wakes Stop, which waits for running_ to turn false.
    loop_cv_.notify_all();
    if (stopped_ || ctx.Done()) return;
    // Either another pass or a timer follows, not both.
    again = again_;
    if (!again)
      timer_ = cfg_.Clock->AfterFunc(wait, [weak] {
        if (auto s = weak.lock()) s->Kick();
      });
  }
  if (again) Kick();
}

// Cancels the context first, so that a running pass can end early, then waits for it. Don't call
// it from inside a pass, for example from an Emit handler: it would wait for itself. A pass posted
// but not begun sees stopped_ and returns.
void Service::Stop() {
  std::unique_lock<std::mutex> l(loop_mu_);
  stopped_ = true;
  if (loop_ctx_) loop_ctx_->Cancel();
  if (timer_) timer_->Stop();
  timer_.reset();
  loop_cv_.wait(l, [this] { return !running_; });
}

}  // namespace quiv::wikiops
