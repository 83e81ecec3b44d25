// The audit log: one JSON line per remote action, and the rows that session, prompt and phone-link
// events produce.
#include <string.h>

#include <cstring>

#include <algorithm>
#include <utility>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/base/timefmt.h"
#include "internal/consent/consent.h"
#include "internal/consent/consent_queue.h"
#include "internal/hands/audit.h"

namespace quiv::consent {

std::string SIDHash(const std::string& id) {
  if (id.empty()) return "";
  std::string input("wb-sid", 6);
  input.push_back('\0');
  input += id;
  return base::HexEncode(base::Sha256(input).substr(0, 8));
}

nlohmann::ordered_json RowToJson(const AuditRow& r) {
  nlohmann::ordered_json j;
  j["at"] = base::FormatRFC3339Nano(r.at);
  j["event"] = r.event;
  j["actor"] = r.actor;
  if (!r.sid_hash.empty()) j["sid_hash"] = r.sid_hash;
  if (!r.device_label.empty()) j["device_label"] = r.device_label;
  if (r.bytes != 0) j["bytes"] = r.bytes;
  if (r.while_locked) j["while_locked"] = true;
  if (r.approved_elsewhere) j["approved_elsewhere"] = true;
  if (!r.outcome.empty()) j["outcome"] = r.outcome;
  if (!r.reason.empty()) j["reason"] = r.reason;
  if (!r.grant_hash.empty()) j["grant_hash"] = r.grant_hash;
  return j;
}

std::optional<AuditRow> RowFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  AuditRow r;
  auto at = j.find("at");
  auto ev = j.find("event");
  auto actor = j.find("actor");
  if (at == j.end() || !at->is_string() || ev == j.end() || !ev->is_string() || actor == j.end() ||
      !actor->is_string())
    return std::nullopt;
  auto t = base::ParseRFC3339(at->get<std::string>());
  if (!t) return std::nullopt;
  r.at = *t;
  r.event = ev->get<std::string>();
  r.actor = actor->get<std::string>();
  auto text = [&](const char* k, std::string* dst) {
    if (auto it = j.find(k); it != j.end() && it->is_string()) *dst = it->get<std::string>();
  };
  text("sid_hash", &r.sid_hash);
  text("device_label", &r.device_label);
  text("outcome", &r.outcome);
  text("reason", &r.reason);
  text("grant_hash", &r.grant_hash);
  if (auto it = j.find("bytes"); it != j.end() && it->is_number_integer()) r.bytes = it->get<int64_t>();
  if (auto it = j.find("while_locked"); it != j.end() && it->is_boolean()) r.while_locked = it->get<bool>();
  if (auto it = j.find("approved_elsewhere"); it != j.end() && it->is_boolean())
    r.approved_elsewhere = it->get<bool>();
  return r;
}

std::optional<nlohmann::json> ContractRow(const AuditRow& r) {
  if (r.outcome == "refused") return std::nullopt;
  std::string event = r.event;
  if (event == "pause")
    event = "kill";
  else if (event == "resume")
    event = "enable";
  else if (event == "release")
    event = "typed";
  else if (event == "auto_mode" || event == "away_hint")
    event = "lock_policy";
  nlohmann::json j;
  j["at"] = base::FormatRFC3339Nano(r.at);
  j["event"] = event;
  j["actor"] = r.actor;
  if (!r.sid_hash.empty()) j["sid_hash"] = r.sid_hash;
  if (!r.device_label.empty()) j["device_label"] = r.device_label;
  if (r.bytes > 0) j["bytes"] = r.bytes;
  if (r.while_locked) j["while_locked"] = true;
  if (r.approved_elsewhere) j["approved_elsewhere"] = true;
  return j;
}

void Consent::Record(AuditRow row) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (locked_) row.while_locked = true;
  }
  if (row.at == base::Time{}) row.at = Now();
  if (aud_) (void)aud_->AppendValue(RowToJson(row));  // a lost row changes nothing else
}

std::shared_ptr<Consent::GenWrite> Consent::BeginRecordLocked(AuditRow row) {
  if (locked_) row.while_locked = true;
  if (row.at == base::Time{}) row.at = Now();
  auto w = std::make_shared<GenWrite>();
  if (!aud_) {
    w->done = true;
    return w;
  }
  auto append = [this, w, row = std::move(row)] {
    (void)aud_->AppendValue(RowToJson(row));  // a lost row changes nothing else
    w->Finish({});
  };
  if (!cfg_.executor) {
    w->done = true;
    w->late = std::move(append);  // written in WaitRecord: there is no other thread to run it on
    return w;
  }
  // Never dropped: a pool that refuses the task has it run by WaitRecord on the caller's thread.
  clock::PostOrElse(*cfg_.executor, append, [w, append] {
    std::lock_guard<std::mutex> l(w->mu);
    w->late = append;
    w->done = true;
    w->cv.notify_all();
  });
  return w;
}

