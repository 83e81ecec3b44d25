/*
 * Posts desktop notices over D-Bus and turns the signals they cause into answers for the router.
 * Poster looks up a category's actions and reply field and hands the notice to Client, which sends
 * it on one connection while a worker polls a second one for signals. One mutex guards the calling
 * connection, the cached owner name and the maps between notify ids and server ids, so a signal is
 * matched against what Notify last recorded. Open connects, subscribes and reads the capabilities
 * before it starts the loop; teardown signals the loop before it releases the connections.
 */
#include "internal/fdnotify/fdnotify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "internal/clock/executor.h"

namespace quiv::fdnotify {

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kIface = "org.freedesktop.Notifications";
// In microseconds, so 5 seconds. Notify holds the client's mutex for that long at worst while it
// waits for the server.
constexpr uint64_t kCallUsec = 5'000'000;

// Frees the error on every return path. Text prefers the message the bus sent and falls back to
// the errno text; r is sd-bus's negative errno, hence the sign change.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
  std::string Text(int r) const {
    if (e.message) return e.message;
    return base::ErrnoText(-r);
  }
};

// Drops the message reference at scope end, also when the call failed and m is still null, which
// sd-bus accepts. Don't copy it: a copy would drop the same reference twice.
struct MsgRef {
  sd_bus_message* m = nullptr;
  ~MsgRef() { sd_bus_message_unref(m); }
};

// On success the caller owns the returned connection; on failure it is released here. Each step
// runs only if the one before succeeded, so r holds the first error.
base::Result<sd_bus*> Connect(const std::string& address) {
  sd_bus* b = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_user(&b);
  } else {
    r = sd_bus_new(&b);
    if (r >= 0) r = sd_bus_set_address(b, address.c_str());
    // Makes sd-bus do the Hello handshake of a message bus, which gives the connection its unique
    // name; without it the address would be treated as a direct peer.
    if (r >= 0) r = sd_bus_set_bus_client(b, 1);
    if (r >= 0) r = sd_bus_start(b);
  }
  if (r < 0) {
    sd_bus_unref(b);
    return base::Failf("fdnotify: cannot reach the session bus: {}", base::ErrnoText(-r));
  }
  return b;
}

}  // namespace

// Example: "aé" is the bytes 61 C3 A9. With max 2, s[2] is A9, a continuation byte, so end drops
// to 1; s[1] is C3, which starts the sequence, so the result is "a". Reading s[end] stays in range
// because s is longer than max here.
std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  size_t end = max;
  // Back off continuation bytes so the cut lands before a sequence's first byte.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end));
}

// Works in one pass over the input, so the ampersand of an entity it has just written is not
// escaped again. Quotes pass unchanged.
std::string EscapeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '&') {
      out += "&amp;";
    } else if (ch == '<') {
      out += "&lt;";
    } else if (ch == '>') {
      out += "&gt;";
    } else {
      out += ch;
    }
  }
  return out;
}

struct Client::Impl {
  Config c;
  sd_bus* call = nullptr;  // method calls, under mu
  sd_bus* loop = nullptr;  // signals, only on the loop
  sd_bus_slot* match = nullptr;
  int wake = -1;
  std::atomic<bool> stop{false};
  std::shared_ptr<clock::PoolExecutor> exec;
  std::mutex mu;  // guards call, owner and the maps
  std::string owner;
  bool markup = false;
  bool inline_reply = false;
  // What is remembered about one shown notice: the action ids a signal may name, the data to hand
  // back with the answer, and whether an answer has already arrived.
  struct Posted {
    std::string notify_id;
    std::set<std::string> offered;
    notifier::Data data;
    bool answered = false;
    bool reply = false;
  };
  // The two maps are kept as inverses: if by_notify maps a notify id to a server id, by_server
  // holds that server id with the same notify id. Change them together under mu.
  std::map<std::string, uint32_t> by_notify;
  std::map<uint32_t, Posted> by_server;

  // Signal logs while it holds mu, so logf must not call back into a Client method that takes the
  // same lock.
  void Log(std::string_view l) const {
    if (c.logf) c.logf(l);
  }

