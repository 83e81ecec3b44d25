/*
 * Turns proposed session actions into cards on phones and holds them until they are taken,
 * dropped, replaced or expired. OfferDraft cleans and checks a draft, then stores it and sends the
 * card built by Frame; a proposal is sent without being stored. ReshowDraft and PushTo build the
 * card again from the stored draft and the session's present record. drafts_ and order_ hold the
 * same ids and change together under mu_, with order_ keeping arrival order. Methods that remove
 * drafts in bulk collect the ids under the lock and call SendGone once it is released.
 */
#include "internal/consent/consent_draft.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/digest.h"
#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/consent/consent_queue.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;

// 27 bytes: the digest's domain, the same wherever a card's digest is made or compared.
constexpr std::string_view kDraftDomain = "quivlets-wb-draft-sha256-v1";
// Stops the build when the label's length changes, since its bytes go into each digest. An edit
// that keeps 27 bytes still passes here and still changes the digests.
static_assert(kDraftDomain.size() == 27);

// Gives a form for comparing names without regard to case: "OTHER" and "Other" both become
// "other". Composing also makes a letter followed by a combining accent equal to the single
// accented character.
std::string Fold(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  // A negative result means the mapping failed, for instance on invalid UTF-8. The input is then
  // compared as it stands, and there is no buffer to free.
  if (n < 0) return s;
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

// Plain ASCII comparison, so the locale plays no part and bytes of 128 and above, negative where
// char is signed, never match.
bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Works by code point, not by byte, because a C1 control takes two bytes in UTF-8 and its second
// byte also occurs inside ordinary characters.
std::string CleanDraftText(std::string_view text) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    auto n = utf8proc_iterate(p, left, &c);
    // Stepping over one byte keeps the loop moving on bad input. Each such byte yields its own
    // three-byte U+FFFD, so the result can be longer than the input.
    if (n <= 0) {
      c = 0xFFFD;
      n = 1;
    }
    p += n;
    left -= n;
    // Must come before the control test below, which would drop these three and join the words
    // around them. CR LF gives two spaces.
    if (c == '\t' || c == '\r' || c == '\n') {
      out.push_back(' ');
      continue;
    }
    if (c < 32 || c == 127 || (c >= 128 && c <= 159)) continue;
    utf8proc_uint8_t buf[4];
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(utf8proc_encode_char(c, buf)));
  }
  // Trimming comes last because dropped controls can leave only blanks: space, tab, 0x01, LF,
  // space becomes four spaces and then the empty string.
  size_t a = 0, b = out.size();
  while (a < b && Space(out[a])) ++a;
  while (b > a && Space(out[b - 1])) --b;
  return out.substr(a, b - a);
}

// The order of the fields is part of the digest. The zero bytes mark where each field ends, so sid
// "ab" with an empty grant differs from sid "a" with grant "b".
std::string DraftHash(const std::string& kind, const std::string& sid, const std::string& grant,
                      const std::string& name, const std::string& text) {
  std::string in;
  for (std::string_view piece :
       {std::string_view(kDraftDomain), std::string_view(kind), std::string_view(sid),
        std::string_view(grant), std::string_view(name), std::string_view(text)}) {
    in.append(piece);
    in.push_back('\0');
  }
  return base::Sha256Hex(in);
}

std::string WbTime(base::Time t) {
  return base::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(t));
}

