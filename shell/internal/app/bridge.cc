/*
 * Takes calls from the app's windows, tests what the calling window may ask, and passes them on to
 * the daemon link or to the optional hooks in p_. Service ties startup, shutdown and Dispatch to
 * one Bridge, and SetLink has to come before startup, which fails without a link. A face line
 * passes the gate and the group-verb test before the link gets it. Separate mutexes cover the link
 * and stops, the pending call, and the voice note; link, window and voice calls are made after
 * these are released. FolderGrant and SessionTerminal do their own exchanges with the daemon.
 */
#include "internal/app/bridge.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/base/encoding.h"
#include "internal/shellcopy/shellcopy.h"
#include "pkg/nodeapi/catalogue.h"
#include "pkg/nodeapi/json_text.h"
#include "pkg/nodeapi/methods.h"

namespace quiv::app {

namespace {

using json = nlohmann::json;

// The methods a Bless may be armed for in the panel and rooms windows: the catalogue's witnessed
// calls a face may make; and the canvas's two.
const std::set<std::string, std::less<>>& BlessMethods() {
  // Built once, on the first call, and shared from then on. A witnessed call that the catalogue
  // does not know, or that lacks the face kind, is left out, so ArmBless refuses it.
  static const std::set<std::string, std::less<>> m = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& w : nodeapi::WitnessedCalls()) {
      const nodeapi::MethodInfo* info = nodeapi::FindMethod(w.method);
      if (info && (info->kinds & nodeapi::kKindFace) != 0) out.emplace(w.method);
    }
    return out;
  }();
  return m;
}
// A fixed pair, not drawn from the catalogue. CanvasHoldRule below lists the same two methods, so
// a change to one list belongs in the other as well.
const std::set<std::string, std::less<>>& CanvasBlessMethods() {
  static const std::set<std::string, std::less<>> m = {std::string(nodeapi::method::HandsApprove::kName),
                                                       std::string(nodeapi::method::WbApprove::kName)};
  return m;
}

// The bounds count the characters after the first letter, so the whole word is one longer:
// LowerWord(s, 1, 31) takes 2 to 32 characters. "a_1" passes, "1a" and "Ab" do not. The empty test
// has to come first, because s.size() - 1 would wrap around on an empty view.
bool LowerWord(std::string_view s, size_t min_rest, size_t max_rest) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return false;
  if (s.size() - 1 < min_rest || s.size() - 1 > max_rest) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}
// One to 48 characters. GroupCallKeys uses it to decide whether a daemon's reason may be quoted in
// an error.
bool ReasonWord(std::string_view s) { return LowerWord(s, 0, 47); }
bool PlaceWord(std::string_view s) { return LowerWord(s, 1, 31); }
bool RoomID(std::string_view s) { return LowerWord(s, 0, 31); }

// An empty window name counts as the panel or rooms here, in line with ArmBless, which also
// accepts a caller without a name for those two.
bool PanelRoomsOrNone(std::string_view w) { return w.empty() || w == "panel" || w == "rooms"; }

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: std::tolower is undefined for a negative char, which a
  // UTF-8 byte can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Text made only of white space gives an empty string; the npos test keeps substr from being
// called with a start past the end.
std::string Trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  size_t b = s.find_last_not_of(ws);
  return std::string(s.substr(a, b - a + 1));
}

}  // namespace

const std::vector<std::string_view>& BridgeMethods() { return bound::MethodNames(); }

// Reads a target from a window's JSON. A key that is absent keeps the default of ArmSpec, a key of
// the wrong type refuses the whole target, and each refusal has the same text. Whether the window
// and method may be armed is left to ArmBless.
base::Result<ArmSpec> ReadArmSpec(std::string_view text) {
  const auto refused = [] { return base::Fail("bridge: not a place a Bless can be given"); };
  // Exceptions are turned off, so malformed text comes back as a discarded value instead of
  // throwing through the call.
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return refused();
  ArmSpec s;
  auto str = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto num = [&](const char* k, double& out) {
    auto it = v.find(k);
    if (it == v.end()) return true;
    if (!it->is_number()) return false;
    out = it->get<double>();
    // A NaN would slip through the range test below, since every comparison with it is false, so
    // only finite numbers are let past here.
    return std::isfinite(out);
  };
  if (!str("window", s.window) || !str("method", s.method) || !str("subject", s.subject)) return refused();
  if (!num("x", s.x) || !num("y", s.y) || !num("w", s.w) || !num("h", s.h)) return refused();
  if (auto it = v.find("shortcut"); it != v.end()) {
    if (!it->is_boolean()) return refused();
    s.shortcut = it->get<bool>();
  }
  // A target is a place on screen: no negative size, nothing larger than any display.
  constexpr double kMax = 10000;
  // The limits are inclusive: a width of 10000 passes, 10001 does not. x and y may be negative,
  // down to -10000, while w and h may not.
  if (s.w < 0 || s.h < 0 || s.w > kMax || s.h > kMax || std::abs(s.x) > kMax || std::abs(s.y) > kMax)
    return refused();
  return s;
}

// The pointer is kept bare and never deleted here. Methods copy it under mu_ and use it after
// unlocking, so a link that is replaced must stay alive until calls already using it have
// returned.
void Bridge::SetLink(FaceLink* link) {
  std::lock_guard<std::mutex> l(mu_);
  link_ = link;
}

// Added at the back, while RunStops walks from back to front, so the stop registered last runs
// first, as with nested set-up and tear-down.
void Bridge::OnStop(std::string name, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  stops_.emplace_back(std::move(name), std::move(fn));
}

