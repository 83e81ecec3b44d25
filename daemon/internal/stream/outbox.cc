/*
 * Takes a row from posting to its final answer. Post and MirrorSent append rows, Flush hands the
 * due ones to cfg_.send under a fresh frame id, and Reply uses that id to find the row again and
 * remove it or set a retry time. mu_ guards the rows and the maps beside them, flush_mu_ lets one
 * Flush run at a time and is taken before mu_, and loop_mu_ guards the loop's flags alone. The
 * send, ready and emit callbacks run with mu_ released. Kick has no effect until Run has stored a
 * context.
 */
#include "internal/stream/outbox.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/base/files.h"
#include "internal/base/random.h"
#include "internal/base/statefile.h"
#include "internal/base/text.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::stream {
namespace {

using namespace std::chrono_literals;

// The same text and via posted again inside this window gets the first post's key instead of a new
// row.
constexpr auto kRepeat = 5s;
// A frame without an answer blocks a resend for this long. With passes 15 s apart, a row sent at 0
// s is skipped at 15 s and goes out under a new id at 30 s.
constexpr auto kUnanswered = 20s;
constexpr auto kRetry = 30s;
// How long thoughts are refused after the far side says there is no Stream. Held in memory, so a
// restart asks again.
constexpr auto kPause = 10min;
constexpr auto kMaxAge = 24h;
constexpr auto kLoopWait = 15s;
constexpr auto kHeldNote = 60s;
constexpr size_t kMaxTalks = 200;
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The file's times: RFC 3339 with up to nine fraction digits. Time{} stands for the zero time, which
// the file writes as year 1 (the clock cannot hold that year).
std::string TimeText(Time t) { return t == Time{} ? std::string(kZeroTime) : base::FormatRFC3339Nano(t); }
// Matches the zero time by its prefix, so any fraction or zone after it reads as Time{}. Nothing
// comes back for a non-string or an unparsable time, which lets Open tell a bad field from a zero
// one.
std::optional<Time> TimeFrom(const Json& j) {
  if (!j.is_string()) return std::nullopt;
  const auto& s = j.get_ref<const std::string&>();
  if (s.rfind("0001-01-01T00:00:00", 0) == 0) return Time{};
  auto t = base::ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

// Unicode white space and the byte order mark, as posted text is trimmed (U+0085 included).
bool PostSpace(int r) { return r == 0x85 || JsSpace(r); }
// Finds the first and last runes that are not space in one forward walk. For two spaces, "hi" and
// a space, begin becomes 2 and end 4. A negative rune counts as text, so such bytes are kept. The
// result is a view into s and lives no longer than it.
std::string_view TrimPost(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0, len = 1; i < s.size(); i += len) {
    int r = base::DecodeRune(s, i, len);
    if (r >= 0 && PostSpace(r)) continue;
    if (begin == s.size()) begin = i;
    end = i + len;
  }
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

// The problem is marked as not retryable because callers use this after the row has left the
// outbox.
Kept Refused(const std::string& key, const std::string& kind, std::string_view reason,
             std::string_view message) {
  return Kept{key, "refused", kind, KeptProblem{std::string(reason), std::string(message), false}};
}

}  // namespace

Service::Service(Config cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
  if (!cfg_.executor) cfg_.executor = clock::DefaultExecutor();
  path_ = cfg_.dir + "/" + std::string(kFileName);
}

Service::~Service() = default;

// Builds the service and loads what the last run left. An absent file gives an empty outbox, an
// unreadable document is deleted and also gives an empty one, and any other read error fails the
// start. Rows are filled in without mu_ because no one else holds the service yet.
base::Result<std::shared_ptr<Service>> Service::Open(Config cfg) {
  if (auto st = base::MakePrivateDir(cfg.dir); !st) return base::Fail(st.error());
  std::shared_ptr<Service> s(new Service(std::move(cfg)));
  // A new key for each Open, so digests compare only within one run. Loaded rows keep an empty
  // digest, which cannot equal a computed one, so the repeat check in Post passes over them.
  s->digest_key_ = base::RandomBytes(32);
  // Leftovers of an interrupted write, and the set-aside name of older builds.
  ::unlink((s->path_ + ".bad").c_str());
  if (DIR* d = ::opendir(s->cfg_.dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n.rfind(".stream-outbox", 0) == 0 && n.find(".tmp") != std::string_view::npos)
        ::unlinkat(::dirfd(d), e->d_name, 0);
    }
    ::closedir(d);
  }
  // Hands back a service that works but holds no rows, so a damaged file costs its contents and
  // not the start.
  auto bad = [&] {
    ::unlink(s->path_.c_str());
    s->Log("an outbox that could not be read was removed");
    return s;
  };
  // A file too large to be ours is as unreadable as one that does not parse. Anything else in its
  // place (a named pipe, a folder, a link) is a read error, and the start stops on it.
  auto text = base::ReadStateFile(s->path_, kMaxFileBytes);
  if (!text) {
    if (text.error().Is(base::kErrNotExist)) return s;
    if (text.error().Is(base::kErrTooLarge)) return bad();
    return base::Fail(base::Errorf("stream: reading the outbox: {}", text.error().Text()));
  }
  // Parsing with exceptions off marks bad input as discarded, which the next test sends to bad()
  // along with any version other than the integer 1.
  Json doc = Json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("version") ||
      !doc["version"].is_number_integer() || doc["version"].get<int64_t>() != 1)
    return bad();
  // Set when the file holds something this run will not keep, so that it is written again at the
  // end and the dropped data leaves the disk.
  bool rewrite = false;
  if (auto a = doc.find("atom_id"); a != doc.end() && a->is_string()) s->atom_id_ = a->get<std::string>();
  if (auto rows = doc.find("rows"); rows != doc.end() && rows->is_array()) {
    for (const auto& r : *rows) {
      if (!r.is_object()) {
        rewrite = true;
        continue;
      }
      Row row;
      auto str = [&](const char* k, std::string& out) {
        auto it = r.find(k);
        if (it != r.end() && it->is_string()) out = it->get<std::string>();
      };
      str("key", row.key);
      str("kind", row.kind);
      str("via", row.via);
      if (r.contains("digest")) rewrite = true;  // older builds kept it; this one never does
      // PersistLocked skips this kind, so a mirror found here is dropped and the rewrite clears it
      // from the file.
      if (row.kind == "dm_mirror") {
        rewrite = true;
        continue;
      }
      auto ev = r.find("ev");
      std::optional<Event> e = ev != r.end() ? EventFrom(*ev) : std::nullopt;
      auto cap = r.contains("captured_at") ? TimeFrom(r["captured_at"]) : std::nullopt;
      auto q = r.contains("queued_at") ? TimeFrom(r["queued_at"]) : std::nullopt;
      // An absent retry_at means the row may go at once, but one that is present and unreadable
      // rejects the row. captured_at and queued_at have no default, since age and repeats are
      // measured from them.
      auto retry = r.contains("retry_at") ? TimeFrom(r["retry_at"]) : std::optional<Time>(Time{});
      if (row.key.empty() || row.kind != "reflect" || !e || !cap || !q || !retry) {
        rewrite = true;  // a row this build cannot send is not kept
        continue;
      }
      row.ev = std::move(*e);
      row.captured_at = *cap;
      row.queued_at = *q;
      row.retry_at = *retry;
      if (auto t = r.find("tries"); t != r.end() && t->is_number_integer()) row.tries = t->get<int64_t>();
      // The first 500 usable rows in file order stay; later ones are dropped.
      if (s->rows_.size() >= kMaxRows) {
        rewrite = true;
        continue;
      }
      s->rows_.push_back(std::move(row));
    }
  }
  if (auto t = doc.find("talks"); t != doc.end() && t->is_object())
    for (auto it = t->begin(); it != t->end(); ++it)
      if (it->is_string()) s->talks_[it.key()] = it->get<std::string>();
  if (rewrite) {
    std::lock_guard<std::mutex> l(s->mu_);
    (void)s->PersistLocked();
  }
  return s;
}