void Consent::WaitRecord(const std::shared_ptr<GenWrite>& w) {
  std::function<void()> late;
  {
    // Unbounded, unlike the keychain's answer: the append is a local write the pool always runs.
    std::unique_lock<std::mutex> l(w->mu);
    w->cv.wait(l, [&] { return w->done; });
    late = std::move(w->late);
  }
  if (late) late();
}

AuditRow Consent::RowOf(const std::string& event, const std::string& actor, const std::string& sid,
                        const std::string& device, int64_t bytes, const std::string& outcome,
                        const std::string& reason) {
  AuditRow r;
  r.event = event;
  r.actor = actor;
  r.sid_hash = SIDHash(sid);
  if (!device.empty()) r.device_label = Label(device);
  r.bytes = bytes;
  r.outcome = outcome;
  r.reason = reason;
  return r;
}

void Consent::Rec(const std::string& event, const std::string& actor, const std::string& sid,
                  const std::string& device, int64_t bytes, const std::string& outcome,
                  const std::string& reason) {
  Record(RowOf(event, actor, sid, device, bytes, outcome, reason));
}

namespace {

// The rows this file writes, read without a general JSON parser: one object, no white space, keys
// from the row's own set each at most once, strings without escapes. Anything else (a line written
// by hand or by another version) answers false and goes to the full parser, so what is read never
// differs from what it would give.
// The day of the last row's time, kept across a file's rows: the rows of a log share their day, so
// that its date is turned into a time once, not once a row.
struct DayCache {
  char date[10] = {};
  bool known = false;
  // Midnight of that day, when both its first and last second are times the parser gives.
  std::optional<base::Time> midnight;
};

class RowScanner {
 public:
  RowScanner(std::string_view s, DayCache& days) : s_(s), days_(days) {}

  bool Scan(AuditRow* r) {
    if (!Eat('{')) return false;
    unsigned seen = 0;
    std::string_view at;
    int next = 0;
    for (;;) {
      // The writer puts the keys in the row's order, so the ones after the last are tried first as
      // whole literals ("key":); any other key is read as a string.
      int k = -1;
      for (int j = next; j < kKeyCount && k < 0; j++)
        if (QuotedKey(j)) k = j;
      if (k < 0) {
        std::string_view key;
        if (!String(&key) || !Eat(':')) return false;
        k = KeyIndex(key);
      }
      if (k < 0 || (seen & (1u << k))) return false;
      next = k + 1;
      seen |= 1u << k;
      bool ok = true;
      switch (k) {
        case 0:
          ok = String(&at);
          break;
        case 1:
          ok = Text(&r->event);
          break;
        case 2:
          ok = Text(&r->actor);
          break;
        case 3:
          ok = Text(&r->sid_hash);
          break;
        case 4:
          ok = Text(&r->device_label);
          break;
        case 5:
          ok = Int(&r->bytes);
          break;
        case 6:
          ok = Bool(&r->while_locked);
          break;
        case 7:
          ok = Bool(&r->approved_elsewhere);
          break;
        case 8:
          ok = Text(&r->outcome);
          break;
        case 9:
          ok = Text(&r->reason);
          break;
        case 10:
          ok = Text(&r->grant_hash);
          break;
      }
      if (!ok) return false;
      if (Eat(',')) continue;
      // The row ends its line: the text's end or a newline (which no row the scanner takes holds).
      if (!Eat('}') || (i_ != s_.size() && s_[i_] != '\n')) return false;
      break;
    }
    if ((seen & 7u) != 7u) return false;
    return ReadTime(at, &r->at);
  }

  // After a Scan that took a row: where its line ends.
  size_t End() const { return i_; }