  // Order matters: Run uses loop and wake and, through Signal, call, so the loop is told to stop
  // and drained before any of them is released. Open also lands here when it fails halfway, which
  // is why wake and exec are tested and the bus handles may still be null.
  ~Impl() {
    stop.store(true);
    if (wake >= 0) {
      // An eventfd takes an eight-byte value. Run never reads it back, so the descriptor stays
      // readable and poll returns at once even if this write falls between the check of stop and
      // the poll.
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    }
    if (exec) exec->Drain();
    sd_bus_slot_unref(match);
    sd_bus_flush_close_unref(loop);
    sd_bus_flush_close_unref(call);
    if (wake >= 0) ::close(wake);
  }

  // The unique name that owns the notification name now; empty when nobody does.
  std::string OwnerLocked() {
    // Needs mu, because it makes a blocking call on the shared call connection. The name points
    // into the reply message, so it is copied into the returned string before the reply is
    // released.
    BusError err;
    MsgRef reply;
    int r = sd_bus_call_method(call, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", &err.e, &reply.m, "s", kName);
    const char* who = nullptr;
    if (r < 0 || sd_bus_message_read(reply.m, "s", &who) < 0 || !who) return "";
    return who;
  }

  void Run() {
    while (!stop.load()) {
      // Dispatches at most one queued message, calling OnSignal for a match. A positive result
      // means more may be waiting, so the loop polls only after a 0.
      int r = sd_bus_process(loop, nullptr);
      if (r < 0) {
        Log("notify: the notification bus loop ended: " + base::ErrnoText(-r));
        return;
      }
      if (r > 0) continue;
      uint64_t usec = UINT64_MAX;
      sd_bus_get_timeout(loop, &usec);
      // A poll timeout of -1 waits until a descriptor is ready; it stays so when sd-bus has no
      // deadline pending.
      int ms = -1;
      if (usec != UINT64_MAX) {
        uint64_t now = 0;
        sd_bus_get_timeout(loop, &usec);
        struct timespec ts {};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        now = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
        // The deadline is an absolute CLOCK_MONOTONIC time. The rest is rounded up so poll does
        // not wake just before it: 2500 microseconds left gives (2500 + 999) / 1000 = 3 ms. Five
        // seconds left is capped at 1000 ms and the loop simply goes round again; a deadline
        // already past gives 0.
        ms = usec > now ? static_cast<int>(std::min<uint64_t>((usec - now + 999) / 1000, 1000)) : 0;
      }
      struct pollfd p[2] = {{sd_bus_get_fd(loop), static_cast<short>(sd_bus_get_events(loop)), 0},
                            {wake, POLLIN, 0}};
      ::poll(p, 2, ms);
    }
  }

  // Returning 0 leaves the message open to other handlers; sd-bus reads a positive value as
  // handled.
  static int OnSignal(sd_bus_message* m, void* ud, sd_bus_error*) {
    static_cast<Impl*>(ud)->Signal(m);
    return 0;
  }

  void Signal(sd_bus_message* m) {
    const char* member = sd_bus_message_get_member(m);
    const char* sender = sd_bus_message_get_sender(m);
    if (!member) return;
    std::string what = member;
    // The match names no member, so other signals of the interface arrive here too and are dropped
    // before their arguments are read.
    if (what != "ActionInvoked" && what != "NotificationClosed" && what != "NotificationReplied") return;
    uint32_t id = 0;
    std::string action;
    uint32_t reason = 0;
    if (what == "ActionInvoked" || what == "NotificationReplied") {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "us", &id, &key) < 0 || !key) return;
      action = key;
    } else if (sd_bus_message_read(m, "uu", &id, &reason) < 0) {
      return;
    }
    std::optional<notifier::Response> resp;
    {
      std::lock_guard<std::mutex> l(mu);
      std::string from = sender ? sender : "";
      // The owner is asked for again only on a mismatch, so ordinary signals cost no extra call.
      // If ":1.5" is cached and ":1.9" sends, the bus is asked: after a server restart it names
      // ":1.9" and the signal counts, otherwise the signal is dropped below.
      if (from.empty() || from != owner) owner = OwnerLocked();
      if (from.empty() || from != owner) {
        Log("notify: ignoring a signal from " + from + ": it does not own " + kName);
        return;
      }
      auto it = by_server.find(id);
      if (what == "NotificationReplied") {
        if (it == by_server.end() || !it->second.reply) {
          Log("notify: ignoring a reply to a notice that offered none");
          return;
        }
        // Set before any NotificationClosed that follows, so that a close with reason 2 is not
        // reported as a dismissal on top of the answer.
        it->second.answered = true;
        // The typed text is passed on as text only, and never longer than the cap.
        resp = notifier::Response{it->second.notify_id, "TEXT_REPLY", CutUTF8(action, kMaxReply),
                                  it->second.data, std::nullopt};
      } else if (what == "ActionInvoked") {
        if (it == by_server.end() || !it->second.offered.count(action)) {
          Log("notify: ignoring action \"" + action + "\"");
          return;
        }
        it->second.answered = true;
        resp = notifier::Response{it->second.notify_id, action == "default" ? "DEFAULT_ACTION" : action, "",
                                  it->second.data, std::nullopt};
      } else {
        // Notices withdrawn through CloseNotification or replaced under a new server id are no
        // longer in the map, so their late close signals end here.
        if (it == by_server.end()) return;
        // Closed by the user without an answer is a dismissal; closed after an answer, by expiry
        // or by us is nothing to tell.
        if (reason == 2 && !it->second.answered)
          resp = notifier::Response{it->second.notify_id, "dismiss", "", it->second.data, std::nullopt};
        by_notify.erase(it->second.notify_id);
        by_server.erase(it);
      }
    }
    // Runs after mu is released: the callback may post or close a notice, and those methods lock
    // the same non-recursive mutex.
    if (resp && c.on_response) c.on_response(*resp);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::Open(Config c) {
  auto impl = std::make_unique<Impl>();
  impl->c = std::move(c);
  // One connection carries blocking calls from any thread under mu, the other belongs to the loop.
  // An sd-bus connection must not be used from two threads at once.
  auto call = Connect(impl->c.address);
  if (!call) return base::Fail(call.error());
  impl->call = *call;
  auto loop = Connect(impl->c.address);
  if (!loop) return base::Fail(loop.error());
  impl->loop = *loop;
  // No sender is given, so anyone on the bus can trigger the callback; Signal does the ownership
  // check. The Impl address stored here stays valid when the unique_ptr moves into the Client.
  int r = sd_bus_match_signal(impl->loop, &impl->match, nullptr, kPath, kIface, nullptr, &Impl::OnSignal,
                              impl.get());
  if (r < 0) return base::Failf("fdnotify: cannot listen for the server's signals: {}", base::ErrnoText(-r));
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  {
    std::lock_guard<std::mutex> l(impl->mu);
    impl->owner = impl->OwnerLocked();
  }
  std::unique_ptr<Client> client(new Client(std::move(impl)));
  // A failed query is no error: with no server running yet, Open still succeeds and both flags
  // stay false. They are read just once, here.
  if (auto caps = client->GetCapabilities()) {
    for (const auto& cap : *caps) {
      client->impl_->markup = client->impl_->markup || cap == "body-markup";
      client->impl_->inline_reply = client->impl_->inline_reply || cap == "inline-reply";
    }
  }
  clock::PoolOptions one;
  // Run occupies its worker until it is stopped, so the pool needs no second one.
  one.max_workers = 1;
  client->impl_->exec = std::make_shared<clock::PoolExecutor>(one);
  Impl* raw = client->impl_.get();
  client->impl_->exec->Post([raw] { raw->Run(); });
  return client;
}

bool Client::BodyMarkup() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->markup;
}