// Cleaning first matters for a trailing slash: "/home/ann/code/proj/" gives "proj" instead of an
// empty name.
std::string LastElement(const std::string& path) {
  std::string p = workbench::CleanPath(path);
  auto slash = p.find_last_of('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

Drafts::Drafts(DraftsConfig cfg) : cfg_(std::move(cfg)) {
  if (!cfg_.clock) cfg_.clock = clock::Real();
}

std::string Drafts::NewID() {
  if (cfg_.new_id) return cfg_.new_id();
  // A version-4 UUID.
  std::string b = base::RandomBytes(16);
  // Puts the version, 4, in the high half of byte 6: 0xFF becomes 0x4F.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, the UUID variant: 0xFF becomes 0xBF, so this hex digit is 8, 9, a
  // or b.
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);
  const std::string h = base::HexEncode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

// Writes the audit row and builds the error in one step, so a refusal made here can't go
// unrecorded. Only the sid of the draft is read, which lets ReshowDraft pass an otherwise empty
// one.
ConsentError Drafts::Refuse(const Draft& d, const std::string& reason, const std::string& msg) {
  if (cfg_.audit) cfg_.audit("release", "system", d.sid, 0, "refused", reason);
  return ConsentError{reason, msg};
}

// The caller holds mu_ and must pass the returned ids to SendGone after letting it go; otherwise
// phones keep showing cards that no longer exist.
std::vector<std::string> Drafts::PurgeLocked(base::Time now) {
  std::vector<std::string> gone;
  for (auto it = order_.begin(); it != order_.end();) {
    auto d = drafts_.find(*it);
    // Strictly greater: a draft aged exactly 600 s stays, one aged 601 s goes.
    if (d != drafts_.end() && now - d->second.created > kDraftLife) {
      gone.push_back(*it);
      drafts_.erase(d);
      it = order_.erase(it);
      continue;
    }
    ++it;
  }
  return gone;
}

void Drafts::Purge() {
  std::vector<std::string> gone;
  {
    std::lock_guard l(mu_);
    gone = PurgeLocked(cfg_.clock->Now());
  }
  SendGone(gone, "expired");
}

// Counts what is stored, including drafts past their life that no purge has removed yet.
size_t Drafts::Waiting() {
  std::lock_guard l(mu_);
  return drafts_.size();
}

void Drafts::SendGone(const std::vector<std::string>& ids, const std::string& reason,
                      const std::string& device) {
  if (!cfg_.send) return;
  for (const auto& id : ids)
    cfg_.send(json{{"t", "wb.draft.gone"}, {"draft_id", id}, {"reason", reason}}, device);
}

// A one-use seat is known only from the draft, so it is tried first. Otherwise the seat is looked
// up afresh, and one closed since the offer gives nothing.
std::optional<Seat> Drafts::CardSeat(const Draft& d) {
  if (!d.one_use_seat.empty()) {
    Seat s;
    s.id = d.one_use_seat;
    s.sid = d.sid;
    return s;
  }
  return cfg_.seat_for ? cfg_.seat_for(d.sid) : std::nullopt;
}

std::vector<std::string> Drafts::LabelsOf(const Draft& d) {
  if (!cfg_.labels || d.text.empty()) return {};
  return cfg_.labels(d.sid, d.text);
}

// The digest covers the draft's own fields. For kinds other than start, OfferDraft has emptied
// grant_id and name, so the session name shown on the card is not part of it. rec is read only for
// those kinds.
json Drafts::Frame(const Draft& d, const std::string& seat_id, const std::vector<std::string>& labels,
                   const workbench::Record& rec, bool queued) {
  json o = {{"draft_id", d.id},
            {"sid", d.sid},
            {"seat_id", d.kind == "start" ? "" : seat_id},
            {"kind", d.kind},
            {"text", d.text},
            {"sha256", DraftHash(d.kind, d.sid, d.grant_id, d.name, d.text)},
            {"expires_at", WbTime(d.created + kDraftLife)}};
  if (d.kind == "start") {
    o["name"] = d.name;
    o["grant_id"] = d.grant_id;
    if (!d.repo.empty()) o["repo"] = d.repo;
  } else {
    o["name"] = rec.name;
    o["branch"] = rec.branch;
    o["repo"] = LastElement(rec.cwd);
  }
  if (!labels.empty()) o["labels"] = labels;
  json f = {{"t", "wb.draft"}};
  // The mark goes on both the frame and the card inside it; a card not in the queue has neither
  // key.
  if (queued) {
    o["queued"] = true;
    f["queued"] = true;
  }
  f["draft"] = std::move(o);
  return f;
}

// Matches a grant by its exact id or by its folder name without regard to case, and answers only
// when a single grant fits.
std::optional<workbench::Grant> Drafts::StartGrant(const std::string& repo_in) {
  std::string repo = repo_in;
  while (!repo.empty() && Space(repo.back())) repo.pop_back();
  size_t a = 0;
  while (a < repo.size() && Space(repo[a])) ++a;
  repo = repo.substr(a);
  if (repo.empty() || !cfg_.repo_grants) return std::nullopt;
  std::optional<workbench::Grant> found;
  int matches = 0;
  const std::string want = Fold(repo);
  for (const auto& g : cfg_.repo_grants()) {
    if (g.id == repo || Fold(LastElement(g.repo)) == want) {
      ++matches;
      found = g;
    }
  }
  // Zero matches and several matches end alike, so an ambiguous name never picks a folder by list
  // order.
  if (matches != 1) return std::nullopt;
  return found;
}

// Takes the draft by value because the checks rewrite it: what is hashed, stored and shown is the
// cleaned form. The order of the checks decides which reason is reported when several apply.
tl::expected<std::pair<std::string, std::vector<std::string>>, ConsentError> Drafts::OfferDraft(Draft d) {
  using R = tl::expected<std::pair<std::string, std::vector<std::string>>, ConsentError>;
  auto refuse = [&](const char* reason, const char* msg) -> R {
    return tl::unexpected(Refuse(d, reason, msg));
  };
  if (d.origin != "app_ws")
    return refuse("origin_refused", "only a turn you started may draft into a terminal");
  if (cfg_.paused && cfg_.paused()) return refuse("paused", "Workbench is paused");
  // An unset enabled callback counts as off, while an unset paused callback counts as not paused.
  if (!cfg_.enabled || !cfg_.enabled()) return refuse("not_enabled", "phone use is off at this laptop");
  if (d.kind == "stop" || d.kind == "interrupt") {
    d.text.clear();
    d.grant_id.clear();
    d.name.clear();
  } else if (d.kind == "start") {
    d.text.clear();
    d.sid.clear();
    // The limit is in bytes and applies after cleaning, which can lengthen the name.
    d.name = CutUTF8(CleanDraftText(d.name), 80);
    if (d.grant_id.empty()) return refuse("bad_message", "a start names a repo grant");
    if (cfg_.grants) {
      auto g = cfg_.grants->Lookup(d.grant_id);
      if (!g) return refuse("not_found", "no folder is shared as a code folder under that grant");
      if (!g->repo.empty()) d.repo = LastElement(g->repo);
    }
  } else if (d.kind == "text" || d.kind == "proposal") {
    d.text = CleanDraftText(d.text);
    // Size is measured after cleaning, in bytes: 4000 pass and 4001 are refused. Refusing empty
    // text here also makes the look at text[0] below valid.
    if (d.text.empty() || d.text.size() > kMaxDraftText) return refuse("bad_message", "empty or too long");
    // The text is already trimmed, so leading blanks can't hide the prefix. A proposal is exempt.
    if (d.kind == "text" && (d.text[0] == '!' || d.text[0] == '/' || d.text[0] == '#'))
      return refuse("command_prefix",
                    "a draft that begins with ! / or # would run as a command, not read as a message");
  } else {
    return refuse("bad_message", "unknown draft");
  }
  workbench::Record rec;
  // The other kinds need a live session, whose record fills the card. Grant and name are cleared
  // so that the digest is taken over empty strings for them.
  if (d.kind != "start") {
    auto r = cfg_.sessions ? cfg_.sessions->Get(d.sid)
                           : base::Result<workbench::Record>(base::Fail("consent: none"));
    if (!r || r->Finished()) return refuse("unknown_session", "no live session");
    rec = *r;
    d.grant_id.clear();
    d.name.clear();
  }
  if (d.id.empty()) d.id = NewID();
  std::vector<std::string> labels = LabelsOf(d);
  const base::Time now = cfg_.clock->Now();
  // Leaves before the seat and mode checks and before the store. Since nothing waits for a later
  // phone, a send that reaches none is a refusal.
  if (d.kind == "proposal") {
    json p = {{"proposal_id", d.id},
              {"sid", d.sid},
              {"text", d.text},
              {"drafted_by", "companion"},
              {"expires_at", WbTime(now + kDraftLife)}};
    if (!labels.empty()) p["labels"] = labels;
    const int got = cfg_.send ? cfg_.send(json{{"t", "wb.propose"}, {"proposal", p}}, "") : 0;
    if (got == 0) return refuse("no_phone", "no phone is connected to take it");
    if (cfg_.audit)
      cfg_.audit("release", "system", d.sid, static_cast<int64_t>(d.text.size()), "ok", "proposal");
    return std::pair{d.id, labels};
  }
  std::string seat_id;
  bool minted = false;
  if (d.kind != "start") {
    auto seat = cfg_.seat_for ? cfg_.seat_for(d.sid) : std::nullopt;
    if (!seat) {
      // Without a laptop seat, only a "claude" session started as a seat session gets a seat of
      // its own, good for this one draft.
      if (rec.kind != "claude" || !rec.seat)
        return refuse("not_seat_session",
                      "that session was not started as a seat session: start one with `quivlets claude "
                      "--companion` or the desktop app's New session box");
      d.one_use_seat = "seat1-" + NewID();
      seat_id = d.one_use_seat;
      minted = true;
    } else {
      seat_id = seat->id;
    }
  }
  if (d.kind == "text") {
    const std::string mode = cfg_.prompts ? cfg_.prompts->Mode(d.sid) : "";
    // A list of accepted modes: an unknown or empty mode is refused, as is a missing prompts
    // source. "auto" also needs auto_seat to agree.
    const bool ok = mode == "plan" || mode == "manual" || mode == "default" || mode == "acceptEdits" ||
                    (mode == "auto" && cfg_.auto_seat && cfg_.auto_seat(d.sid));
    if (!ok) return refuse("mode_refused", "that session is in a mode that does not take throw-ins");
    if (cfg_.prompts && !cfg_.prompts->PendingPrompts(d.sid).empty())
      return refuse("prompt_pending", "a prompt is open in that session");
  }
  d.created = now;
  std::vector<std::string> expired, replaced;
  bool dup = false;
  {
    std::lock_guard l(mu_);
    // Purging first frees places, so a live draft is not evicted while expired ones still count
    // towards the 32. It also frees an expired draft's id for use again.
    expired = PurgeLocked(now);
    // Only noted here, because refusing writes an audit row and that must wait until the lock is
    // released.
    if (drafts_.count(d.id)) {
      dup = true;
    } else {
      order_.push_back(d.id);
      drafts_[d.id] = d;
      // Evicts from the front, the oldest; the new draft is at the back and stays.
      while (order_.size() > kMaxDrafts) {
        replaced.push_back(order_.front());
        drafts_.erase(order_.front());
        order_.pop_front();
      }
    }
  }
  // Comes before the duplicate refusal: these drafts are already out of the store, so the phones
  // must hear of it either way.
  SendGone(expired, "expired");
  if (dup) return refuse("bad_message", "that draft id is already waiting for a release");
  SendGone(replaced, "replaced");
  if (minted && cfg_.audit) cfg_.audit("seat", "system", d.sid, 0, "ok", "one_use_minted");
  // The count of takers is not checked. The draft is stored and PushTo shows it to a phone that
  // attaches later.
  if (cfg_.send) cfg_.send(Frame(d, seat_id, labels, rec), "");
  return std::pair{d.id, labels};
}

// An empty result means success. The draft is copied out under the lock, and the sending works on
// the copy.
Refusal Drafts::ReshowDraft(const std::string& sid, const std::string& draft_id,
                            const std::string& text_sha) {
  std::optional<Draft> d;
  std::vector<std::string> expired;
  {
    std::lock_guard l(mu_);
    expired = PurgeLocked(cfg_.clock->Now());
    if (auto it = drafts_.find(draft_id); it != drafts_.end()) d = it->second;
  }
  SendGone(expired, "expired");
  // A released text waiting in the queue is shown again to the phone that released it.
  std::optional<QueuedRelease> queued;
  if (!d && queue_) {
    queued = queue_->Find(draft_id);
    if (queued) d = queued->d;
  }
  // Refusals are recorded under the session that was asked for, not the one the draft belongs to.
  Draft probe;
  probe.sid = sid;
  auto lower = [](std::string s) {
    for (auto& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  };
  // A missing draft, another session's draft and a differing digest share one reason. Digests are
  // compared only when both sides have one, with the case of the hex letters ignored.
  if (!d || d->sid != sid ||
      (!text_sha.empty() && !d->src_sha.empty() && lower(text_sha) != lower(d->src_sha)))
    return Refuse(probe, "unknown_draft", "no such draft here");
  auto rec =
      cfg_.sessions ? cfg_.sessions->Get(sid) : base::Result<workbench::Record>(base::Fail("consent: none"));
  if (!rec || rec->Finished()) return Refuse(probe, "unknown_session", "no live session");
  int got = 0;
  // Uses the seat saved with the release and sends only to the phone that made it.
  if (queued) {
    if (cfg_.send && !queued->dev.empty())
      got = cfg_.send(Frame(*d, queued->seat_id, LabelsOf(*d), *rec, true), queued->dev);
  } else {
    auto seat = CardSeat(*d);
    if (!seat) return Refuse(probe, "no_seat", "the seat closed");
    got = cfg_.send ? cfg_.send(Frame(*d, seat->id, LabelsOf(*d), *rec), "") : 0;
  }
  if (got > 0) {
    if (cfg_.audit) cfg_.audit("release", "system", sid, 0, "ok", "shown");
    return std::nullopt;
  }
  // No phone took the card now, but one is paired and use is on, so waiting for it counts as
  // success.
  if (cfg_.paired && cfg_.paired() > 0 && cfg_.enabled && cfg_.enabled()) {
    if (cfg_.audit) cfg_.audit("release", "system", sid, 0, "ok", "waiting_phone");
    return std::nullopt;
  }
  return Refuse(probe, "no_phone", "no phone is paired to show it on");
}

void Drafts::PushTo(const std::string& device) {
  std::vector<Draft> waiting;
  std::vector<std::string> expired;
  {
    std::lock_guard l(mu_);
    expired = PurgeLocked(cfg_.clock->Now());
    // at() throws for a missing id, so this relies on each id in order_ having its entry in
    // drafts_.
    for (const auto& id : order_) waiting.push_back(drafts_.at(id));
  }
  SendGone(expired, "expired");
  if (!cfg_.send) return;
  for (const auto& d : waiting) {
    workbench::Record rec;
    if (d.kind != "start") {
      auto r =
          cfg_.sessions ? cfg_.sessions->Get(d.sid) : base::Result<workbench::Record>(base::Fail("none"));
      // An ended session skips its own card and the rest still go out.
      if (!r || r->Finished()) continue;
      rec = *r;
    }
    auto seat = CardSeat(d);
    // A start has no session yet and goes out without a seat; other kinds need one.
    if (!seat && d.kind != "start") continue;
    cfg_.send(Frame(d, seat ? seat->id : "", LabelsOf(d), rec), device);
  }
  // Then the releases this phone made that still wait for a turn end.
  if (!queue_ || device.empty()) return;
  for (const auto& r : queue_->ForDevice(device)) {
    auto rec =
        cfg_.sessions ? cfg_.sessions->Get(r.d.sid) : base::Result<workbench::Record>(base::Fail("none"));
    if (!rec || rec->Finished()) continue;
    cfg_.send(Frame(r.d, r.seat_id, LabelsOf(r.d), *rec, true), device);
  }
}

int Drafts::Drop(const std::string& reason) {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    ids.assign(order_.begin(), order_.end());
    order_.clear();
    drafts_.clear();
  }
  SendGone(ids, reason);
  return static_cast<int>(ids.size());
}

// With keep_one_use set, drafts that carry their own seat stay, as they do not depend on the
// laptop seat that is ending.
void Drafts::DropWhere(const std::string& sid, const std::string& reason, bool keep_one_use) {
  std::vector<std::string> ids;
  {
    std::lock_guard l(mu_);
    for (auto it = order_.begin(); it != order_.end();) {
      const Draft& d = drafts_.at(*it);
      if (d.sid == sid && !(keep_one_use && !d.one_use_seat.empty())) {
        ids.push_back(*it);
        // The map entry goes first because its key is read through the iterator that the next line
        // invalidates. d must not be used after this.
        drafts_.erase(*it);
        it = order_.erase(it);
        continue;
      }
      ++it;
    }
  }
  SendGone(ids, reason);
}

// Finding and removing happen under one lock, so of two callers with the same id only one gets the
// draft.
std::optional<Draft> Drafts::Take(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = drafts_.find(id);
  if (it == drafts_.end()) return std::nullopt;
  Draft d = std::move(it->second);
  drafts_.erase(it);
  order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
  return d;
}

std::optional<Draft> Drafts::Peek(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = drafts_.find(id);
  if (it == drafts_.end()) return std::nullopt;
  return it->second;
}

// The id, creation time and one-use seat stay empty for OfferDraft to fill. source_sha256 is kept
// as src_sha, which ReshowDraft later compares.
tl::expected<Offered, ConsentError> Drafts::Offer(const DraftOffer& o) {
  Draft d;
  d.kind = o.kind;
  d.sid = o.sid;
  d.text = o.text;
  d.origin = o.turn_origin;
  d.grant_id = o.grant_id;
  d.name = o.name;
  d.src_sha = o.source_sha256;
  auto r = OfferDraft(std::move(d));
  if (!r) return tl::unexpected(r.error());
  return Offered{r->first, r->second};
}

Refusal Drafts::Reshow(const std::string& sid, const std::string& draft_id, const std::string& text_sha256) {
  return ReshowDraft(sid, draft_id, text_sha256);
}

std::optional<std::pair<std::string, std::string>> Drafts::StartGrantFor(const std::string& repo) {
  auto g = StartGrant(repo);
  if (!g) return std::nullopt;
  return std::pair{g->id, g->repo};
}

}  // namespace quiv::consent