Time Service::Now() { return cfg_.clock->Now(); }

void Service::Emit(const Kept& k) {
  if (cfg_.emit) cfg_.emit(k);
}

// The caller holds mu_. The whole file is replaced on each call, so a failure is reported without
// any change to the rows in memory; Post relies on this to undo its row.
base::Status Service::PersistLocked() {
  // Written by hand in the file's key order; mirror rows never reach the disk.
  std::string out = "{\"version\":1";
  if (!atom_id_.empty()) {
    out += ",\"atom_id\":";
    JsQuote(out, atom_id_);
  }
  out += ",\"rows\":[";
  bool first = true;
  for (const auto& r : rows_) {
    if (r.kind == "dm_mirror") continue;
    if (!first) out += ',';
    first = false;
    out += "{\"key\":";
    JsQuote(out, r.key);
    out += ",\"kind\":";
    JsQuote(out, r.kind);
    out += ",\"ev\":";
    out += JsStringify(EventJson(r.ev));
    out += ",\"captured_at\":";
    JsQuote(out, TimeText(r.captured_at));
    out += ",\"queued_at\":";
    JsQuote(out, TimeText(r.queued_at));
    // Zero tries and an empty via are left out, and Open reads their absence as the same values.
    if (r.tries != 0) out += ",\"tries\":" + std::to_string(r.tries);
    out += ",\"retry_at\":";
    JsQuote(out, TimeText(r.retry_at));
    if (!r.via.empty()) {
      out += ",\"via\":";
      JsQuote(out, r.via);
    }
    out += '}';
  }
  out += ']';
  if (!talks_.empty()) {
    out += ",\"talks\":{";
    bool f = true;
    for (const auto& [talk, key] : talks_) {
      if (!f) out += ',';
      f = false;
      JsQuote(out, talk);
      out += ':';
      JsQuote(out, key);
    }
    out += '}';
  }
  out += '}';
  // The backup-exclusion mark has no counterpart here; the file is 0600 in a 0700 folder.
  return base::WriteFileAtomic(path_, out, 0600);
}