 private:
  // The writer's own form ("2026-01-02T03:04:05.123456789Z", the fraction optional and without
  // trailing zeros) from the day's midnight; any other form through the parser, which gives the same
  // time for this one (the same sum of the same fields).
  bool ReadTime(std::string_view at, base::Time* out) {
    auto two = [&](size_t i) -> int {
      auto a = static_cast<unsigned>(at[i] - '0'), b = static_cast<unsigned>(at[i + 1] - '0');
      return a < 10 && b < 10 ? static_cast<int>(a * 10 + b) : -1;
    };
    if (at.size() >= 20 && at.size() <= 30 && at[10] == 'T' && at[13] == ':' && at[16] == ':' &&
        at.back() == 'Z') {
      if (!days_.known || std::memcmp(days_.date, at.data(), 10) != 0) {
        std::memcpy(days_.date, at.data(), 10);
        days_.known = true;
        days_.midnight.reset();
        std::string day(at.substr(0, 10));
        auto first = base::ParseRFC3339(day + "T00:00:00Z");
        if (first && base::ParseRFC3339(day + "T23:59:59Z")) days_.midnight = *first;
      }
      const int h = two(11), mi = two(14), se = two(17);
      int64_t nanos = 0;
      bool plain = days_.midnight && h >= 0 && h <= 23 && mi >= 0 && mi <= 59 && se >= 0 && se <= 59;
      if (plain && at.size() > 20) {
        // ".", one to nine digits, "Z".
        plain = at[19] == '.' && at.size() >= 22;
        int64_t scale = 100000000;
        for (size_t i = 20; plain && i + 1 < at.size(); i++, scale /= 10) {
          auto d = static_cast<unsigned>(at[i] - '0');
          plain = d < 10;
          nanos += d * scale;
        }
      }
      if (plain) {
        *out =
            *days_.midnight + std::chrono::seconds{h * 3600 + mi * 60 + se} +
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds{nanos});
        return true;
      }
    }
    auto t = base::ParseRFC3339(at);
    if (!t) return false;
    *out = *t;
    return true;
  }

  // The key's place in the row's set, told apart by length and one letter before one comparison.
  static int KeyIndex(std::string_view k) {
    int i = -1;
    switch (k.size()) {
      case 2:
        i = 0;  // at
        break;
      case 5:
        i = k[0] == 'e' ? 1 : k[0] == 'a' ? 2 : k[0] == 'b' ? 5 : -1;  // event, actor, bytes
        break;
      case 6:
        i = 9;  // reason
        break;
      case 7:
        i = 8;  // outcome
        break;
      case 8:
        i = 3;  // sid_hash
        break;
      case 10:
        i = 10;  // grant_hash
        break;
      case 12:
        i = k[0] == 'd' ? 4 : 6;  // device_label, while_locked
        break;
      case 18:
        i = 7;  // approved_elsewhere
        break;
    }
    static constexpr std::string_view kKeys[] = {
        "at",           "event",  "actor",        "sid_hash",
        "device_label", "bytes",  "while_locked", "approved_elsewhere",
        "outcome",      "reason", "grant_hash"};
    return i >= 0 && kKeys[i] == k ? i : -1;
  }

  static constexpr int kKeyCount = 11;
  static constexpr std::string_view kQuotedKeys[kKeyCount] = {
      "\"at\":",           "\"event\":",  "\"actor\":",        "\"sid_hash\":",
      "\"device_label\":", "\"bytes\":",  "\"while_locked\":", "\"approved_elsewhere\":",
      "\"outcome\":",      "\"reason\":", "\"grant_hash\":"};

  // Whether the quoted key j and its colon come next (then passed over): each compare is of a size
  // known here, so that it is a few loads rather than a call.
  bool QuotedKey(int j) { return QuotedKeyOf(j, std::make_index_sequence<kKeyCount>{}); }

  template <size_t... J>
  bool QuotedKeyOf(int j, std::index_sequence<J...>) {
    bool hit = false;
    (void)((j == static_cast<int>(J) && ((hit = Literal<J>()), true)) || ...);
    return hit;
  }

  template <size_t J>
  bool Literal() {
    constexpr std::string_view lit = kQuotedKeys[J];
    if (s_.size() - i_ < lit.size() || s_[i_ + 1] != lit[1] ||
        std::memcmp(s_.data() + i_, lit.data(), lit.size()) != 0)
      return false;
    i_ += lit.size();
    return true;
  }

