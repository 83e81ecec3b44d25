// The one service the app binds into its pages ("main.Bridge"): the face's only door to the daemon
// and to native code. Every face line goes through Send (the line gate, then the group-verb test);
// every native action a page may ask for is one bound method that first tests the calling window
// and then calls one callback the start-up handed over. Callbacks may be absent; each method says
// what it answers then.
//
// The calling window's name comes from the window shell (the web view that sent the message), never
// from the message itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/bridge_gen.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/handsgate/book.h"
#include "internal/handsgate/gate.h"
#include "internal/nodelink/caller.h"
#include "internal/nodelink/link.h"
#include "internal/winkit/winkit.h"

namespace quiv::app {

// What the Bridge needs of the daemon link: raw face lines, the app's own calls, start and close.
class FaceLink : public nodelink::Caller {
 public:
  virtual base::Status Send(std::string_view line) = 0;
  virtual void Start() = 0;
  virtual void Close() = 0;
};

// The real link behind the seam.
class NodeFaceLink final : public FaceLink {
 public:
  explicit NodeFaceLink(nodelink::Link* l) : l_(l) {}
  base::Status Send(std::string_view line) override { return l_->Send(line); }
  void Start() override { l_->Start(); }
  void Close() override { l_->Close(); }
  base::Result<std::string> Call(const base::Context& ctx, std::string_view method,
                                 std::string_view params) override {
    return l_->Call(ctx, method, params);
  }

 private:
  nodelink::Link* l_;
};

// The microphone service as the Bridge uses it.
class BridgeVoice {
 public:
  virtual ~BridgeVoice() = default;
  virtual std::string NoteStart() = 0;  // "" or a refusal word
  struct Stopped {
    std::string mime, data;  // data: the encoded audio's bytes
    int64_t ms = 0;
    std::string fault;  // a reason word, or empty
    bool failed = false;
  };
  virtual Stopped NoteStop() = 0;
  virtual void NoteCancel() = 0;
  virtual std::string Test(std::function<void(double, bool)> level) = 0;
  virtual void TestStop() = 0;
  virtual std::string InfoJSON() = 0;  // the microphone picture
};

// The launch agent and login item switch.
class BridgeLogin {
 public:
  virtual ~BridgeLogin() = default;
  virtual std::string Set(bool on) = 0;
  virtual std::string State() = 0;
};

// The update host.
class BridgeUpdate {
 public:
  virtual ~BridgeUpdate() = default;
  virtual base::Status Check() = 0;
  virtual base::Status Install(const base::Context& ctx) = 0;
  virtual void Resay() = 0;
  virtual base::Status SetAuto(bool on) = 0;
};

// Everything the start-up hands the Bridge; written before the window shell runs.
struct BridgeParts {
  std::function<void()> hide;
  std::function<void()> attach;
  std::function<void(const std::string& place)> panel_place;
  std::function<void(bool)> set_unread;
  std::function<void(bool)> set_working;
  // A window's line, as the gate read it, just before it goes on to the daemon.
  std::function<void(std::string_view window, const handsgate::Verdict& v)> forwarded;
  std::function<void(bool)> panel_pin;
  std::function<void()> panel_snap;
  std::function<std::string()> panel_state;
  std::function<std::string()> material;
  std::function<base::Status()> open_mic;
  std::function<base::Status()> open_notify;
  std::function<void()> open_settings;
  std::function<void(const std::string& room)> open_rooms;
  std::function<void()> hide_rooms;
  std::function<void()> close_immersive;
  std::function<std::string()> unguard;
  std::function<bool()> hold_open;
  std::function<bool()> canvas_shown;
  std::function<bool()> call_held;
  std::function<void()> canvas_opened;
  std::function<void()> open_call;
  std::function<void()> hide_call;
  std::function<void(bool)> mini_call;
  std::function<int(const std::string& kind)> clear_notices;
  std::function<base::Status(const std::string& kind, const std::string& call_id, const std::string& media)>
      arm_call;
  std::function<base::Status(const std::string& call_id, bool on)> arm_camera;
  std::function<void(const std::string& reason)> disarm_call;
  std::function<bool()> call_asked;
  std::function<bool(const std::string& call_id)> group_holds;
  std::function<bool(const std::string& call_id)> group_is;
  std::function<int()> call_inspect;
  // A call to place: refused when the native call media cannot run here (its sentence).
  std::function<base::Status()> can_place;
  // Whether the call page's runtime is ready now (a call start goes to it at once then).
  std::function<bool()> call_ready;
  // The native call media's mute; absent: "bridge: no call media".
  std::function<base::Status(const std::string& call_id, bool on)> call_mute;
  // Times the call start intent; the system clock when absent.
  std::shared_ptr<clock::Clock> clock;
  // The daemon call for group keys; the link's Call when absent.
  std::function<base::Result<std::string>(const base::Context&, std::string_view method,
                                          std::string_view params)>
      call_rpc;
  BridgeVoice* voice = nullptr;
  std::function<void(double level, bool done)> mic_level;
  std::function<std::string()> notify_perm;
  std::function<std::string()> notify_ask;
  BridgeLogin* login = nullptr;
  BridgeUpdate* update = nullptr;
  const handsgate::Gate* gate = nullptr;
  handsgate::Book* book = nullptr;
  std::function<void(std::string_view event, std::string_view text)> emit;
  // To the calling page only (every page when the call carries no window).
  std::function<void(std::string_view window, std::string_view event, std::string_view text)> reply_to;
  std::function<std::string(const std::string& mode, bool search, bool repo)> grant;
  std::function<std::string(const std::string& sid)> session_terminal;
};

// The bound methods, in the definition's order (bridge.def).
const std::vector<std::string_view>& BridgeMethods();

// Each bound method is one handler of the generated bound::Handler; bound::Dispatch tests the
// arguments and the calling window first, as bridge.def says.
class Bridge final : public bound::Handler {
 public:
  explicit Bridge(std::function<void(std::string_view)> log) : log_(std::move(log)) {}