// The zero byte keeps the two parts apart: via "a" with text "bc" and via "ab" with text "c" would
// otherwise hash the same bytes. The result is 64 lowercase hex digits.
std::string Service::Digest(std::string_view text, std::string_view via) const {
  std::string msg;
  msg.reserve(via.size() + 1 + text.size());
  msg.append(via);
  msg.push_back('\0');
  msg.append(text);
  auto mac = keys::HmacSha256(digest_key_, msg);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(64);
  for (size_t i = 0; i < mac.size(); ++i) {
    auto b = static_cast<unsigned char>(mac.data()[i]);
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

// Rows belong to one atom id. A different id empties the outbox, while rows loaded without an id
// are kept and taken over by the first one bound. Binding the same id again writes nothing.
void Service::Bind(const std::string& atom_id) {
  std::lock_guard<std::mutex> l(mu_);
  if (!atom_id_.empty() && atom_id_ != atom_id) {
    rows_.clear();
    talks_.clear();
    frames_.clear();
    sent_key_.clear();
  }
  if (atom_id != atom_id_) {
    atom_id_ = atom_id;
    (void)PersistLocked();
  }
}

// Forgets the pause and the recent posts too, so the next user of the outbox starts fresh.
// last_ms_ stays, which keeps later capture times rising.
void Service::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  atom_id_.clear();
  rows_.clear();
  talks_.clear();
  frames_.clear();
  sent_key_.clear();
  recent_.clear();
  no_stream_till_ = Time{};
  ::unlink(path_.c_str());
  ::unlink((path_ + ".bad").c_str());
}

// A key with a frame in flight is "sent", and so is one with no row left, since its row was
// already settled. Only a row waiting without a frame is "queued".
std::string Service::StateLocked(const std::string& key) {
  if (sent_key_.count(key)) return "sent";
  for (const auto& r : rows_)
    if (r.key == key) return "queued";
  return "sent";
}

// Stores the thought on disk before trying to send it, so "queued" means it is kept. Checks that
// find an earlier post come before the row limit, so a repeated call gets its key even when the
// outbox is full.
base::Result<Posted> Service::Post(std::string_view raw, std::string_view via, std::string_view talk_id) {
  std::string_view text = TrimPost(raw);
  // Measured in bytes after trimming: 16384 passes, 16385 does not.
  if (text.size() > kMaxTextBytes) return rpc::Fail("too_large", "that thought is too long for the Stream");
  std::string device = cfg_.node_id ? cfg_.node_id() : "";
  if (!DeviceIDOK(device)) return rpc::Fail("internal", "this laptop has no id yet", true);
  Time now = Now();
  Posted out;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (now < no_stream_till_)
      return rpc::Fail("not_available_yet", "your Stream is not available on this Companion yet");
    // A caller that repeats a talk id gets the first row's key whatever the text says now. The
    // entry goes when RemoveLocked takes the row.
    if (!talk_id.empty()) {
      if (auto it = talks_.find(std::string(talk_id)); it != talks_.end())
        return Posted{it->second, StateLocked(it->second)};
    }
    std::string d = Digest(text, via);
    // Two places are searched: waiting rows, timed from when they were queued, and recent_, timed
    // from when they were accepted. A waiting post repeated after 4.9 s gets the old key; after 5
    // s it becomes a new row.
    for (const auto& r : rows_)
      if (r.kind == "reflect" && r.digest == d && now - r.queued_at < kRepeat)
        return Posted{r.key, StateLocked(r.key)};
    if (auto it = recent_.find(d); it != recent_.end() && now - it->second.at < kRepeat)
      return Posted{it->second.key, "sent"};
    if (rows_.size() >= kMaxRows)
      return rpc::Fail("offline", "too many quivlets are waiting for the link", true);
    int64_t ms = base::UnixMillis(now);
    // Capture times of thoughts rise strictly within a run, even if the clock stands still or
    // steps back. Two posts at ms 1000 are captured at 1000 and 1001.
    if (last_ms_ >= ms) ms = last_ms_ + 1;
    Time captured = base::FromUnixMillis(ms);
    auto ev = Thought(text, via, device, captured);
    if (!ev) return rpc::InvalidParams("there is nothing to put down");
    last_ms_ = ms;
    Row row;
    row.key = ev->dedupe_key;
    row.kind = "reflect";
    row.ev = std::move(*ev);
    row.captured_at = captured;
    row.queued_at = now;
    row.via = std::string(via);
    row.digest = d;
    rows_.push_back(row);
    // A full copy is needed because the map may be emptied just below, and a failed write must
    // bring every entry back.
    std::optional<std::map<std::string, std::string>> old_talks;
    if (!talk_id.empty()) {
      old_talks = talks_;
      // The limit is tested before adding. With 200 entries the 201st still goes in; the next post
      // finds 201, empties the map and leaves only its own.
      if (talks_.size() > kMaxTalks) talks_.clear();
      talks_[std::string(talk_id)] = row.key;
    }
    // mu_ has been held since push_back, so the last row is still this one and pop_back undoes
    // exactly that.
    if (auto st = PersistLocked(); !st) {
      rows_.pop_back();
      if (old_talks) talks_ = std::move(*old_talks);
      return rpc::Fail("disk_full", "this thought could not be kept on this laptop", true);
    }
    out.key = row.key;
  }
  if (!cfg_.secure || !cfg_.secure()) Log("a thought is waiting for the encrypted link");
  // Must run after the block above has released mu_, which Flush locks itself. The caller waits
  // for the attempt, so the state read afterwards reflects it.
  Flush(base::Context::Background());
  std::lock_guard<std::mutex> l(mu_);
  out.state = StateLocked(out.key);
  return out;
}