bool Client::InlineReply() {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->inline_reply;
}

namespace {

// Appends one key and its string variant to an a{sv} array the caller has already opened. The
// first failing step skips the rest and its negative errno is returned.
int AppendHint(sd_bus_message* m, const char* key, const std::string& value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append(m, "s", key);
  if (r >= 0) r = sd_bus_message_append(m, "v", "s", value.c_str());
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

base::Result<std::uint32_t> Client::Notify(const std::string& notify_id, const std::string& title,
                                           const std::string& body,
                                           const std::vector<std::pair<std::string, std::string>>& actions,
                                           const notifier::Data& data, const std::optional<Reply>& reply) {
  // Held across the bus call on purpose: a signal for the new id has to wait until the maps below
  // know it.
  std::lock_guard<std::mutex> l(impl_->mu);
  const bool with_reply = reply.has_value() && impl_->inline_reply;
  // The protocol reads 0 as a new notice; a known notify id sends its current server id instead.
  uint32_t replaces = 0;
  if (auto it = impl_->by_notify.find(notify_id); it != impl_->by_notify.end()) replaces = it->second;
  std::vector<std::string> flat;
  std::set<std::string> offered;
  for (const auto& [id, label] : actions) {
    flat.push_back(id);
    flat.push_back(label);
    offered.insert(id);
  }
  // These pointers refer into flat, so flat must be complete first: growing it later could move
  // the strings. The pairs (default, Open) and (dismiss, Dismiss) become default, Open, dismiss,
  // Dismiss and the closing null.
  std::vector<char*> strv;
  for (auto& s : flat) strv.push_back(s.data());
  strv.push_back(nullptr);
  std::string text = impl_->markup ? EscapeMarkup(body) : body;
  MsgRef msg;
  int r = sd_bus_message_new_method_call(impl_->call, &msg.m, kName, kPath, kIface, "Notify");
  if (r >= 0)
    r = sd_bus_message_append(msg.m, "susss", impl_->c.app_name.c_str(), replaces, "", title.c_str(),
                              text.c_str());
  if (r >= 0) r = sd_bus_message_append_strv(msg.m, strv.data());
  // The hints name the app and, with a reply field, its texts; the note's data never goes out.
  if (r >= 0) r = sd_bus_message_open_container(msg.m, 'a', "{sv}");
  if (r >= 0 && !impl_->c.desktop_entry.empty())
    r = AppendHint(msg.m, "desktop-entry", impl_->c.desktop_entry);
  if (r >= 0 && with_reply) r = AppendHint(msg.m, "x-kde-reply-placeholder-text", reply->placeholder);
  if (r >= 0 && with_reply && !reply->button.empty())
    r = AppendHint(msg.m, "x-kde-reply-submit-button-text", reply->button);
  if (r >= 0) r = sd_bus_message_close_container(msg.m);
  // An expiry of -1 leaves the display time to the server.
  if (r >= 0) r = sd_bus_message_append(msg.m, "i", -1);
  if (r < 0) return base::Failf("fdnotify: Notify: {}", base::ErrnoText(-r));
  BusError err;
  MsgRef answer;
  r = sd_bus_call(impl_->call, msg.m, kCallUsec, &err.e, &answer.m);
  if (r < 0) return base::Failf("fdnotify: Notify: {}", err.Text(r));
  uint32_t id = 0;
  if (sd_bus_message_read(answer.m, "u", &id) < 0)
    return base::Fail("fdnotify: Notify: the answer holds no id");
  // No notice can be answered under the id 0: the post failed.
  if (id == 0) return base::Fail("fdnotify: Notify: the server answered the id 0");
  // If "n1" was 7 and the server answers 9, entry 7 has to go: a later close signal for 7 would
  // otherwise erase the mapping of "n1" to 9.
  if (replaces && replaces != id) impl_->by_server.erase(replaces);
  impl_->by_notify[notify_id] = id;
  // A repost starts afresh, with its own offered actions and data and no answer recorded.
  impl_->by_server[id] = Impl::Posted{notify_id, std::move(offered), data, false, with_reply};
  return id;
}

// An unknown id is a success without a bus call. The entries go before the call, so the server's
// close signal finds nothing to report, and the notice stays forgotten even if the call fails.
base::Status Client::CloseNotification(const std::string& notify_id) {
  std::lock_guard<std::mutex> l(impl_->mu);
  auto it = impl_->by_notify.find(notify_id);
  if (it == impl_->by_notify.end()) return {};
  uint32_t id = it->second;
  impl_->by_notify.erase(it);
  impl_->by_server.erase(id);
  BusError err;
  MsgRef reply;
  int r =
      sd_bus_call_method(impl_->call, kName, kPath, kIface, "CloseNotification", &err.e, &reply.m, "u", id);
  if (r < 0) return base::Failf("fdnotify: CloseNotification: {}", err.Text(r));
  return {};
}

base::Result<std::vector<std::string>> Client::GetCapabilities() {
  std::lock_guard<std::mutex> l(impl_->mu);
  BusError err;
  MsgRef reply;
  int r = sd_bus_call_method(impl_->call, kName, kPath, kIface, "GetCapabilities", &err.e, &reply.m, "");
  if (r < 0) return base::Failf("fdnotify: GetCapabilities: {}", err.Text(r));
  // sd-bus hands over both the array and its strings, so each string is freed after copying and
  // the array last. An empty list may come back as null.
  char** caps = nullptr;
  if (sd_bus_message_read_strv(reply.m, &caps) < 0)
    return base::Fail("fdnotify: GetCapabilities: not a list");
  std::vector<std::string> out;
  for (char** p = caps; p && *p; ++p) {
    out.emplace_back(*p);
    free(*p);
  }
  free(caps);
  return out;
}

base::Result<ServerInfo> Client::GetServerInformation() {
  std::lock_guard<std::mutex> l(impl_->mu);
  BusError err;
  MsgRef reply;
  int r = sd_bus_call_method(impl_->call, kName, kPath, kIface, "GetServerInformation", &err.e, &reply.m, "");
  if (r < 0) return base::Failf("fdnotify: GetServerInformation: {}", err.Text(r));
  const char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
  if (sd_bus_message_read(reply.m, "ssss", &name, &vendor, &version, &spec) < 0)
    return base::Fail("fdnotify: GetServerInformation: an answer of another shape");
  // The four pointers belong to the reply, so they are copied into the result before the reply is
  // released.
  return ServerInfo{name, vendor, version, spec};
}

// A server that answers counts as permission; a failed call becomes the value false, not an error.
base::Result<bool> Poster::Authorized() { return static_cast<bool>(client_->GetServerInformation()); }

base::Status Poster::Register(const std::string& category, const std::vector<notifier::Action>& actions) {
  std::lock_guard<std::mutex> l(mu_);
  // Replaces the whole category, including a reply field registered earlier.
  categories_[category] = Category{actions, std::nullopt};
  return {};
}

base::Status Poster::RegisterWithReply(const std::string& category,
                                       const std::vector<notifier::Action>& actions,
                                       const std::string& placeholder, const std::string& button) {
  // Plain freedesktop notices have no reply field: only a server that offers one (the KDE extension)
  // gets it; elsewhere a reply is written in the panel, which the body opens.
  std::optional<Client::Reply> reply;
  // Asked before mu_ is taken, so the poster's lock and the client's lock are never nested here.
  if (client_->InlineReply()) reply = Client::Reply{placeholder, button};
  std::lock_guard<std::mutex> l(mu_);
  categories_[category] = Category{actions, std::move(reply)};
  return {};
}

bool Poster::HasReply(const std::string& category) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = categories_.find(category);
  return it != categories_.end() && it->second.reply.has_value();
}

base::Status Poster::Post(const std::string& id, const std::string& title, const std::string& body,
                          const std::string& category, const notifier::Data& data) {
  std::vector<std::pair<std::string, std::string>> actions;
  std::optional<Client::Reply> reply;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto it = categories_.find(category);
    std::string open = "Open";
    if (it != categories_.end()) {
      for (const auto& a : it->second.actions) {
        if (a.id == "open") open = a.title;
      }
    }
    // The default action stands for a click on the body and borrows the title of the "open"
    // action. An unknown category gets just this one, labelled "Open".
    actions.emplace_back("default", open);
    if (it != categories_.end()) {
      for (const auto& a : it->second.actions) actions.emplace_back(a.id, a.title);
      reply = it->second.reply;
    }
  }
  // mu_ is already released, so a slow server does not hold up registrations; the copies made
  // above keep the call independent of them.
  auto r = client_->Notify(id, title, body, actions, data, reply);
  if (!r) return base::Fail(r.error());
  return {};
}

base::Status Poster::RemoveDelivered(const std::string& id) { return client_->CloseNotification(id); }

}  // namespace quiv::fdnotify