  // Filled during start-up, before the window shell starts its services.
  void SetLink(FaceLink* link);
  // Pushes a stop on the one stop stack, which runs after the link closed, from the last pushed back.
  void OnStop(std::string name, std::function<void()> fn);
  // A stop at the bottom of the stack: it runs after every other one, in the order these were added.
  void AddShutdown(std::string name, std::function<void()> fn);
  // Runs the stops from the last pushed back (each named in the log) and forgets them.
  void RunStops();
  // The names on the stack, from the first pushed to the top.
  std::vector<std::string> StopNames() const;
  void SetParts(BridgeParts p) { p_ = std::move(p); }
  BridgeParts& Parts() { return p_; }

  // The window shell's start hook: fails with "bridge: no link configured" without a link.
  base::Status ServiceStartup();
  // The stop hook: closes the link, then runs the stop stack; never fails.
  void ServiceShutdown();
  bool Started() const;

  // The service "main.Bridge" as the window shell binds it.
  winkit::BoundService Service();

  // One bound call: `args` is the JSON array of the arguments, `window` the calling window ("" for
  // none). Wrong count or types fail with "winkit: bad arguments for <method>" before the method runs.
  base::Result<std::string> Dispatch(std::string_view method, std::string_view args,
                                     std::string_view window) {
    return bound::Dispatch(*this, method, args, window);
  }

  // The methods by their names (the calling window already tested where the method lists windows).
  base::Status Send(std::string_view window, std::string_view line);
  base::Result<std::string> GroupCallKeys(const std::string& call_id, bool join);
  base::Status ArmBless(std::string_view window, std::string_view target_json);
  void DisarmBless(std::string_view window, const std::string& target_window, const std::string& method,
                   const std::string& subject);
  std::string BlessMode(std::string_view window);
  std::string GrantFolder(const std::string& mode, bool search, bool repo);
  std::string OpenSessionTerminal(const std::string& sid);
  base::Status OpenCallWindow(std::string_view window);
  // A call handed to the call window: checked, kept as the one intent (30 s) and the window opened;
  // "node:call-start" reaches the call page once its runtime is ready.
  base::Status StartCall(std::string_view window, const std::string& peer_id, const std::string& media,
                         const std::string& name);
  base::Status SetCallMute(const std::string& call_id, bool on);
  // The call page's runtime is ready: the intent, when one is kept and fresh, goes to it (once).
  void CallPageReady();
  base::Status PanelPlace(const std::string& place);
  std::string VoiceNoteStart(std::string_view window);
  std::string VoiceNoteStop(std::string_view window);
  void VoiceNoteCancel(std::string_view window);
  // The window went away: its voice note is taken back.
  void NoteWindowHid(std::string_view window);
  // Whether a voice note is being recorded (the update host's busy test).
  bool NoteRecording() const;

