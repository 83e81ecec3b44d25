/*
 * Seals and opens call signalling messages: a signal becomes a JSON payload in a public-key box,
 * and the box travels inside a base64url text envelope. On the way out, a signal goes through Seal
 * and SealKind to a Box and then EncodeEnvelope; on the way in, DecodeEnvelope yields the Box that
 * Open decrypts and checks in a numbered series. A Sealer keeps three capped tables under one
 * mutex: the last sequence number sent per call, the last accepted per call and peer, and the
 * clock offset per peer. Open changes its tables only once both the sequence number and the
 * timestamp have passed.
 */
#include "internal/calls/envelope.h"

#include <cctype>
#include <cmath>

#include <sodium.h>

#include "internal/base/encoding.h"
#include "internal/base/text.h"
#include "internal/keys/errors.h"
#include "internal/keys/holder.h"
#include "internal/keys/primitives.h"
#include "internal/keys/secure.h"

namespace quiv::calls {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

constexpr double kMaxSafe = 9007199254740991.0;  // 2^53 - 1

std::int64_t NowMs(const clock::Time& t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ASCII-style case folding byte by byte, for ids and fingerprints whose hex digits may differ in
// case: "sha-256 AB:CD" equals "sha-256 ab:cd". The cast to unsigned char is needed because
// std::tolower is undefined for negative values other than EOF.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The check number names the step in Open that refused. Kind and seq stay empty and 0 unless the
// caller fills them in, as Open does for stale_dropped.
OpenError Err(std::string code, int check, std::string msg) {
  return OpenError{std::move(code), check, std::move(msg), "", 0};
}

// Decides how Open reports a message outside the time window. Anything that could change the
// connection, including a message with no kind or with conflicting kinds, counts as affecting it;
// a plain notice such as "mic_muted" without sdp or candidate does not.
bool Affects(const std::string& kind, bool disagree, bool has_sdp, bool has_cand) {
  if (disagree || has_sdp || has_cand) return true;
  return kind.empty() || kind == "ice" || kind == "offer" || kind == "answer" || kind == "ice-restart" ||
         kind == "renegotiate";
}

// Only an absent member or JSON null counts as no candidate. An empty string dumps as two quote
// characters and an empty object as {}, so both count as present.
bool CandidatePresent(const json* c) {
  if (!c) return false;
  std::string t = c->dump();
  return !(t.empty() || t == "null");
}

}  // namespace

// The text is formatted before e is moved into the payload. Callers can match the kErrOpen mark or
// read the code and check number from the payload.
base::Error OpenRefusal(OpenError e) {
  std::string text = fmt::format("calls: open check {}: {}", e.check, e.msg);
  return base::Error::WithPayload(text, std::move(e)).Mark(kErrOpen);
}

bool MediaNotice(std::string_view k) {
  return k == "mic_muted" || k == "mic_unmuted" || k == "camera_paused" || k == "camera_resumed";
}
bool ScreenNotice(std::string_view k) { return k == "screen_share_start" || k == "screen_share_stop"; }
bool UpgradeNotice(std::string_view k) {
  return k == "upgrade_request" || k == "upgrade_accept" || k == "upgrade_decline" || k == "upgrade_ready" ||
         k == "upgrade_cancel" || k == "downgrade";
}

// The ordered JSON type keeps members in insertion order, so the text is always v, k, e. The kind
// k sits outside the box in the clear; Open takes its kind from the sealed payload instead.
std::string EncodeEnvelope(std::string_view k, const Box& box) {
  ojson e;
  e["enc"] = box.enc;
  e["spk"] = box.spk;
  e["nonce"] = box.nonce;
  e["ct"] = box.ct;
  ojson o;
  o["v"] = 1;
  o["k"] = std::string(k);
  o["e"] = std::move(e);
  return base::Base64RawUrlEncode(o.dump());
}

// Missing or null members leave empty strings rather than failing, and Open then refuses an empty
// nonce or ciphertext at check 1. A member of any other type rejects the whole box.
std::optional<Box> BoxOf(const json& j) {
  if (!j.is_object()) return std::nullopt;
  Box b;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"enc", &b.enc},
                          {"spk", &b.spk},
                          {"nonce", &b.nonce},
                          {"ct", &b.ct}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  return b;
}