// Added at the front, so it runs after all stops from OnStop. With OnStop a, OnStop b, AddShutdown
// c, AddShutdown d, the deque holds d, c, a, b and the run order is b, a, c, d.
void Bridge::AddShutdown(std::string name, std::function<void()> fn) {
  std::lock_guard<std::mutex> l(mu_);
  stops_.emplace_front(std::move(name), std::move(fn));
}

// The names come in stored order, which is the reverse of the order RunStops runs them in.
std::vector<std::string> Bridge::StopNames() const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, fn] : stops_) out.push_back(name);
  return out;
}

// The deque is swapped out under the lock and run without it. A stop can therefore call OnStop or
// StopNames without a deadlock, and a second RunStops does not repeat what the first one took. A
// stop registered during the run is not part of that run.
void Bridge::RunStops() {
  std::deque<std::pair<std::string, std::function<void()>>> stops;
  {
    std::lock_guard<std::mutex> l(mu_);
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    // Each stop is named in the log, so a quit that hangs shows where.
    Log("shutdown: " + it->first);
    if (it->second) it->second();
  }
}

// started_ is set only once a link is known to exist, and before the link starts, so Started may
// already be true while Start is still at work.
base::Status Bridge::ServiceStartup() {
  FaceLink* link;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!link_) return base::Fail("bridge: no link configured");
    started_ = true;
    link = link_;
  }
  link->Start();
  Log("bridge: link started");
  return {};
}

// The link is closed before the stops run, so a stop can't count on reaching the daemon through
// it.
void Bridge::ServiceShutdown() {
  FaceLink* link;
  {
    std::lock_guard<std::mutex> l(mu_);
    link = link_;
  }
  if (link) link->Close();
  RunStops();
  Log("bridge: shut down cleanly");
}

// Tells that startup got past its link test; shutdown does not set it back.
bool Bridge::Started() const {
  std::lock_guard<std::mutex> l(mu_);
  return started_;
}

// The three lambdas hold a bare this, so the Bridge must outlive the returned service and its
// copies.
winkit::BoundService Bridge::Service() {
  winkit::BoundService s;
  s.name = "main.Bridge";
  s.start = [this] { return ServiceStartup(); };
  s.stop = [this] { ServiceShutdown(); };
  s.call = [this](std::string_view method, std::string_view args, std::string_view window) {
    return Dispatch(method, args, window);
  };
  return s;
}

// --- Send and the group verbs ---

void Bridge::ReplyRx(std::string_view window, std::string_view line) const {
  // Answers the asking window alone when reply_to is set. The fallback, emit, is given no window
  // name, and with neither hook the line is dropped.
  if (p_.reply_to) {
    p_.reply_to(window, bound::event::kRx, line);
  } else if (p_.emit) {
    p_.emit(bound::event::kRx, line);
  }
}

namespace {
namespace method = nodeapi::method;

// An exact, case-sensitive match on the decoded method name; the looser search for a method that
// is no text is done in GroupVerbRefused.
bool IsGroupVerb(std::string_view m) {
  return m == method::CallEnd::kName || m == method::CallAccept::kName || m == method::CallGroupRoster::kName;
}
}  // namespace

// Decides whether a line carries a group call's verb from a window other than "call". An empty
// Refusal means the line may go on. In doubt the line counts as a group verb: a call_id that can't
// be read as text, such as the number 7, skips the group_is test and leaves the decision to the
// window name.
Bridge::Refusal Bridge::GroupVerbRefused(std::string_view window, const handsgate::Verdict& v) const {
  std::string name;
  std::string raw_id;
  if (v.method_not_text) {
    // A method that is no text names no verb the daemon runs; a line that still spells one is taken
    // for the roster, the verb that needs nothing but the call window.
    const std::string low = Lower(v.forward);
    if (low.find(method::CallGroupRoster::kName) == std::string::npos &&
        low.find(method::CallAccept::kName) == std::string::npos &&
        low.find(method::CallEnd::kName) == std::string::npos)
      return {};
    name = method::CallGroupRoster::kName;
  } else {
    name = v.method;
    if (!IsGroupVerb(name)) return {};
    raw_id = v.id;
    // The roster verb is judged by the window alone. Accept and end are also used for calls that
    // are no group call, so for these the call_id decides.
    if (name != method::CallGroupRoster::kName) {
      bool read = false;
      std::string call_id;
      if (v.params) {
        auto c = v.params->find("call_id");
        // A missing call_id counts as read and empty, so it goes to group_is as an empty id,
        // unlike a call_id of the wrong type, which leaves read false.
        if (c == v.params->end()) {
          read = true;
        } else if (auto text = nodeapi::DecodeJsonString(c->second)) {
          read = true;
          call_id = std::move(*text);
        }
      }
      // The id is trimmed and lowered before the lookup, so " AB1 " is tested as "ab1" and spacing
      // or case can't make a group call look like another one.
      if (read && (!p_.group_is || !p_.group_is(Lower(Trimmed(call_id))))) return {};
    }
  }
  if (window == "call") return {};
  Log("bridge: refused " + name + " from a window that is not the call window");
  // raw_id stays empty when the method was no text or the line had no id. No reply can be
  // addressed then, and Send returns an error in its place.
  return {true, raw_id.empty() ? "" : handsgate::RefusalReply(raw_id)};
}

