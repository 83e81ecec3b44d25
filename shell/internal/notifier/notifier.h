// The daemon's `notify` events as desktop notifications: the Router renders every text from the
// app's copy table (never from the daemon), drops repeats, keeps Companion replies quiet while the
// user looks at the Companion, opens the right window on a click, sends answers and typed replies
// back to the daemon, and decides whether the desktop shows notices ("os") or the app's own pages do
// ("face"). It also keeps the remembered "asked" flags that it and the call media gate use.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/callmedia/callmedia.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/nodelink/caller.h"
#include "internal/nodelink/events.h"
#include "pkg/nodeapi/types.h"

namespace quiv::notifier {

using Duration = std::chrono::nanoseconds;
using Logf = std::function<void(std::string_view)>;
using Data = std::map<std::string, std::string>;

// ---- remembered flags ----

using Marker = callmedia::Marker;

class Clearer {
 public:
  virtual ~Clearer() = default;
  virtual base::Status Clear() = 0;
};

// "asked " and the stamp in a file (folder 0700, file 0600); with an empty stamp any readable file
// counts as asked.
class FileMarker final : public Marker, public Clearer {
 public:
  FileMarker(std::string path, std::string stamp) : path_(std::move(path)), stamp_(std::move(stamp)) {}
  bool Asked() override;
  base::Status MarkAsked() override;
  base::Status Clear() override;

 private:
  const std::string path_, stamp_;
};

class MemMarker final : public Marker, public Clearer {
 public:
  bool Asked() override;
  base::Status MarkAsked() override;
  base::Status Clear() override;

 private:
  std::mutex mu_;
  bool on_ = false;
};

// ---- what the router needs of the app ----

struct Action {
  std::string id;
  std::string title;
  bool destructive = false;
};

struct Response {
  std::string id;
  std::string action;  // "DEFAULT_ACTION" for the body, "TEXT_REPLY" for a typed reply, or a button id
  std::string user_text;
  Data data;
  std::optional<base::Error> err;
};

class Poster {
 public:
  virtual ~Poster() = default;
  virtual base::Result<bool> Authorized() = 0;
  virtual base::Status Post(const std::string& id, const std::string& title, const std::string& body,
                            const std::string& category, const Data& data) = 0;
  virtual base::Status Register(const std::string& category, const std::vector<Action>& actions) = 0;
};
class ReplyPoster {
 public:
  virtual ~ReplyPoster() = default;
  virtual base::Status RegisterWithReply(const std::string& category, const std::vector<Action>& actions,
                                         const std::string& placeholder, const std::string& button) = 0;
};
class Remover {
 public:
  virtual ~Remover() = default;
  virtual base::Status RemoveDelivered(const std::string& id) = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual void EmitFace(const std::string& name, const std::string& text) = 0;
  virtual void ShowPanel() = 0;
};
class KeyChecker {
 public:
  virtual ~KeyChecker() = default;
  virtual bool LookingAtCompanion() = 0;
};
class CanvasAside {
 public:
  virtual ~CanvasAside() = default;
  virtual void StepCanvasAside() = 0;
};
class RoomsOpener {
 public:
  virtual ~RoomsOpener() = default;
  virtual void ShowRooms(const std::string& room) = 0;
};
class RoomsProbe {
 public:
  virtual ~RoomsProbe() = default;
  virtual bool RoomsShowing() = 0;
};
class PanelOpener {
 public:
  virtual ~PanelOpener() = default;
  virtual void ShowPanelFor(const std::string& reason) = 0;
};

struct Settings {
  std::string status;  // "not_determined", "denied", "authorized", "provisional", "ephemeral", "unknown"
  std::string style;   // "none", "banner", "alert", "unknown"
};
class StatusReader {
 public:
  virtual ~StatusReader() = default;
  virtual base::Result<Settings> Read() = 0;
};
class Requester {
 public:
  virtual ~Requester() = default;
  virtual base::Result<bool> RequestAuthorization() = 0;
};

// ---- the router ----

// A copy key rendered with its arguments: the key without "node.", only "notify." keys of the table;
// every "{name}" filled once from `args` (a value is never expanded again), the rest removed, white
// space collapsed. nullopt when there is no such copy.
std::optional<std::string> Text(std::string_view copy_key, const Data& args);

class Router {
 public:
  struct Config {
    Poster* post = nullptr;
    Host* host = nullptr;
    nodelink::Caller* call = nullptr;
    Logf logf;
    Duration wait = std::chrono::seconds(5);
    Requester* req = nullptr;
    std::shared_ptr<Marker> marker;
    StatusReader* rd = nullptr;
    std::shared_ptr<Marker> failed;
    std::shared_ptr<clock::Clock> clock;
    std::shared_ptr<clock::Executor> executor;  // the daemon calls run here
  };
  explicit Router(Config c);
  ~Router();

  void Start();
  // Adds the router's listener (the daemon's notify event) to the app's events; OnEvent hands one
  // event to it alone.
  void Listen(nodelink::Events& events);
  void OnEvent(std::string_view name, std::string_view raw);
  void OnNotify(const nodeapi::EventDataNotify& data);
  void Respond(const Response& r);
  void Attach();
  std::string Mode();
  std::string Permission();
  void Recheck() { (void)Permission(); }
  std::string RequestPermission();
  int ClearKind(const std::string& kind);
  // Waits for the background daemon calls.
  void Wait();

  struct Event {
    std::string notify_id, kind, copy_key;
    Data args;
    std::vector<std::string> actions;
    std::string draft_id, turn_id, thread_id;
  };

 private:
  std::pair<std::string, std::string> ReadSettings();
  std::string StateWord();
  void SetMode(const std::string& mode, const std::string& word);
  std::string Refresh();
  std::string ModeForPosting();
  void Reply(const std::string& thread_id, const std::string& text, const std::string& name);
  void ShowPanelNotify(bool with_thread, std::string* where);
  void Background(std::function<void()> fn);
  void Emit(const std::string& name, const std::string& text) {
    if (c_.host) c_.host->EmitFace(name, text);
  }
  void Log(std::string_view line) const {
    if (c_.logf) c_.logf(line);
  }

  Config c_;
  nodelink::Events own_events_;
  std::mutex mu_;
  std::map<std::string, std::string> seen_;
  std::deque<std::string> order_;
  std::map<std::string, Event> live_;
  std::map<std::string, std::string> delivered_;
  std::string mode_ = "face";
  std::string perm_;
  std::string last_line_;
  bool logged_line_ = false;
  clock::Time read_at_{};
  std::mutex wg_mu_;
  std::condition_variable wg_cv_;
  int wg_ = 0;
};

}  // namespace quiv::notifier