base::Result<Envelope> DecodeEnvelope(std::string_view text) {
  // The limit applies to the encoded text, so oversized input is turned away before anything is
  // decoded or parsed.
  if (text.empty() || text.size() > kMaxEnvelope) return base::Fail(kErrEnvelopeSize);
  auto raw = base::Base64RawUrlDecode(text);
  if (!raw) return base::Fail(kErrEnvelopeNotOurs);
  // With exceptions turned off, a parse failure gives a discarded value, which is not an object
  // and so fails the next test.
  json o = json::parse(*raw, nullptr, false);
  if (!o.is_object()) return base::Fail(kErrEnvelopeNotOurs);
  auto v = o.find("v");
  // The version must be a JSON integer: 1 passes, while 1.0 parses as a float and is refused.
  if (v == o.end() || !v->is_number_integer() || v->get<std::int64_t>() != 1)
    return base::Fail(kErrEnvelopeNotOurs);
  Envelope env;
  if (auto k = o.find("k"); k != o.end() && !k->is_null()) {
    if (!k->is_string()) return base::Fail(kErrEnvelopeNotOurs);
    env.k = k->get<std::string>();
  }
  auto e = o.find("e");
  if (e == o.end()) return base::Fail(kErrEnvelopeNotOurs);
  auto box = BoxOf(*e);
  if (!box) return base::Fail(kErrEnvelopeNotOurs);
  env.box = std::move(*box);
  return env;
}

// Lets an id arrive as a string or a number and compares it as text later. 42 and 42.0 both become
// "42", and null becomes an empty string; booleans, arrays and objects are errors.
base::Result<std::string> FlexStr(const json& j) {
  if (j.is_null()) return std::string();
  if (j.is_string()) return j.get<std::string>();
  if (j.is_number_integer() || j.is_number_unsigned()) return j.dump();
  if (j.is_number_float()) {
    // The literal as written is gone once parsed; a whole number prints without a fraction.
    double d = j.get<double>();
    // The range test comes before the cast, since converting a double that does not fit an int64
    // is undefined. Fractions and larger values keep the library's own number text.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) <= kMaxSafe)
      return fmt::format("{}", static_cast<std::int64_t>(d));
    return j.dump();
  }
  return base::Fail(kErrNotAnID);
}

base::Result<std::string> FlexMember(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string();
  return FlexStr(*it);
}