 private:
  // The bound methods (bridge.def); each runs after the generated window test passed.
  base::Status OnSend(std::string_view window, const std::string& line) override;
  base::Result<bound::JsonOf<bound::GroupCallKeysAnswer>> OnGroupCallKeys(std::string_view window,
                                                                          const std::string& call_id,
                                                                          bool join) override;
  base::Result<bool> OnGroupCallsReady(std::string_view window) override;
  base::Status OnArmBless(std::string_view window, const std::string& target) override;
  base::Status OnDisarmBless(std::string_view window, const std::string& target_window,
                             const std::string& method, const std::string& subject) override;
  base::Result<std::string> OnBlessMode(std::string_view window) override;
  base::Result<std::string> OnGrantFolder(std::string_view window, const std::string& mode, bool search,
                                          bool repo) override;
  base::Status OnHidePanel(std::string_view window) override;
  base::Status OnPanelPin(std::string_view window, bool on) override;
  base::Status OnPanelSnap(std::string_view window) override;
  base::Result<bound::JsonOf<bound::PanelFrame>> OnPanelFrame(std::string_view window) override;
  base::Result<bound::JsonOf<bound::Material>> OnMaterial(std::string_view window) override;
  base::Status OnOpenRooms(std::string_view window, const std::string& room) override;
  base::Status OnHideRooms(std::string_view window) override;
  base::Status OnCloseImmersive(std::string_view window) override;
  base::Result<std::string> OnUnguardWithTouchID(std::string_view window) override;
  base::Status OnOpenCallWindow(std::string_view window) override;
  base::Status OnHideCallWindow(std::string_view window) override;
  base::Status OnSetCallWindowMini(std::string_view window, bool on) override;
  base::Result<int64_t> OnClearNotices(std::string_view window, const std::string& kind) override;
  base::Status OnArmCallMedia(std::string_view window, const std::string& kind, const std::string& call_id,
                              const std::string& media) override;
  base::Status OnSetCallCamera(std::string_view window, const std::string& call_id, bool on) override;
  base::Status OnDisarmCallMedia(std::string_view window, const std::string& reason) override;
  base::Result<bool> OnCallMediaAsked(std::string_view window) override;
  base::Result<std::string> OnVoiceNoteStart(std::string_view window) override;
  base::Result<bound::JsonOf<bound::VoiceNote>> OnVoiceNoteStop(std::string_view window) override;
  base::Status OnVoiceNoteCancel(std::string_view window) override;
  base::Status OnPanelPlace(std::string_view window, const std::string& place) override;
  base::Status OnSetUnread(std::string_view window, bool on) override;
  base::Status OnSetWorking(std::string_view window, bool on) override;
  base::Result<bound::JsonOf<bound::MicInfo>> OnMicInfo(std::string_view window) override;
  base::Result<std::string> OnMicTestStart(std::string_view window) override;
  base::Status OnMicTestStop(std::string_view window) override;
  base::Status OnOpenNotifySettings(std::string_view window) override;
  base::Status OnOpenSettings(std::string_view window) override;
  base::Status OnOpenMicSettings(std::string_view window) override;
  base::Result<std::string> OnNotifyPermission(std::string_view window) override;
  base::Result<std::string> OnRequestNotifyPermission(std::string_view window) override;
  base::Result<std::string> OnLoginState(std::string_view window) override;
  base::Result<std::string> OnSetLoginItem(std::string_view window, bool on) override;
  base::Status OnAttach(std::string_view window) override;
  base::Status OnUpdateCheck(std::string_view window) override;
  base::Status OnUpdateInstall(std::string_view window) override;
  base::Status OnUpdateAuto(std::string_view window, bool on) override;
  base::Status OnStartCall(std::string_view window, const std::string& peer_id, const std::string& media,
                           const std::string& name) override;
  base::Status OnSetCallMute(std::string_view window, const std::string& call_id, bool on) override;
  base::Result<std::string> OnOpenSessionTerminal(std::string_view window, const std::string& sid) override;