// Best effort: a message that yields no event, is already waiting or meets a full outbox is
// dropped without a word. Nothing is written to disk.
void Service::MirrorSent(const std::string& message_id, const std::string& thread_id, const std::string& text,
                         Time sent, const std::string& own_atom, const std::vector<Friend>& friends) {
  Time now = Now();
  // The stream:: prefix picks the free function that builds the event; without it the name would
  // mean this method.
  auto ev = stream::MirrorSent(message_id, thread_id, text, sent, own_atom, friends, now);
  if (!ev) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& r : rows_)
      if (r.key == ev->dedupe_key) return;
    if (rows_.size() >= kMaxRows) return;
    Row row;
    row.key = ev->dedupe_key;
    row.kind = "dm_mirror";
    row.ev = std::move(*ev);
    // Age counts from when the message was sent, not from now, so a mirror of a message over a day
    // old is dropped by the next Flush.
    row.captured_at = sent == Time{} ? now : base::FromUnixMillis(base::UnixMillis(sent));
    row.queued_at = now;
    rows_.push_back(std::move(row));
  }
  Flush(base::Context::Background());
}

// Erases both directions of the frame and key link together. After this a late answer to the old
// frame finds nothing in frames_, and Reply returns false.
void Service::ForgetLocked(const std::string& key) {
  if (auto it = sent_key_.find(key); it != sent_key_.end()) {
    frames_.erase(it->second);
    sent_key_.erase(it);
  }
}

