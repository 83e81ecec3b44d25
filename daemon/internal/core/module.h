// A family of the Node is a Module: it binds its methods, adds its features and its part of the status,
// and hears the Node's lifecycle. Every hook has a no-op default, so a module overrides only what it
// takes part in. The Node keeps its modules in registration order and calls them in that order (stop
// in the reverse order), which carries the orders the families rely on: the key's lock before the
// notices that follow it, the sleep hooks together, shutdown from the last family enabled back.
//
// The Node calls no hook while holding its own lock; a hook may call back into the Node.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/binder.h"
#include "internal/rpc/server.h"
#include "pkg/nodeapi/types.h"

namespace quiv::core {

class Node;

// The Node's own facts, copied under its lock, that a module's part of the status may depend on.
struct StatusFacts {
  std::string auth_state;  // "signed_out", "signed_in", "expired", ...
  bool asleep = false;
  int faces = 0;
};

struct SignInChange {
  std::string atom_id;
  bool was_signed_out = false;  // no account was signed in before
  bool other_account = false;   // an account was signed in (or expired) and this is another one
};

enum class SignOutKind {
  kSignedOut,  // the user signed out
  kEnded,      // the session was ended elsewhere
  kExpired,    // the session expired; the atom stays shown
};

// What the room gate reads of the Companion link, from the module that keeps it.
struct LinkFacts {
  std::string state;  // the droplet state word; "none": no Companion for the account
  bool secure = false;
  bool cloud = false;
};

// One room window the menu-bar app reported.
struct WindowFact {
  std::string window_id, room;
  bool visible = false, focused = false, minimized = false;
};

class Module {
 public:
  virtual ~Module() = default;

  // ---- what the module serves ----
  virtual void Bind(Binder&) {}
  // Appends the features the module earns (after the Node's own and those of earlier modules).
  virtual void AddFeatures(std::vector<std::string>&) {}
  // Fills the module's members of the status. Called with no lock of the Node held.
  virtual void AddStatus(nodeapi::Status&, const StatusFacts&) {}
  // Each status publication that is not held, changed or not, before the status is built: the
  // module's nudge that never waits. A read of the status (status.get, hello) does not call it.
  virtual void Published() {}

  // ---- lifecycle ----
  virtual void SignedIn(const SignInChange&) {}
  virtual void SignedOut(SignOutKind) {}
  // The key was locked or unlocked, whatever the reason: the key family tells every lock after an
  // unlock and every unlock (a key read anew included); the Node's sleep and screen lock ask the key
  // to lock through KeyLocked too.
  virtual void KeyLocked(std::string_view /*reason*/) {}
  virtual void KeyUnlocked() {}
  // The machine is going to sleep: call done once, from any thread, when ready for it.
  virtual void Sleep(std::function<void()> done) { done(); }
  virtual void Wake() {}
  virtual void ScreenLocked() {}
  virtual void ScreenUnlocked() {}
  // A face client attached. No family takes part yet: it is there for the notifier (notifications
  // that waited for a face) and the calls family (what waited for a face to show).
  virtual void FaceAttached(const rpc::ClientInfo&) {}
  // A connection closed; any_face_left says whether a face client is still attached. No family takes
  // part yet: it is there for the workbench's attachments, which a leaving client drops.
  virtual void ClientGone(const rpc::ClientInfo&, bool /*any_face_left*/) {}
  // The panel was shown. No family takes part yet: it is there for the notifier.
  virtual void PanelShown() {}
  virtual void WindowSeen(const WindowFact&) {}
  virtual void WindowClosed(const std::string& /*window_id*/) {}
  // A call that keeps the key awake passed the gate.
  virtual void Touched() {}
  virtual void Stop() {}
  // This laptop's device id changed (a rotation after a session ended or a key wipe).
  virtual void DeviceIDChanged(const std::string& /*device_id*/) {}
  // The key wipe dropped the session-bound links.
  virtual void LinksDown() {}
  // A settings.set succeeded with this patch.
  virtual void SettingsChanged(const nodeapi::SettingsPatch& /*patch*/) {}

  // ---- facts the Node's own rules read; nullopt from a module that does not keep them ----
  virtual std::optional<LinkFacts> Link() { return std::nullopt; }
  // The key state word ("locked", "unlocked", "mismatch", "wiped", ...).
  virtual std::optional<std::string> KeyStateWord() { return std::nullopt; }
};

}  // namespace quiv::core

// The families live beside the kernel and speak its vocabulary (Module, Binder, Out, Node and the
// facts the hooks carry) unqualified.
namespace quiv::families {
using namespace quiv::core;
}  // namespace quiv::families