// Returns the value of the first well-formed fingerprint line, without its prefix:
// "a=fingerprint:sha-256 AB:CD\r\n" gives "sha-256 AB:CD". Malformed lines are skipped and the
// search goes on. SealKind and Open both use it, so the two ends pick the same line from the same
// sdp.
std::optional<std::string> FingerprintLine(std::string_view sdp) {
  constexpr std::string_view kHead = "a=fingerprint:";
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  std::size_t pos = 0;
  // pos may equal the size when the text ends in a newline; substr then gives an empty line and
  // the loop ends at the break.
  while (pos <= sdp.size()) {
    std::size_t end = sdp.find('\n', pos);
    std::string_view line =
        sdp.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kHead)) {
      std::string_view rest = line.substr(kHead.size());
      while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
      std::size_t sp = rest.find(' ');
      // Needs exactly two non-empty parts split by one space. With a double space the second part
      // starts with a space and the whitespace test below rejects the line.
      if (sp != std::string_view::npos && sp > 0 && sp + 1 < rest.size()) {
        std::string_view a = rest.substr(0, sp), b = rest.substr(sp + 1);
        bool ok = true;
        for (char c : a) ok = ok && !ws(c);
        for (char c : b) ok = ok && !ws(c);
        if (ok) return std::string(rest);
      }
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// Accepts a bare candidate string or an object with the usual WebRTC members. Members of the wrong
// type are ignored, leaving those fields unset.
void ParseCandidate(const json& raw, Opened* out) {
  if (raw.is_string()) {
    out->candidate = raw.get<std::string>();
    return;
  }
  if (!raw.is_object()) return;
  if (auto c = raw.find("candidate"); c != raw.end() && c->is_string())
    out->candidate = c->get<std::string>();
  if (auto m = raw.find("sdpMid"); m != raw.end() && m->is_string()) out->sdp_mid = m->get<std::string>();
  if (auto i = raw.find("sdpMLineIndex"); i != raw.end() && i->is_number()) {
    double d = i->get<double>();
    // Rounds a fractional index to the nearest whole number after the range test has made the cast
    // well defined. Open later refuses an index outside 0 to 65535.
    if (std::isfinite(d) && std::fabs(d) <= kMaxSafe)
      out->sdp_mline_index = static_cast<std::int64_t>(std::nearbyint(d));
  }
}

RandFn SystemRand() {
  return [](char* out, std::size_t n) -> base::Status {
    // sodium_init may be called repeatedly: it returns 1 when already initialised and a negative
    // value only on failure.
    if (sodium_init() < 0) return base::Fail("calls: no random source");
    randombytes_buf(out, n);
    return {};
  };
}

// ---- Table ------------------------------------------------------------------------------------

std::int64_t* Sealer::Table::Find(const std::string& key) {
  // The pointer refers to the value inside the map entry, so it must be used while the Sealer's
  // mutex is held and before that entry is erased.
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second.first;
}

// Eviction follows first insertion, not use: updating a key keeps its place in order_ and never
// evicts. A new key in a full table pushes out the oldest one.
void Sealer::Table::Put(const std::string& key, std::int64_t value) {
  if (auto it = map_.find(key); it != map_.end()) {
    it->second.first = value;
    return;
  }
  if (map_.size() >= kTableCap && !order_.empty()) {
    map_.erase(order_.front());
    order_.pop_front();
  }
  order_.push_back(key);
  // The entry stores the iterator of its own place in order_, so Erase can unlink it without a
  // search.
  map_.emplace(key, std::make_pair(value, std::prev(order_.end())));
}

void Sealer::Table::Erase(const std::string& key) {
  auto it = map_.find(key);
  if (it == map_.end()) return;
  // order_ goes first because its iterator lives in the map entry that the next line destroys.
  order_.erase(it->second.second);
  map_.erase(it);
}

// ---- Sealer -----------------------------------------------------------------------------------

Sealer::Sealer(std::function<clock::Time()> now, RandFn rand) : now_(std::move(now)), rand_(std::move(rand)) {
  if (!rand_) rand_ = SystemRand();
}

std::size_t Sealer::SendSize() {
  std::lock_guard l(mu_);
  return send_.size();
}
std::size_t Sealer::RecvSize() {
  std::lock_guard l(mu_);
  return recv_.size();
}
std::size_t Sealer::OffsetSize() {
  std::lock_guard l(mu_);
  return offset_.size();
}

// Gate in front of SealKind: it lets through four connection kinds and the notices, and makes sure
// a notice carries no sdp, candidate or fingerprint. What the connection kinds must carry is
// checked in SealKind.
base::Result<Sealed> Sealer::Seal(keys::Holder* holder, std::string_view peer_key, const std::string& call_id,
                                  const std::string& self_id, const std::string& peer_id,
                                  std::string_view role, const Signal& s) {
  if (!holder) return base::Fail(keys::kErrLocked);
  if (peer_key.size() != 32) return base::Fail("calls: no usable key for the peer");
  const std::string& k = s.kind;
  if (k == "offer" || k == "answer" || k == "ice" || k == "renegotiate") {
  } else if (Notice(k)) {
    if (s.sdp || s.candidate || s.sdp_mid || s.sdp_mline_index || !s.fingerprint.empty())
      return base::Failf("calls: a {} carries nothing but its name", base::Quote(k));
  } else {
    return base::Failf("calls: a laptop does not seal a {}", base::Quote(k));
  }
  return SealKind(holder, peer_key, call_id, self_id, peer_id, role, s);
}

base::Result<Sealed> Sealer::SealKind(keys::Holder* holder, std::string_view peer_key,
                                      const std::string& call_id, const std::string& self_id,
                                      const std::string& peer_id, std::string_view role, const Signal& s) {
  if (!holder) return base::Fail(keys::kErrLocked);
  if (peer_key.size() != 32) return base::Fail("calls: no usable key for the peer");
  auto own = holder->PublicKey();
  if (!own) return base::Fail(own.error());
  ojson p;
  p["v"] = 1;
  p["callId"] = call_id;
  p["kind"] = s.kind;
  p["type"] = s.kind;
  p["fromUserId"] = self_id;
  p["toUserId"] = peer_id;
  // The sealed role uses offer and answer, not caller and callee. A caller seals "offer", and Open
  // on the callee's side expects exactly that.
  p["role"] = role == "caller" ? "offer" : "answer";
  std::optional<ojson> cand;
  std::optional<std::string> fp;
  if (s.kind == "ice") {
    // These content checks come before a sequence number is taken, so a signal refused here uses
    // none up.
    if (!s.candidate) return base::Fail("calls: a candidate carries a candidate");
    ojson c;  // members in byte order of their names
    c["candidate"] = *s.candidate;
    if (s.sdp_mline_index) c["sdpMLineIndex"] = *s.sdp_mline_index;
    if (s.sdp_mid) c["sdpMid"] = *s.sdp_mid;
    cand = std::move(c);
  } else if (s.kind == "offer" || s.kind == "answer" || s.kind == "renegotiate") {
    if (!s.sdp || s.sdp->empty()) return base::Fail("calls: an offer, answer or renegotiate carries an sdp");
    fp = FingerprintLine(*s.sdp);
    if (!fp) return base::Fail("calls: the sdp has no a=fingerprint line to bind");
    // A fingerprint named by the caller must match the one found in the sdp, ignoring case; an
    // empty one skips the comparison.
    if (!s.fingerprint.empty() && !EqualFold(s.fingerprint, *fp))
      return base::Fail("calls: the sdp's fingerprint is not the one the caller named");
  }
  std::int64_t seq;
  {
    // Reading and raising the counter under one lock keeps two concurrent seals of a call from
    // sharing a number. The first is 1. If the nonce or the sealing fails afterwards the number is
    // lost, which Open tolerates because it needs rising numbers, not consecutive ones.
    std::lock_guard l(mu_);
    std::int64_t* cur = send_.Find(call_id);
    seq = (cur ? *cur : 0) + 1;
    send_.Put(call_id, seq);
  }
  p["seq"] = seq;
  p["ts"] = NowMs(now_());
  if (fp) {
    p["sdp"] = *s.sdp;
  }
  if (cand) p["candidate"] = std::move(*cand);
  // The fingerprint is sealed next to the sdp it came from, so Open can compare the two.
  if (fp) p["fp"] = *fp;
  keys::SecureBytes plain = keys::SecureBytes::From(p.dump());
  char nonce[24];
  if (auto st = rand_(nonce, sizeof nonce); !st) return base::Fail(st.error());
  std::string_view nv(nonce, sizeof nonce);
  auto ct = holder->BoxSeal(plain.view(), nv, peer_key);
  // Wiped before the result is tested, so the plaintext is cleared on failure as well.
  plain.Wipe();
  if (!ct) return base::Fail(ct.error());
  Sealed out;
  out.box = Box{"box-v1", keys::EncodeB64(*own), keys::EncodeB64(nv), keys::EncodeB64(*ct)};
  out.seq = seq;
  return out;
}

// Check numbers label refusals and are not strictly the order of execution: a missing timestamp is
// refused as 9 before the sequence test, 8. A locked holder is returned as its own error rather
// than as an open refusal, so callers can tell it from a bad message.
base::Result<Opened> Sealer::Open(keys::Holder* holder, std::string_view peer_key, const std::string& call_id,
                                  const std::string& self_id, const std::string& peer_id,
                                  std::string_view role, const Box& box) {
  auto refuse = [](std::string code, int check, std::string msg) -> tl::unexpected<base::Error> {
    return base::Fail(OpenRefusal(Err(std::move(code), check, std::move(msg))));
  };
  if (box.enc != "box-v1" || box.nonce.empty() || box.ct.empty())
    return refuse("verify_failed", 1, "malformed or unsealed envelope");
  auto nonce = keys::DecodeB64(box.nonce);
  if (!nonce || nonce->size() != 24) return refuse("verify_failed", 1, "the nonce is not 24 bytes of base64");
  auto ct = keys::DecodeB64(box.ct);
  if (!ct || ct->empty()) return refuse("verify_failed", 1, "the ciphertext is not base64");
  if (!holder) return base::Fail(keys::kErrLocked);
  // Decryption uses the peer key passed in by the caller; the spk member of the box is not
  // consulted.
  if (peer_key.size() != 32) return refuse("verify_failed", 2, "no pinned key for the peer");
  auto plain = holder->BoxOpen(*ct, *nonce, peer_key);
  if (!plain) {
    if (plain.error().Is(keys::kErrLocked)) return base::Fail(plain.error());
    return refuse("mac", 2, "MAC verification failed");
  }
  // The plaintext is zeroed by SecureBytes on every way out; the parsed copy below is wiped too.
  json in = json::parse(plain->view(), nullptr, false);
  plain->Wipe();
  // Declared after the parsed value, so it is destroyed first and can still reach the strings on
  // every return below.
  struct WipeJson {
    json& j;
    ~WipeJson() {
      if (!j.is_object()) return;
      for (auto it = j.begin(); it != j.end(); ++it)
        if (it->is_string()) {
          auto& s = it->get_ref<std::string&>();
          sodium_memzero(s.data(), s.size());
        }
    }
  } wipe{in};
  if (!in.is_object()) return refuse("verify_failed", 3, "inner payload is not valid JSON");
  // Absent and null members pass and leave the output empty; only a present value of another type
  // breaks the shape.
  auto str = [&](const char* key, std::string* out) -> bool {
    auto it = in.find(key);
    if (it == in.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  std::string kind, type, fpv, sdp;
  bool has_sdp = false;
  auto in_call = FlexMember(in, "callId");
  auto in_from = FlexMember(in, "fromUserId");
  auto in_to = FlexMember(in, "toUserId");
  bool shape = in_call && in_from && in_to && str("kind", &kind) && str("type", &type) && str("fp", &fpv);
  std::string rolew;
  shape = shape && str("role", &rolew);
  if (auto it = in.find("sdp"); it != in.end() && !it->is_null()) {
    if (!it->is_string())
      shape = false;
    else {
      sdp = it->get<std::string>();
      has_sdp = true;
    }
  }
  const json* seqv = nullptr;
  const json* tsv = nullptr;
  if (auto it = in.find("seq"); it != in.end() && !it->is_null()) {
    if (!it->is_number()) shape = false;
    seqv = &*it;
  }
  if (auto it = in.find("ts"); it != in.end() && !it->is_null()) {
    if (!it->is_number()) shape = false;
    tsv = &*it;
  }
  if (auto it = in.find("v"); it != in.end() && !it->is_null() && !it->is_number()) shape = false;
  if (!shape) return refuse("verify_failed", 3, "inner payload is not valid JSON");
  if (!EqualFold(*in_call, call_id)) return refuse("verify_failed", 4, "callId mismatch");
  if (*in_from == self_id) return refuse("verify_failed", 5, "reflected frame (from == self)");
  if (*in_from != peer_id) return refuse("verify_failed", 5, "sender is not the pinned peer");
  if (*in_to != self_id) return refuse("verify_failed", 6, "frame not addressed to us");
  // The sender must hold the opposite role: when we are the caller, the payload has to say
  // "answer".
  if (rolew != (role == "caller" ? "answer" : "offer"))
    return refuse("verify_failed", 7, "sender role mismatch");
  // ts must be finite and within +-2^53 ms so the window arithmetic cannot overflow.
  if (!tsv) return refuse("verify_failed", 9, "missing timestamp");
  double tsd = tsv->get<double>();
  if (!std::isfinite(tsd) || std::fabs(tsd) > kMaxSafe)
    return refuse("verify_failed", 9, "missing timestamp");
  std::int64_t ts = static_cast<std::int64_t>(tsd);
  // Only noted here and refused at check 10, after the time test, where a conflict also makes
  // Affects return true.
  bool disagree = !kind.empty() && !type.empty() && kind != type;
  std::string resolved = kind.empty() ? type : kind;
  auto cand_it = in.find("candidate");
  const json* cand = cand_it == in.end() ? nullptr : &*cand_it;
  bool has_cand = CandidatePresent(cand);
  std::int64_t seq = 0;
  {
    std::lock_guard l(mu_);
    bool seq_ok = false;
    if (seqv) {
      double sd = seqv->get<double>();
      // Whole numbers from 1 to 2^53 - 1 are accepted, where a double is still exact; 3.0 counts
      // as 3, while 2.5 is refused.
      if (std::isfinite(sd) && sd >= 1 && sd <= kMaxSafe && sd == std::floor(sd)) {
        seq = static_cast<std::int64_t>(sd);
        seq_ok = true;
      }
    }
    // Lowercased to match the case-insensitive callId test above, so different spellings of one
    // call id share one counter.
    std::string rkey = call_id + ":" + peer_id;
    for (auto& c : rkey) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::int64_t* last = recv_.Find(rkey);
    // Numbers must rise but may skip: after 5, both 5 and 4 are refused and 7 is accepted, after
    // which 6 is too late.
    if (!seq_ok || seq <= (last ? *last : 0)) return refuse("seq_replay", 8, "seq replay or out of order");
    std::int64_t now = NowMs(now_());
    std::int64_t delta = ts - now;  // both within 2^53: no overflow
    std::int64_t* off = offset_.Find(peer_id);
    // The first message from a peer may be off by 180000 ms and sets the peer's clock offset;
    // later ones must stay within 60000 ms of it. With a first delta of 100000, a later 150000
    // gives a skew of 50000 and passes, while 30000 gives -70000 and is refused.
    std::int64_t window = off ? 60000 : 180000;
    std::int64_t skew = delta - (off ? *off : 0);
    if (skew > window || skew < -window) {
      std::string msg = fmt::format("stale timestamp, clock skew (deltaMs={} window={}ms)", delta, window);
      if (Affects(resolved, disagree, has_sdp, has_cand)) return refuse("clock_skew", 9, msg);
      // A late notice gets its own code together with its kind and sequence number, so the caller
      // can tell what was dropped.
      OpenError e = Err("stale_dropped", 9, msg);
      e.kind = resolved;
      e.seq = seq;
      return base::Fail(OpenRefusal(std::move(e)));
    }
    // Recorded only after both tests pass, so a stale message does not use up its number. A
    // message refused at check 10 below has already used its own. The offset is set once and not
    // adjusted by later messages.
    recv_.Put(rkey, seq);
    if (!off) offset_.Put(peer_id, delta);
  }
  if (disagree) return refuse("verify_failed", 10, "inner kind and type disagree");
  if (resolved.empty()) return refuse("verify_failed", 10, "empty inner kind");
  Opened out;
  out.kind = resolved;
  // Names the sender's role, not ours: "offer" in the payload means the caller sent it.
  out.role = rolew == "offer" ? "caller" : "callee";
  out.seq = seq;
  if (has_sdp) {
    auto line = FingerprintLine(sdp);
    // A sealed fingerprint must match the one in the sdp, and an sdp without a fingerprint line
    // fails too.
    if (!fpv.empty() && (!line || !EqualFold(fpv, *line)))
      return refuse("verify_failed", 10, "the sdp's fingerprint is not the one the seal binds");
    // A renegotiate may pass without a fingerprint line when the payload names none; an offer or
    // answer may not.
    if ((resolved == "offer" || resolved == "answer") && !line)
      return refuse("verify_failed", 10, "the sdp has no a=fingerprint line");
    out.sdp = sdp;
    out.fingerprint = line.value_or("");
  } else if (resolved == "offer" || resolved == "answer") {
    return refuse("verify_failed", 10, "an offer or answer carries no sdp");
  }
  if (has_cand) ParseCandidate(*cand, &out);
  // True when the message carried neither sdp nor candidate, as with a notice.
  out.bare = !has_sdp && !has_cand;
  // Nothing leaves that the window's result record cannot carry.
  bool fits = (!out.sdp || base::RuneCount(*out.sdp) <= 65536) &&
              (!out.candidate || base::RuneCount(*out.candidate) <= 4096) &&
              (!out.sdp_mid || base::RuneCount(*out.sdp_mid) <= 64) &&
              base::RuneCount(out.fingerprint) <= 200 &&
              (!out.sdp_mline_index || (*out.sdp_mline_index >= 0 && *out.sdp_mline_index <= 65535));
  if (!fits) return refuse("verify_failed", 10, "the signal does not fit what a window is given");
  return out;
}

void Sealer::Forget(const std::string& call_id, const std::string& peer_id) {
  std::lock_guard l(mu_);
  send_.Erase(call_id);
  std::string prefix = call_id + ":";
  recv_.EraseIf([&](const std::string& k) { return k.starts_with(prefix); });
  // The offset belongs to the peer, not to the call, so after this the peer's next message is
  // judged by the wider first-contact window again.
  offset_.Erase(peer_id);
}

}  // namespace quiv::calls