  bool Eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      i_++;
      return true;
    }
    return false;
  }

  // The bytes of eight that are a quote, a backslash, a control or not ASCII: the lowest marked byte
  // is the first such (a mark never comes before the byte that causes it).
  static uint64_t Marks(uint64_t w) {
    constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    auto zero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
    return zero(w ^ (kOnes * '"')) | zero(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHigh) |
           (w & kHigh);
  }

  bool String(std::string_view* out) {
    if (!Eat('"')) return false;
    const char* const begin = s_.data() + i_;
    const char* const end = s_.data() + s_.size();
    const char* p = begin;
    bool ascii = true;
    for (;;) {
      while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        if (uint64_t m = Marks(w); m != 0) {
          p += __builtin_ctzll(m) / 8;
          break;
        }
        p += 8;
      }
      if (p == end) return false;
      auto c = static_cast<unsigned char>(*p);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
      p++;
    }
    *out = std::string_view(begin, static_cast<size_t>(p - begin));
    i_ = static_cast<size_t>(p + 1 - s_.data());
    return ascii || base::IsValidUtf8(*out);
  }

  bool Text(std::string* out) {
    std::string_view v;
    if (!String(&v)) return false;
    // Appended: the row is new and each key comes once, so the field is empty, and an append skips
    // the general replace an assign goes through.
    out->append(v.data(), v.size());
    return true;
  }

  // A JSON integer of at most 18 digits (so it cannot overflow); "-0" goes to the full parser.
  bool Int(int64_t* out) {
    bool neg = Eat('-');
    size_t start = i_;
    int64_t v = 0;
    for (; i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; i_++)
      if (i_ - start < 18) v = v * 10 + (s_[i_] - '0');
    size_t n = i_ - start;
    if (n == 0 || n > 18 || (s_[start] == '0' && (n > 1 || neg))) return false;
    if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
    *out = neg ? -v : v;
    return true;
  }

  bool Bool(bool* out) {
    if (s_.substr(i_, 4) == "true") {
      i_ += 4;
      *out = true;
      return true;
    }
    if (s_.substr(i_, 5) == "false") {
      i_ += 5;
      *out = false;
      return true;
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
  DayCache& days_;
};

constexpr size_t kLongestLine = 1u << 20;

// The row a line holds through the general parser, if it holds one (what the scanner does not take).
bool ParseFull(std::string_view line, AuditRow* r) {
  if (line.empty() || line.size() > kLongestLine) return false;
  auto full = RowFromJson(nlohmann::json::parse(line, nullptr, false));
  if (!full) return false;
  *r = std::move(*full);
  return true;
}

// Adds the row the line (of at most kLongestLine bytes) holds, if it holds one.
void ParseRow(std::string_view line, std::vector<AuditRow>& rows, DayCache& days) {
  AuditRow& r = rows.emplace_back();
  if (RowScanner(line, days).Scan(&r) || ParseFull(line, &r)) return;
  rows.pop_back();
}

// The rows of one file's lines from first to last, added to rows. The scanner reads each line from
// its start to its end without it being looked for first; only a line it does not take is cut out
// (up to its newline) for the parser.
void ParseLines(std::string_view data, std::vector<AuditRow>& rows) {
  DayCache days;
  size_t start = 0;
  while (start < data.size()) {
    AuditRow& r = rows.emplace_back();
    RowScanner scan(data.substr(start), days);
    size_t end;
    bool taken;
    if (scan.Scan(&r)) {
      end = start + scan.End();
      taken = end - start <= kLongestLine;
    } else {
      const void* hit = std::memchr(data.data() + start, '\n', data.size() - start);
      end = hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data()) : data.size();
      taken = ParseFull(data.substr(start, end - start), &r);
    }
    if (!taken) rows.pop_back();
    start = end + 1;
  }
}

size_t CountLines(std::string_view data) {
  size_t lines = 1;
  for (const char* p = data.data();
       (p = static_cast<const char*>(std::memchr(p, '\n', data.size() - (p - data.data())))) != nullptr; ++p)
    ++lines;
  return lines;
}

}  // namespace