// Takes the row out with its talk ids and saves the file. Frame records are not touched here, so
// callers clear those first. Returns nothing when the row has already gone.
std::optional<Service::Row> Service::RemoveLocked(const std::string& key) {
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; });
  if (it == rows_.end()) return std::nullopt;
  Row row = std::move(*it);
  rows_.erase(it);
  for (auto t = talks_.begin(); t != talks_.end();) t = t->second == key ? talks_.erase(t) : std::next(t);
  (void)PersistLocked();
  return row;
}

// Works in three stages: under mu_ it sorts out expired and refused rows and lists the due keys,
// then it reports the removed ones, then it sends one key at a time. flush_mu_ is held throughout,
// so callbacks must not call Flush, Post or MirrorSent.
void Service::Flush(const base::Context& ctx) {
  std::lock_guard<std::mutex> fl(flush_mu_);
  Time now = Now();
  bool secure = cfg_.secure && cfg_.secure();
  std::vector<Row> old, refused;
  std::vector<std::string> due;
  {
    std::unique_lock<std::mutex> l(mu_);
    // Answers to frames from before the link dropped are no longer awaited. Clearing them makes
    // their rows due as soon as the link is secure again, without the 20 s wait.
    if (!secure) {
      frames_.clear();
      sent_key_.clear();
    }
    std::vector<Row> stay;
    for (auto& r : rows_) {
      // Age is tested before the pause, so a thought past both limits is reported once, as
      // dropped. Mirrors are left alone by the pause and stay in the queue.
      if (now - r.captured_at > kMaxAge)
        old.push_back(std::move(r));
      else if (r.kind == "reflect" && now < no_stream_till_)
        refused.push_back(std::move(r));
      else
        stay.push_back(std::move(r));
    }
    rows_ = std::move(stay);
    if (!old.empty() || !refused.empty()) {
      for (const auto& r : old) ForgetLocked(r.key);
      for (const auto& r : refused) ForgetLocked(r.key);
      for (auto t = talks_.begin(); t != talks_.end();) {
        bool gone =
            std::any_of(old.begin(), old.end(), [&](const Row& r) { return r.key == t->second; }) ||
            std::any_of(refused.begin(), refused.end(), [&](const Row& r) { return r.key == t->second; });
        t = gone ? talks_.erase(t) : std::next(t);
      }
      (void)PersistLocked();
    }
    // mu_ is released while ready runs, so rows may be added or removed meanwhile. The due list is
    // therefore built only after the lock is back.
    if (secure && cfg_.ready && !rows_.empty()) {
      l.unlock();
      auto ready = cfg_.ready(ctx);
      l.lock();
      if (!ready || !*ready) {
        secure = false;
        // The loop may come by here every 15 s; the note is logged at most once in 60 s.
        if (held_note_ == Time{} || now - held_note_ > kHeldNote) {
          held_note_ = now;
          Log(!ready ? "quivlets are waiting: the droplet's key could not be checked"
                     : "quivlets are waiting: the droplet does not hold the key to seal them yet");
        }
      }
    }
    // A row with a fresh frame is skipped, and one whose frame went unanswered for 20 s is
    // unlinked and sent anew. A retry_at equal to now counts as due.
    if (secure) {
      for (const auto& r : rows_) {
        if (auto it = sent_key_.find(r.key); it != sent_key_.end()) {
          auto f = frames_.find(it->second);
          if (f != frames_.end() && now - f->second.at < kUnanswered) continue;
          ForgetLocked(r.key);
        }
        if (r.retry_at > now) continue;
        due.push_back(r.key);
      }
    }
  }
  for (const auto& r : old) {
    Log("a thought was too old to keep", "kind", r.kind);
    Emit(Kept{r.key, "dropped", r.kind, KeptProblem{"offline", "older than a day: too old to keep", false}});
  }
  for (const auto& r : refused) Emit(Refused(r.key, r.kind, "not_available_yet", kNotAvailableText));
  // Only keys are carried over from the locked stage. Each row is looked up again, because Reply,
  // Bind or Clear may have removed it since.
  for (const auto& key : due) {
    if (ctx.Done()) break;
    std::string id = "sp-" + std::to_string(seq_.fetch_add(1) + 1);
    Json data;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = std::find_if(rows_.begin(), rows_.end(), [&](const Row& r) { return r.key == key; });
      if (it == rows_.end()) continue;  // answered or cleared meanwhile
      // Recorded before sending, so an answer that arrives while send is still running finds its
      // row.
      frames_[id] = Inflight{key, now};
      sent_key_[key] = id;
      data = EventJson(it->ev);
    }
    base::Status st = cfg_.send ? cfg_.send(id, data) : base::Fail(kErrLinkNotNow);
    std::unique_lock<std::mutex> l(mu_);
    if (st) {
      // The answer may have come already and taken the row away, so the search may find nothing.
      // tries counts frames the link took, not answers.
      for (auto& r : rows_)
        if (r.key == key) {
          ++r.tries;
          break;
        }
      continue;
    }
    // The id is compared because Bind or Clear may have dropped the record during the send.
    if (sent_key_.count(key) && sent_key_[key] == id) ForgetLocked(key);
    // A frame the link will not allow would fail each time, so its row is removed and reported,
    // and the next key gets its turn.
    if (st.error().Is(kErrNotAllowed)) {
      auto row = RemoveLocked(key);
      l.unlock();
      if (row) Emit(Refused(row->key, row->kind, "invalid_state", "the row is not one the Stream takes"));
      continue;
    }
    // Other errors concern the link and not the row, so the rest of the list would fare no better.
    // The rows stay due for the next pass.
    break;
  }
}