// Sends one line from a window. The gate may answer the line itself, hand back a line to forward,
// or do both; the reply then goes out first. What goes to the link is v.forward, not the line as
// it came in. A returned success means the line was forwarded or answered through ReplyRx, not
// that the daemon accepted the request.
base::Status Bridge::Send(std::string_view window, std::string_view line) {
  FaceLink* link;
  {
    std::lock_guard<std::mutex> l(mu_);
    link = link_;
  }
  if (!link) return base::Fail(nodelink::kErrNotReachable);
  // A line exactly as long as kMaxFrame is refused too.
  if (line.size() >= nodelink::kMaxFrame) return base::Fail(nodelink::kErrFrameTooLarge);
  if (!p_.gate) return base::Fail("bridge: no gate, so no face line is sent");
  handsgate::Verdict v = p_.gate->Outgoing(line);
  if (v.error) return base::Fail(*v.error);
  if (!v.reply.empty()) ReplyRx(window, v.reply);
  if (!v.forward.empty()) {
    // The gate read the line once, with the contract's reading (the method's escapes decoded); the
    // group-verb test uses that reading.
    Refusal r = GroupVerbRefused(window, v);
    if (!r.refused) {
      // Runs before the link's Send, so the hook also hears of lines whose sending then fails.
      if (p_.forwarded) p_.forwarded(window, v);
      return link->Send(v.forward);
    }
    if (r.reply.empty()) return base::Fail("bridge: only the call window sends a group call's verbs");
    // The refusal reaches the window as a normal reply to its request id, so the call itself
    // reports success and the window does not see two failures.
    ReplyRx(window, r.reply);
    return {};
  }
  // The gate gave no error, no reply and nothing to forward; without this test the caller would
  // take a dropped line for a sent one.
  if (v.reply.empty()) return base::Fail("bridge: that is not a JSON-RPC request");
  return {};
}

// --- group keys ---

base::Status Bridge::GroupDoorOpen(const std::string& call_id) const {
  // The door is open only if both group hooks exist and agree on the id, and call_inspect exists
  // and returns 0. A hook that isn't set keeps it closed.
  if (p_.group_is && p_.group_holds && p_.group_is(call_id) && p_.group_holds(call_id)) {
    if (p_.call_inspect && p_.call_inspect() == 0) return {};
    return base::Fail("bridge: the call window can be inspected, so it gets no keys");
  }
  return base::Fail("bridge: no group call is armed for that id");
}

// Fetches a group call's keys from the daemon, with the door tested before the request and again
// after it. call_rpc is used in place of the link when it is set. The call waits for the daemon
// under a five second timeout, and no mutex is held meanwhile.
base::Result<std::string> Bridge::GroupCallKeys(const std::string& call_id, bool join) {
  if (auto st = GroupDoorOpen(call_id); !st) return base::Fail(st.error());
  const std::string params = json{{"call_id", call_id}, {"join", join}}.dump();
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  base::Result<std::string> r = base::Fail("bridge: group keys: failed");
  if (p_.call_rpc) {
    r = p_.call_rpc(ctx, std::string(nodeapi::method::CallGroupKeys::kName), params);
  } else {
    FaceLink* link;
    {
      std::lock_guard<std::mutex> l(mu_);
      link = link_;
    }
    if (!link) return base::Fail(nodelink::kErrNotReachable);
    r = link->Call(ctx, std::string(nodeapi::method::CallGroupKeys::kName), params);
  }
  if (!r) {
    // The daemon's reason is quoted only if it is a plain lower-case word: "not_joined" gives
    // "bridge: group keys: not_joined", while "Not joined" gives only "failed".
    if (const auto* ce = r.error().As<nodelink::CallError>(); ce && ReasonWord(ce->reason))
      return base::Fail("bridge: group keys: " + ce->reason);
    // This error is passed on as it is, so that a caller can still tell an unreachable daemon from
    // a refusal.
    if (r.error().Is(nodelink::kErrNotReachable)) return base::Fail(r.error());
    return base::Fail("bridge: group keys: failed");
  }
  // The call may have ended, or the window turned inspectable, while the daemon answered.
  if (auto st = GroupDoorOpen(call_id); !st) return base::Fail(st.error());
  return *r;
}

// --- Bless ---

base::Status Bridge::ArmBless(std::string_view window, std::string_view target_json) {
  // Arms a native target for a method, after matching three things: the target's window, the
  // methods that window may arm, and the window that is asking. A target for "rooms" can be armed
  // from "rooms" or by a caller without a window name, but not from "panel".
  if (!p_.book) return base::Fail("bridge: no native gestures here");
  auto spec = ReadArmSpec(target_json);
  if (!spec) return base::Fail(spec.error());
  handsgate::Target t;
  t.method = spec->method;
  t.subject = spec->subject;
  t.window = spec->window;
  t.rect = {spec->x, spec->y, spec->w, spec->h};
  t.shortcut = spec->shortcut;
  if (spec->window == "panel" || spec->window == "rooms") {
    if (!BlessMethods().contains(spec->method) || !(window.empty() || window == spec->window))
      return base::Fail("bridge: not a place a Bless can be given");
    return p_.book->Arm(t);
  }
  if (spec->window == "immersive") {
    // Stricter than the panel and rooms: the caller must be named "immersive", an empty name won't
    // do, and hold_open must exist and be true at this moment.
    if (!CanvasBlessMethods().contains(spec->method) || window != "immersive" || !p_.hold_open ||
        !p_.hold_open())
      return base::Fail("bridge: not a place a Bless can be given");
    // The canvas gets no shortcut, whatever the target's JSON asked for; BlessMode likewise
    // answers "hold" there and not "hold+shortcut".
    t.shortcut = false;
    return p_.book->Arm(t);
  }
  return base::Fail("bridge: not a place a Bless can be given");
}