std::vector<AuditRow> Consent::AuditTail(int count) {
  std::vector<AuditRow> rows;
  if (!aud_) return rows;
  if (count <= 0) {
    // The whole log: the files are kept as read (newest first) and their rows are read oldest first,
    // each file from its first line, into one list sized by the line count, so that every row is
    // built in its place and never moved.
    std::vector<std::string> files;
    size_t lines = 0;
    auto st = aud_->ReadNewestFirst([&](std::string& data) {
      lines += CountLines(data);
      files.push_back(std::move(data));
      return true;
    });
    if (!st) return {};
    rows.reserve(lines);
    for (auto f = files.rbegin(); f != files.rend(); ++f) ParseLines(*f, rows);
    return rows;
  }
  // The newest rows only: read from the end, the newest file first, each from its last line back,
  // until enough rows are in. Each file's rows are gathered newest first in a list of their own and
  // the lists are joined oldest first at the end.
  std::vector<std::vector<AuditRow>> files;
  size_t total = 0;
  const auto want = static_cast<size_t>(count);
  DayCache days;
  auto st = aud_->ReadNewestFirst([&](std::string& whole) {
    std::string_view data = whole;
    auto& part = files.emplace_back();
    part.reserve(std::min(CountLines(data), want - total));
    size_t end = data.size();
    while (end > 0 && total < want) {
      const void* hit = ::memrchr(data.data(), '\n', end);
      size_t nl =
          hit ? static_cast<size_t>(static_cast<const char*>(hit) - data.data()) : std::string_view::npos;
      size_t start = nl == std::string_view::npos ? 0 : nl + 1;
      std::string_view line = data.substr(start, end - start);
      if (!line.empty() && line.size() <= kLongestLine) {
        const size_t had = part.size();
        ParseRow(line, part, days);
        total += part.size() - had;
      }
      end = nl == std::string_view::npos ? 0 : nl;
    }
    return total < want;
  });
  if (!st) return {};
  rows.reserve(total);
  for (auto f = files.rbegin(); f != files.rend(); ++f)
    for (auto r = f->rbegin(); r != f->rend(); ++r) rows.push_back(std::move(*r));
  return rows;
}

void Consent::OnMachineAudit(const workbench::AuditNote& note) {
  AuditRow r;
  r.at = note.at;
  r.sid_hash = SIDHash(note.sid);
  r.outcome = "ok";
  if (note.event == "card") {
    r.event = "card";
    r.actor = "hook";
  } else if (note.event == "answered") {
    r.event = "answered";
    if (note.approved_elsewhere) {
      r.actor = "hook";
      r.approved_elsewhere = true;
    } else if (note.by == "phone" || note.by == "laptop") {
      r.actor = note.by;
    } else {
      r.actor = "hook";
    }
  } else {
    return;
  }
  Record(std::move(r));
}

void Consent::OnManagerEvent(const workbench::Event& e) {
  if (e.kind == "state") {
    if (auto q = Releases()) q->NoteState(e.sid, e.state);
    if (e.state == workbench::kStateEnded || e.state == workbench::kStateCrashed) {
      Rec("session_end", "system", e.sid, "", 0, "ok", "");
      SessionGone(e.sid);
    }
  } else if (e.kind == "created") {
    if (auto rec = cfg_.sessions->Get(e.sid)) {
      Rec("session_start", rec->created_by == "phone" ? "phone" : "laptop", e.sid, "", 0, "ok", "");
      if (rec->seat && rec->kind == "claude") {
        NoteSeatSession(e.sid, true);
        if (rec->launch_mode == "auto") NoteAutoSeat(e.sid);
      }
    }
  } else if (e.kind == "removed") {
    SessionGone(e.sid);
  }
  UpdateKeepAwake();
}

void Consent::OnLinkEvent(const std::string& name, const nlohmann::json& payload) {
  std::string device;
  if (payload.is_object()) {
    if (auto it = payload.find("device"); it != payload.end() && it->is_string())
      device = it->get<std::string>();
  }
  if (name == "wb.device.revoked") {
    {
      std::lock_guard<std::mutex> l(mu_);
      attached_.erase(device);
    }
    // A revoked (or expired) pairing takes back what its phone let the Companion read.
    EndReadsBy(device, "revoked");
    if (auto q = Releases()) q->DropQueuedBy(device, "revoked");
  } else {
    AuditRow r;
    if (name == "wb.remote.attached") {
      r.event = "attach";
      r.actor = "phone";
    } else if (name == "wb.remote.detached") {
      r.event = "detach";
      r.actor = "system";
    } else if (name == "wb.pair.done") {
      r.event = "pair";
      r.actor = "laptop";
    } else {
      return;
    }
    r.device_label = Label(device);
    r.outcome = "ok";
    Record(std::move(r));
  }
}

void Consent::RecordRead(const std::string& sid, const std::string& what, int64_t bytes,
                         const std::string& outcome, const std::string& detail) {
  std::string reason = "read_" + what;
  if (outcome != "ok") reason += ":" + detail;
  Rec("watch", "system", sid, "", bytes, outcome, reason);
}

}  // namespace quiv::consent