// Settles one frame and returns false for an id it does not know, such as one replaced by a
// resend. The event is prepared under mu_ and emitted after it is released.
bool Service::Reply(const std::string& frame_id, bool accepted, const std::string& message) {
  std::optional<Row> removed;
  std::optional<Kept> kept;
  bool kick = false;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = frames_.find(frame_id);
    if (it == frames_.end()) return false;
    std::string key = it->second.key;
    frames_.erase(it);
    if (auto s = sent_key_.find(key); s != sent_key_.end() && s->second == frame_id) sent_key_.erase(s);
    Time now = Now();
    if (accepted) {
      removed = RemoveLocked(key);
      // Remembers an accepted thought so that a quick repeat still gets its key once the row is
      // gone. Mirrors and rows loaded from disk have no digest and are not remembered. Expired
      // entries are swept here, which keeps the map small.
      if (removed && !removed->digest.empty()) {
        for (auto r = recent_.begin(); r != recent_.end();)
          r = now - r->second.at >= kRepeat ? recent_.erase(r) : std::next(r);
        recent_[removed->digest] = Inflight{removed->key, now};
      }
      if (removed) kept = Kept{removed->key, "kept", removed->kind, std::nullopt};
    } else if (message == kNotAvailableText) {
      // Starts the pause and wakes the loop, whose next Flush refuses the other waiting thoughts
      // at once.
      no_stream_till_ = now + kPause;
      removed = RemoveLocked(key);
      if (removed) kept = Refused(removed->key, removed->kind, "not_available_yet", kNotAvailableText);
      kick = true;
    } else if (message == kNotYoursText) {
      removed = RemoveLocked(key);
      if (removed)
        kept = Refused(removed->key, removed->kind, "invalid_state", "the Stream turned this row away");
    } else {
      // Any other refusal is taken as passing: the row waits 30 s and tries again. With tries at 5
      // it stays; at 6 it is removed. Frames that went unanswered count towards this too.
      auto r = std::find_if(rows_.begin(), rows_.end(), [&](const Row& x) { return x.key == key; });
      if (r != rows_.end()) {
        r->retry_at = now + kRetry;
        if (r->tries > 5) {
          removed = RemoveLocked(key);
          if (removed)
            kept = Refused(removed->key, removed->kind, "internal", "the droplet could not keep this row");
        }
      }
    }
  }
  if (kept) Emit(*kept);
  if (kick) Kick();
  return true;
}