void Bridge::DisarmBless(std::string_view window, const std::string& target_window, const std::string& method,
                         const std::string& subject) {
  // Follows the window and method tests of ArmBless, but a mismatch is ignored without an error.
  // hold_open is not asked, so a canvas target can still be taken down after the hold has closed.
  if (!p_.book) return;
  if (!window.empty() && window != target_window) return;
  if ((target_window == "panel" || target_window == "rooms") && BlessMethods().contains(method)) {
    p_.book->Disarm(target_window, method, subject);
  } else if (target_window == "immersive" && window == "immersive" && CanvasBlessMethods().contains(method)) {
    p_.book->Disarm(target_window, method, subject);
  }
}

// Tells a window which gestures it can offer. Without pointer support the panel and rooms keep the
// shortcut, while the canvas, which has only the hold, gets "none".
std::string Bridge::BlessMode(std::string_view window) {
  if (PanelRoomsOrNone(window)) {
    if (!p_.book) return "none";
    return p_.book->Pointer() ? "hold+shortcut" : "shortcut";
  }
  if (window == "immersive") {
    if (p_.book && p_.book->Pointer() && p_.hold_open && p_.hold_open()) return "hold";
    return "none";
  }
  return "none";
}

// --- folder grant ---

std::string Bridge::GrantFolder(const std::string& mode, bool search, bool repo) {
  if (!p_.grant) return "refused:not_available_yet";
  if (mode != "read" && mode != "read_write") return "refused:invalid_params";
  // Held until the grant returns. A second request during that time does not wait behind the first
  // dialog; it gets "cancelled" at once.
  std::unique_lock<std::mutex> l(grant_mu_, std::try_to_lock);
  if (!l.owns_lock()) return "cancelled";
  return p_.grant(mode, search, repo);
}

// --- a session in the desktop's terminal ---

std::string Bridge::OpenSessionTerminal(const std::string& sid) {
  if (!p_.session_terminal) return "not_available_yet";
  if (sid.empty() || sid.size() > 128) return "invalid_params";
  return p_.session_terminal(sid);
}

// --- the call window ---

base::Status Bridge::OpenCallWindow(std::string_view window) {
  // Opens the call window, or reports success without opening it in two cases: the panel or rooms
  // ask while the canvas is shown, or the call window asks for itself while call_held is true.
  // Success is thus no proof that a window was opened.
  if (!p_.open_call) return base::Fail("bridge: no call window");
  if ((window == "panel" || window == "rooms") && p_.canvas_shown && p_.canvas_shown()) return {};
  if (window == "call" && p_.call_held && p_.call_held()) return {};
  // The canvas is told before the window opens, and only when the request came from the canvas.
  if (window == "immersive" && p_.canvas_opened) p_.canvas_opened();
  p_.open_call();
  return {};
}