  struct Armed;
  void Log(std::string_view line) const {
    if (log_) log_(line);
  }
  void ReplyRx(std::string_view window, std::string_view line) const;
  // The group-verb test: empty when the line passes; else the refusal (with its reply, maybe empty).
  struct Refusal {
    bool refused = false;
    std::string reply;
  };
  // Over the gate's own reading of the line (no second parse).
  Refusal GroupVerbRefused(std::string_view window, const handsgate::Verdict& v) const;
  base::Status GroupDoorOpen(const std::string& call_id) const;
  bool Owns(std::string_view window, uint64_t* gen) const;
  void Release(uint64_t gen);

  const std::function<void(std::string_view)> log_;
  BridgeParts p_;
  mutable std::mutex mu_;  // guards link_, stops_, started_
  FaceLink* link_ = nullptr;
  std::deque<std::pair<std::string, std::function<void()>>> stops_;  // the top is the back
  bool started_ = false;
  mutable std::mutex note_mu_;  // guards the four note fields
  bool note_owned_ = false;
  std::string note_owner_;
  uint64_t note_gen_ = 0;
  std::string note_place_;
  std::mutex grant_mu_;   // one folder grant at a time; tried, never waited on
  std::mutex intent_mu_;  // guards the call start intent
  std::string intent_;    // the "node:call-start" data, empty for none
  clock::Time intent_at_{};
};

// A Bless target as a page arms it, checked: a rectangle with NaN, infinite, negative or over 10,000
// points is refused.
struct ArmSpec {
  std::string window, method, subject;
  double x = 0, y = 0, w = 0, h = 0;
  bool shortcut = false;
};
base::Result<ArmSpec> ReadArmSpec(std::string_view json);

// The press rule of the canvas: its two approving methods, held presses only (800 ms, begun 1 s after
// the target appeared), two targets at most, open while `open` says so.
handsgate::Rule CanvasHoldRule(std::function<bool()> open);

// The folder grant behind GrantFolder: the system folder dialog, a "dialog" witness that the user
// picked the folder, then "hands.grant" on the daemon (10 s). Answers "cancelled", "granted",
// "refused:internal" (no witness) or "refused:" with the daemon's reason ("droplet_away" without one).
struct FolderGrant {
  std::function<std::optional<std::string>(const winkit::FolderDialog&)> choose;  // waits for the user
  const handsgate::Gate* gate = nullptr;
  nodelink::Caller* link = nullptr;
  std::function<void(std::string_view)> log;
  std::chrono::milliseconds timeout{10000};

  std::string operator()(const std::string& mode, bool search, bool repo) const;
};

// A terminal program's command line: the program's full path and its arguments.
struct TerminalCommand {
  std::string program;
  std::vector<std::string> args;
  bool operator==(const TerminalCommand&) const = default;
};

// The desktop's terminal program running `argv`: the first of "x-terminal-emulator -e",
// "gnome-terminal --", "konsole -e" and "xterm -e" that `find` finds (a full path, empty when not
// installed); nullopt when none is.
std::optional<TerminalCommand> TerminalFor(const std::function<std::string(std::string_view)>& find,
                                           const std::vector<std::string>& argv);

// The session terminal behind OpenSessionTerminal: the daemon's command line that attaches to the
// session ("wb.session.terminal", 10 s), run in the desktop's terminal program and not waited for.
// The command line never reaches a page. Answers "ok", "no_terminal" (no terminal program is
// installed), the daemon's reason, or "internal" (no answer, an answer whose program is not an
// absolute path, or a terminal that would not start).
struct SessionTerminal {
  nodelink::Caller* link = nullptr;
  std::function<std::string(std::string_view)> find;
  std::function<base::Status(const std::string& program, const std::vector<std::string>& args)> start;
  std::function<void(std::string_view)> log;
  std::chrono::milliseconds timeout{10000};

  std::string operator()(const std::string& sid) const;
};

}  // namespace quiv::app