size_t Service::Waiting() {
  std::lock_guard<std::mutex> l(mu_);
  return rows_.size();
}

std::string Service::AtomID() {
  std::lock_guard<std::mutex> l(mu_);
  return atom_id_;
}

// ---- the loop ----

void Service::Run(const base::Context& ctx) {
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    // A second Run, or one after Stop, does nothing; a stopped service cannot be started again.
    if (loop_ctx_ || stopped_) return;
    loop_ctx_ = ctx;
  }
  Schedule();
}

void Service::Kick() { Schedule(); }

// Allows one queued task at a time. A wake during a pass sets again_, and a wake while a task
// waits in the queue adds nothing, since that task will see the new rows anyway.
void Service::Schedule() {
  std::lock_guard<std::mutex> l(loop_mu_);
  if (!loop_ctx_ || stopped_ || loop_ctx_->Done()) return;
  if (running_) {
    again_ = true;  // one slot: the pass under way runs once more
    return;
  }
  if (queued_) return;
  queued_ = true;
  // A weak pointer, so a queued task or timer does not keep the service alive. The strong one
  // taken inside holds it for the length of the pass.
  std::weak_ptr<Service> weak = weak_from_this();
  cfg_.executor->Post([weak] {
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
    again_ = false;
    // Whatever woke this pass, the old timer is dropped, so passes do not pile up timers of their
    // own.
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  Flush(ctx);
  std::weak_ptr<Service> weak = weak_from_this();
  bool again = false;
  {
    std::lock_guard<std::mutex> l(loop_mu_);
    // running_ is cleared and again_ read under one lock. A Kick before this point is seen here,
    // and one after it queues its own task, so neither is lost.
    running_ = false;
    loop_cv_.notify_all();
    if (stopped_ || ctx.Done()) return;
    again = again_;
    if (!again)
      timer_ = cfg_.clock->AfterFunc(kLoopWait, [weak] {
        if (auto s = weak.lock()) s->Schedule();
      });
  }
  // Called outside the block because Schedule locks loop_mu_ itself. No timer was set in this
  // case, as the new pass will set one.
  if (again) Schedule();
}

// Cancels first, so a Flush under way stops before its next frame, then waits for it. Calling this
// from a callback inside a pass would wait for itself.
void Service::Stop() {
  std::unique_lock<std::mutex> l(loop_mu_);
  stopped_ = true;
  if (loop_ctx_) loop_ctx_->Cancel();
  if (timer_) timer_->Stop();
  timer_.reset();
  loop_cv_.wait(l, [this] { return !running_; });
}

}  // namespace quiv::stream