namespace {
// A friend's id as the daemon writes it: a decimal number without a leading zero.
bool CallPeerID(std::string_view s) {
  // Twenty digits is the longest a 64-bit unsigned number gets; the value is not tested against
  // that range. "0" and "007" are refused for their first digit.
  if (s.empty() || s.size() > 20 || s[0] < '1' || s[0] > '9') return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
// Characters, not bytes: the continuation bytes of UTF-8 are not counted.
size_t CallNameChars(std::string_view s) {
  // A continuation byte has the form 10xxxxxx, which the mask 0xC0 turns into 0x80. "Zoé" has four
  // bytes, the last of them a continuation byte, and so counts as three characters.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
// How long a call to place waits for its page. An age of exactly 30 seconds is still delivered.
constexpr auto kCallIntentLife = std::chrono::seconds(30);
}  // namespace

// Keeps the call as an intent until the call page can take it. There is one slot, so a second
// StartCall before the page is ready replaces the first. Arguments, can_place and the window hook
// are all tested before the slot is written, so a refusal there leaves an earlier intent as it
// was.
base::Status Bridge::StartCall(std::string_view window, const std::string& peer_id, const std::string& media,
                               const std::string& name) {
  if (!CallPeerID(peer_id) || (media != "audio" && media != "video") || CallNameChars(name) > 120)
    return base::Fail("bridge: not a call to place");
  if (p_.can_place) {
    if (auto st = p_.can_place(); !st) return st;
  }
  if (!p_.open_call) return base::Fail("bridge: no call window");
  const clock::Time now = p_.clock ? p_.clock->Now() : clock::Real()->Now();
  {
    std::lock_guard<std::mutex> l(intent_mu_);
    // The members are given by position, in the order media, name, peer_id, which differs from the
    // order of the parameters.
    intent_ = bound::EncodeJson(bound::CallStart{media, name, peer_id});
    intent_at_ = now;
  }
  Log("bridge: a call to place is handed to the call window");
  // The intent must be stored before this, because the page may report ready as soon as the window
  // opens.
  if (auto st = OpenCallWindow(window); !st) return st;
  // A page that is already up may not report ready again, so the intent is handed over here. If
  // the page does report as well, the second CallPageReady finds the slot empty and returns.
  if (p_.call_ready && p_.call_ready()) CallPageReady();
  return {};
}

// Hands the stored intent to the call page at most once. The slot is emptied under the lock and
// the event is sent after it, so two callers at the same time can't both deliver it.
void Bridge::CallPageReady() {
  std::string text;
  {
    std::lock_guard<std::mutex> l(intent_mu_);
    if (intent_.empty()) return;
    const clock::Time now = p_.clock ? p_.clock->Now() : clock::Real()->Now();
    // Taken once, fresh or stale: a page that comes up later never places an old call.
    if (now - intent_at_ <= kCallIntentLife) text = intent_;
    intent_.clear();
  }
  if (text.empty()) {
    Log("bridge: a call to place lapsed before the call window was ready");
    return;
  }
  // There is no fallback to emit, as in ReplyRx: a call to place is addressed to the call window
  // alone.
  if (p_.reply_to) p_.reply_to("call", bound::event::kCallStart, text);
}

base::Status Bridge::SetCallMute(const std::string& call_id, bool on) {
  if (!p_.call_mute) return base::Fail("bridge: no call media");
  return p_.call_mute(call_id, on);
}

// --- voice notes ---

bool Bridge::Owns(std::string_view window, uint64_t* gen) const {
  // Also true when nobody owns a note, so a stop or cancel with no owner still reaches the voice
  // part. The generation is read under the same lock as the owner, so the two belong together when
  // Release gets it.
  std::lock_guard<std::mutex> l(note_mu_);
  *gen = note_gen_;
  return !note_owned_ || note_owner_ == window;
}

void Bridge::Release(uint64_t gen) {
  std::lock_guard<std::mutex> l(note_mu_);
  // Keeps a late release from freeing somebody else's note. If one window claims generation 5, is
  // hidden (6), and another window claims 7, a Release(5) from the first changes nothing.
  if (note_gen_ != gen) return;
  note_owned_ = false;
  note_owner_.clear();
}

// Claims the note before the recorder starts, so a second window is turned away while the first is
// still starting. The start runs without the lock; an empty string from NoteStart means success,
// and any refusal gives the claim back.
std::string Bridge::VoiceNoteStart(std::string_view window) {
  if (!p_.voice) return "mic_unavailable";
  uint64_t gen;
  {
    std::lock_guard<std::mutex> l(note_mu_);
    if (note_owned_) return "mic_unavailable";
    note_owned_ = true;
    note_owner_ = std::string(window);
    gen = ++note_gen_;
  }
  std::string refusal = p_.voice->NoteStart();
  if (refusal.empty()) return "ok";
  Release(gen);
  return refusal;
}

// Answers with JSON in every case; a failure is a VoiceNote with its fault set. A window that asks
// while another one owns the note gets "mic_unavailable", and the other's recording goes on.
std::string Bridge::VoiceNoteStop(std::string_view window) {
  bound::VoiceNote unavailable;
  unavailable.fault = "mic_unavailable";
  if (!p_.voice) return bound::EncodeJson(unavailable);
  uint64_t gen;
  if (!Owns(window, &gen)) return bound::EncodeJson(unavailable);
  Release(gen);
  BridgeVoice::Stopped s = p_.voice->NoteStop();
  bound::VoiceNote out;
  // A failed stop reports only the fault, with "mic_unavailable" when none was given. A fault
  // without failed goes out along with the recording further down.
  if (s.failed) {
    out.fault = s.fault.empty() ? "mic_unavailable" : s.fault;
    return bound::EncodeJson(out);
  }
  // Every member left out when empty.
  if (!s.fault.empty()) out.fault = s.fault;
  if (!s.mime.empty()) out.mime = s.mime;
  if (!s.data.empty()) out.data = base::Base64StdEncode(s.data);
  if (s.ms != 0) out.ms = s.ms;
  return bound::EncodeJson(out);
}

// A request from a window that doesn't own the note is ignored in silence.
void Bridge::VoiceNoteCancel(std::string_view window) {
  if (!p_.voice) return;
  uint64_t gen;
  if (!Owns(window, &gen)) return;
  Release(gen);
  p_.voice->NoteCancel();
}

// Drops the note of a window that is no longer shown. Test and release happen under one lock, and
// unlike Owns an unowned note does not count as the window's own. The generation moves on, so a
// VoiceNoteStart still under way can't release a later claim with its old number.
void Bridge::NoteWindowHid(std::string_view window) {
  {
    std::lock_guard<std::mutex> l(note_mu_);
    if (!note_owned_ || note_owner_ != window) return;
    note_owned_ = false;
    note_owner_.clear();
    ++note_gen_;
  }
  if (p_.voice) p_.voice->NoteCancel();
}

// True from the moment of the claim, which is shortly before the recorder itself has started.
bool Bridge::NoteRecording() const {
  std::lock_guard<std::mutex> l(note_mu_);
  return note_owned_;
}

// Notes where the panel is and drops the panel's voice note when it moves to another place. An
// empty note_place_ stands for "companion", so a first call with "companion" is no change and
// leaves a recording alone.
base::Status Bridge::PanelPlace(const std::string& place) {
  if (place != "companion" && !PlaceWord(place)) return base::Fail("bridge: not a place");
  bool changed;
  {
    std::lock_guard<std::mutex> l(note_mu_);
    const std::string old = note_place_.empty() ? "companion" : note_place_;
    changed = old != place;
    note_place_ = place;
  }
  // Must come after the block above: NoteWindowHid takes note_mu_ itself, and locking it twice on
  // one thread would deadlock.
  if (changed) NoteWindowHid("panel");
  // Called even when the place is the same as before.
  if (p_.panel_place) p_.panel_place(place);
  return {};
}

// --- the bound methods, after the generated argument and window tests ---

base::Status Bridge::OnSend(std::string_view window, const std::string& line) { return Send(window, line); }

base::Result<bound::JsonOf<bound::GroupCallKeysAnswer>> Bridge::OnGroupCallKeys(std::string_view,
                                                                                const std::string& call_id,
                                                                                bool join) {
  auto r = GroupCallKeys(call_id, join);
  if (!r) return base::Fail(r.error());
  // The daemon's answer is already JSON text, so it is wrapped as it is and not encoded again.
  return bound::JsonOf<bound::GroupCallKeysAnswer>{std::move(*r)};
}

base::Result<bool> Bridge::OnGroupCallsReady(std::string_view) {
  // The same inspection test as in GroupDoorOpen, but without a call id, so a true here does not
  // promise keys for a given call. Without the hook the answer is false.
  return p_.call_inspect && p_.call_inspect() == 0;
}

base::Status Bridge::OnArmBless(std::string_view window, const std::string& target) {
  return ArmBless(window, target);
}

base::Status Bridge::OnDisarmBless(std::string_view window, const std::string& target_window,
                                   const std::string& method, const std::string& subject) {
  DisarmBless(window, target_window, method, subject);
  return {};
}

base::Result<std::string> Bridge::OnBlessMode(std::string_view window) { return BlessMode(window); }

base::Result<std::string> Bridge::OnGrantFolder(std::string_view, const std::string& mode, bool search,
                                                bool repo) {
  return GrantFolder(mode, search, repo);
}

base::Status Bridge::OnHidePanel(std::string_view) {
  if (p_.hide) p_.hide();
  return {};
}

base::Status Bridge::OnPanelPin(std::string_view, bool on) {
  if (p_.panel_pin) p_.panel_pin(on);
  return {};
}

base::Status Bridge::OnPanelSnap(std::string_view) {
  if (p_.panel_snap) p_.panel_snap();
  return {};
}

// The hook delivers JSON text that is only wrapped; the default frame is a struct and has to be
// encoded first.
base::Result<bound::JsonOf<bound::PanelFrame>> Bridge::OnPanelFrame(std::string_view) {
  if (p_.panel_state) return bound::JsonOf<bound::PanelFrame>{p_.panel_state()};
  return bound::JsonFor(bound::PanelFrame{});
}

base::Result<bound::JsonOf<bound::Material>> Bridge::OnMaterial(std::string_view) {
  if (p_.material) return bound::JsonOf<bound::Material>{p_.material()};
  bound::Material none;
  none.kind = "none";
  return bound::JsonFor(none);
}

base::Status Bridge::OnOpenRooms(std::string_view, const std::string& room) {
  // An empty room is allowed and handed on as it is; only a given id has to have the right form.
  if (!room.empty() && !RoomID(room)) return base::Fail("bridge: not a room id");
  if (!p_.open_rooms) return base::Fail("bridge: no rooms window");
  p_.open_rooms(room);
  return {};
}

base::Status Bridge::OnHideRooms(std::string_view) {
  if (p_.hide_rooms) p_.hide_rooms();
  return {};
}

base::Status Bridge::OnCloseImmersive(std::string_view) {
  if (!p_.close_immersive) return base::Fail("bridge: no canvas in this build");
  p_.close_immersive();
  return {};
}

base::Result<std::string> Bridge::OnUnguardWithTouchID(std::string_view) {
  return p_.unguard ? p_.unguard() : "unavailable";
}

base::Status Bridge::OnOpenCallWindow(std::string_view window) { return OpenCallWindow(window); }

base::Status Bridge::OnHideCallWindow(std::string_view) {
  if (p_.hide_call) p_.hide_call();
  return {};
}

base::Status Bridge::OnSetCallWindowMini(std::string_view, bool on) {
  if (p_.mini_call) p_.mini_call(on);
  return {};
}

base::Result<int64_t> Bridge::OnClearNotices(std::string_view, const std::string& kind) {
  return p_.clear_notices ? p_.clear_notices(kind) : 0;
}

// Arming fails when there is no media gate, while OnDisarmCallMedia succeeds without one, because
// there is then nothing to disarm.
base::Status Bridge::OnArmCallMedia(std::string_view, const std::string& kind, const std::string& call_id,
                                    const std::string& media) {
  if (!p_.arm_call) return base::Fail("bridge: no call media gate");
  return p_.arm_call(kind, call_id, media);
}

base::Status Bridge::OnSetCallCamera(std::string_view, const std::string& call_id, bool on) {
  if (!p_.arm_camera) return base::Fail("bridge: no call media gate");
  return p_.arm_camera(call_id, on);
}

base::Status Bridge::OnDisarmCallMedia(std::string_view, const std::string& reason) {
  if (p_.disarm_call) p_.disarm_call(reason);
  return {};
}

base::Result<bool> Bridge::OnCallMediaAsked(std::string_view) { return p_.call_asked && p_.call_asked(); }

base::Result<std::string> Bridge::OnVoiceNoteStart(std::string_view window) { return VoiceNoteStart(window); }

base::Result<bound::JsonOf<bound::VoiceNote>> Bridge::OnVoiceNoteStop(std::string_view window) {
  return bound::JsonOf<bound::VoiceNote>{VoiceNoteStop(window)};
}

base::Status Bridge::OnVoiceNoteCancel(std::string_view window) {
  VoiceNoteCancel(window);
  return {};
}

base::Status Bridge::OnPanelPlace(std::string_view, const std::string& place) { return PanelPlace(place); }

base::Status Bridge::OnSetUnread(std::string_view, bool on) {
  if (p_.set_unread) p_.set_unread(on);
  return {};
}

base::Status Bridge::OnSetWorking(std::string_view, bool on) {
  if (p_.set_working) p_.set_working(on);
  return {};
}

base::Result<bound::JsonOf<bound::MicInfo>> Bridge::OnMicInfo(std::string_view) {
  if (!p_.voice) return bound::JsonFor(bound::MicInfo{});
  // The device list is an empty array rather than null.
  std::string info = p_.voice->InfoJSON();
  auto v = json::parse(info, nullptr, false);
  // An answer that is no JSON object goes to the window unchanged. In an object, both a missing
  // and a null devices member become [], so a page can loop over the list without a test.
  if (v.is_object()) {
    if (auto d = v.find("devices"); d == v.end() || d->is_null()) v["devices"] = json::array();
    info = v.dump();
  }
  return bound::JsonOf<bound::MicInfo>{std::move(info)};
}

base::Result<std::string> Bridge::OnMicTestStart(std::string_view) {
  if (!p_.voice) return "mic_unavailable";
  // Test is given a level function that does nothing when no mic_level hook is set.
  auto level = p_.mic_level ? p_.mic_level : [](double, bool) {};
  std::string r = p_.voice->Test(level);
  // As with NoteStart, an empty string means success and becomes "ok"; other text is the refusal
  // itself.
  return r.empty() ? "ok" : r;
}

base::Status Bridge::OnMicTestStop(std::string_view) {
  if (p_.voice) p_.voice->TestStop();
  return {};
}

base::Status Bridge::OnOpenNotifySettings(std::string_view) {
  if (!p_.open_notify) return base::Fail("bridge: no settings page to open");
  return p_.open_notify();
}

base::Status Bridge::OnOpenSettings(std::string_view) {
  if (!p_.open_settings) return base::Fail("bridge: no settings sheet to open");
  p_.open_settings();
  return {};
}

base::Status Bridge::OnOpenMicSettings(std::string_view) {
  if (!p_.open_mic) return base::Fail("bridge: no settings opener");
  return p_.open_mic();
}

base::Result<std::string> Bridge::OnNotifyPermission(std::string_view) {
  return p_.notify_perm ? p_.notify_perm() : "undetermined";
}

// Where permission can't be asked for, the window gets the present state, or "undetermined" if
// that is unknown too.
base::Result<std::string> Bridge::OnRequestNotifyPermission(std::string_view window) {
  if (p_.notify_ask) return p_.notify_ask();
  return OnNotifyPermission(window);
}

base::Result<std::string> Bridge::OnLoginState(std::string_view) {
  return p_.login ? p_.login->State() : "unsupported";
}

base::Result<std::string> Bridge::OnSetLoginItem(std::string_view, bool on) {
  return p_.login ? p_.login->Set(on) : "unsupported";
}

base::Status Bridge::OnAttach(std::string_view) {
  if (p_.attach) p_.attach();
  if (p_.update) p_.update->Resay();
  return {};
}

base::Status Bridge::OnUpdateCheck(std::string_view) {
  if (!p_.update) return base::Fail("update_off");
  return p_.update->Check();
}

base::Status Bridge::OnUpdateInstall(std::string_view) {
  if (!p_.update) return base::Fail("update_off");
  // The background context sets no deadline, unlike the five seconds GroupCallKeys allows.
  return p_.update->Install(base::Context::Background());
}

base::Status Bridge::OnUpdateAuto(std::string_view, bool on) {
  if (!p_.update) return base::Fail("update_off");
  return p_.update->SetAuto(on);
}

base::Status Bridge::OnStartCall(std::string_view window, const std::string& peer_id,
                                 const std::string& media, const std::string& name) {
  return StartCall(window, peer_id, media, name);
}

base::Status Bridge::OnSetCallMute(std::string_view, const std::string& call_id, bool on) {
  return SetCallMute(call_id, on);
}

base::Result<std::string> Bridge::OnOpenSessionTerminal(std::string_view, const std::string& sid) {
  return OpenSessionTerminal(sid);
}

handsgate::Rule CanvasHoldRule(std::function<bool()> open) {
  handsgate::Rule r;
  // Keep in step with CanvasBlessMethods: ArmBless tests that set and not this rule.
  r.methods = {std::string(nodeapi::method::HandsApprove::kName),
               std::string(nodeapi::method::WbApprove::kName)};
  r.hold_only = true;
  r.min_held = std::chrono::milliseconds(800);
  r.arrive_guard = std::chrono::seconds(1);
  r.max_targets = 2;
  r.open = std::move(open);
  return r;
}

// --- the folder grant ---

std::string FolderGrant::operator()(const std::string& mode, bool search, bool repo) const {
  // Runs one grant from dialog to daemon: choose a folder, get a witness for it from the gate,
  // then send both over the link. The result is "granted", "cancelled" or "refused:" with a
  // reason. log, choose, gate and link may each be unset, and each case has its own outcome.
  auto say = [&](const std::string& l) {
    if (log) log(l);
  };
  winkit::FolderDialog d;
  d.title = shellcopy::T("hands.pick.title");
  d.message = shellcopy::T(mode == "read_write" ? "hands.pick.message_write" : "hands.pick.message_read");
  d.button = shellcopy::T("hands.pick.button");
  std::optional<std::string> path = choose ? choose(d) : std::nullopt;
  // No chooser, a closed dialog and an empty path all end here, before the gate or the daemon is
  // asked for anything.
  if (!path || path->empty()) return "cancelled";
  if (!gate) {
    say("hands: no witness for the grant: bridge: no gate");
    return "refused:internal";
  }
  // The witness is made from the same four values that go into params below, so a change to one of
  // them has to be made in both places.
  auto w = gate->GrantWitness(*path, mode, search, repo);
  if (!w) {
    say("hands: no witness for the grant: " + w.error().Text());
    return "refused:internal";
  }
  // The witness is parsed so that it goes in as a JSON object and not as a quoted string. This
  // parse throws on bad text, so it relies on WitnessJson giving valid JSON.
  json params = {{"path", *path},
                 {"mode", mode},
                 {"via", "system_dialog"},
                 {"witness", json::parse(handsgate::WitnessJson(*w))}};
  if (search) params["search"] = true;
  if (repo) params["repo"] = true;
  // This error stands when there is no link, so that case takes the same path as a failed call and
  // ends as "refused:droplet_away".
  base::Result<std::string> r = base::Fail(nodelink::kErrNotReachable);
  if (link) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
    r = link->Call(ctx, std::string(nodeapi::method::HandsGrant::kName), params.dump());
  }
  if (r) return "granted";
  say("hands: grant (" + mode + ") refused: " + r.error().Text());
  // Only a daemon's refusal carries a reason. Failures without one share the answer below.
  if (const auto* ce = r.error().As<nodelink::CallError>(); ce && !ce->reason.empty())
    return "refused:" + ce->reason;
  return "refused:droplet_away";
}

// --- the session terminal ---

std::optional<TerminalCommand> TerminalFor(const std::function<std::string(std::string_view)>& find,
                                           const std::vector<std::string>& argv) {
  // Debian's alternative first (the terminal the person chose), then the desktops' own.
  static const std::array<std::pair<std::string_view, std::string_view>, 4> kTerminals = {{
      {"x-terminal-emulator", "-e"},
      {"gnome-terminal", "--"},
      {"konsole", "-e"},
      {"xterm", "-e"},
  }};
  // Takes the first terminal that find knows and puts that terminal's own flag before the command.
  // With only konsole found at /usr/bin/konsole and argv {"/bin/a", "b"}, the program is
  // /usr/bin/konsole and the args are -e, /bin/a, b. Each argument stays a separate entry, with no
  // shell quoting needed here.
  if (!find) return std::nullopt;
  for (const auto& [name, flag] : kTerminals) {
    std::string path = find(name);
    if (path.empty()) continue;
    TerminalCommand c{std::move(path), {std::string(flag)}};
    c.args.insert(c.args.end(), argv.begin(), argv.end());
    return c;
  }
  return std::nullopt;
}

// Asks the daemon for the session's command and starts it in a terminal. Returns "ok",
// "no_terminal", "internal" or the daemon's own reason. The first TerminalFor call only finds out
// whether a terminal exists; the command it builds is thrown away.
std::string SessionTerminal::operator()(const std::string& sid) const {
  auto say = [&](const std::string& l) {
    if (log) log(l);
  };
  // Whether there is a terminal at all is known before the daemon is asked.
  if (!TerminalFor(find, {"/"})) {
    say("workbench: no terminal program for the session");
    return "no_terminal";
  }
  base::Result<std::string> r = base::Fail(nodelink::kErrNotReachable);
  if (link) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
    r = link->Call(ctx, std::string(nodeapi::method::WbSessionTerminal::kName), json{{"sid", sid}}.dump());
  }
  if (!r) {
    say("workbench: the session's terminal command was refused: " + r.error().Text());
    if (const auto* ce = r.error().As<nodelink::CallError>(); ce && !ce->reason.empty()) return ce->reason;
    return "internal";
  }
  // Text that does not parse, or is no object, leaves argv empty, and the soundness test below
  // then refuses it.
  auto v = json::parse(*r, nullptr, false);
  std::vector<std::string> argv;
  if (v.is_object()) {
    // Between 1 and 16 entries are taken; a longer list is refused as a whole rather than cut
    // short.
    if (auto a = v.find("argv"); a != v.end() && a->is_array() && !a->empty() && a->size() <= 16) {
      for (const auto& e : *a) {
        if (!e.is_string()) {
          // One entry that is no text empties the list, so a command with a missing argument is
          // never started.
          argv.clear();
          break;
        }
        argv.push_back(e.get<std::string>());
      }
    }
  }
  // The order matters: argv[0] may be read only after argv is known to hold something, and its
  // first character only after it is known not to be empty. A zero byte in an argument would end
  // it early once it is passed on as a C string.
  const bool sound = !argv.empty() && !argv[0].empty() && argv[0][0] == '/' &&
                     std::none_of(argv.begin(), argv.end(),
                                  [](const std::string& a) { return a.find('\0') != std::string::npos; });
  if (!sound) {
    say("workbench: the daemon's terminal command is not an absolute program");
    return "internal";
  }
  // Looked up again with the real command, and tested again, because find may give another answer
  // now than before the daemon was asked.
  auto cmd = TerminalFor(find, argv);
  if (!cmd) return "no_terminal";
  if (!start) return "internal";
  if (auto st = start(cmd->program, cmd->args); !st) {
    say("workbench: the terminal did not start: " + st.error().Text());
    return "internal";
  }
  say("workbench: the session opened in " + cmd->program);
  return "ok";
}

}  // namespace quiv::app
