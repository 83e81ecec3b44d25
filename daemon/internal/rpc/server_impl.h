// The server's state, shared by its parts: server.cc (accept, handshake, close), dispatch.cc (one
// request line from checks to reply) and events.cc (numbering and fan-out). Internal to rpc.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/rpc/admission.h"
#include "internal/rpc/connection.h"
#include "internal/rpc/server.h"
#include "pkg/nodeapi/frame.h"

namespace quiv::rpc {

using KV = std::vector<std::pair<std::string, std::string>>;

// The error line of a refusal, with its LF ("" id = null).
std::string ErrorLine(std::string_view id, const Error& e);
inline Error Internal() { return Error{kInternalError, "internal error", std::nullopt}; }

struct LineOutcome {
  bool reply = false;
  std::string line;  // with its LF
  std::vector<std::function<void()>> after;
  std::size_t result_len = 0;  // for a result reply: the length of the result, which ends the line
                               // before its closing "}" and LF
};

// How a connection's reading ended.
enum class ReadEnd {
  kPeerEnded,  // end of input: the peer shut its writing side and may still read
  kBroken,     // the read failed: a reset peer, or our own forced shutdown
  kStopped,    // we stopped reading: a reply could not be queued, or the line was too long
};

struct Server::Impl {
  explicit Impl(Config c);

  Config cfg;
  bool validate_out = false;  // cfg's switches, on only with a validator
  bool strict_params = false;
  // The long-running methods as they appear quoted inside a line, so the reading task can tell
  // them without decoding most lines.
  std::vector<std::string> long_quoted;

  // Handlers have their own lock so that lookups never wait behind event fan-out.
  mutable std::shared_mutex hmu;
  std::unordered_map<std::string, std::shared_ptr<const Handler>> handlers;

  // The server lock: admitted connections, the event counter, closed, listeners.
  mutable std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::int64_t seq = 0;
  std::deque<std::pair<std::int64_t, Line>> recent;  // the last broadcast events, for handshakes
  int building = 0;  // handshakes building their hello result now; recent is kept only while > 0
  bool closed = false;
  struct Listening {
    int fd;    // the listener being served
    int wake;  // its accept loop's wake-up (an eventfd)
  };
  std::vector<Listening> lns;

  std::atomic<std::uint64_t> next_id{0};

  // Every task the server started, so Close can wait for the connections and the destructor for all.
  std::mutex tmu;
  std::condition_variable tcv;
  std::atomic<std::uint64_t> next_task{0};
  std::map<std::uint64_t, std::thread> conn_tasks;
  std::map<std::uint64_t, std::thread> long_tasks;
  std::vector<std::thread> finished;
  std::map<std::uint64_t, std::weak_ptr<Conn>> live;  // every connection with a task, also in handshake
  bool stopping = false;  // Close has begun: no connection task starts any more; under tmu

  // The connection counts, under a lock of their own: a handshake that counts itself in never waits
  // behind the accept loop starting a thread (under tmu) or behind an event's fan-out (under mu).
  std::mutex amu;
  // Every connection from accept until its reading has ended (for the memory give-back).
  std::size_t open = 0;
  // Those past their hello line (whatever its verdict), which count against max_connections.
  std::size_t admitted = 0;
  // Those still waiting for their hello line, by task key (the oldest first).
  std::map<std::uint64_t, std::weak_ptr<Conn>> prehello;
  std::uint64_t prehello_closed = 0;  // how many were closed to make room
  // Hellos read while the cap is reached, in line for a place (the first gets the next that comes
  // free); each waits until its hello deadline at most.
  std::deque<std::shared_ptr<Conn>> waiting;
  std::size_t peak = 0;  // the most open at once since memory was last given back
  // A burst has ended and its memory is to be given back once the accept loop has been quiet a while;
  // tail: connections still open at the last give-back, whose end asks for one more.
  bool give_back_due = false;
  std::size_t tail = 0;

  void Log(std::string_view level, std::string_view msg, const KV& kv = {});
  void Violated(std::string_view what, std::string_view method, const base::Error& err);

  // ---- tasks (server.cc) ----
  void ReapFinished();
  void TaskEnded(std::map<std::uint64_t, std::thread>& set, std::uint64_t key);
  // The connection's place in the counts, from accept until its reading has ended.
  struct Slot {
    std::uint64_t key = 0;
    bool held = true;
    bool admitted = false;  // counted against max_connections
  };
  void ReleaseSlot(Slot& slot);
  // The connection leaves the handshake budget once its hello line is read and takes a place under
  // the cap, waiting in line for one while the cap is reached (until its hello deadline); the refusal
  // when none came or it was picked to make room.
  std::optional<std::string> TakeAdmittedSlot(Slot& slot, Conn& c);
  // Called at accept (amu held, the newest already counted in): the connections to close for the
  // handshake budget, taken out of it; never the newest, which is fresh.
  std::vector<std::shared_ptr<Conn>> PreHelloToClose(std::uint64_t newest, clock::Time now);
  // Joins the finished tasks and hands the allocator's free memory back, when a burst asked for it.
  void GiveBackIfDue();
  bool GiveBackDue();

  // ---- the connection task (server.cc) ----
  bool Handshake(Conn& c, LineReader& rd, Slot& slot);
  void ServeConn(std::shared_ptr<Conn> cp, std::uint64_t key);
  HelloVerdict CheckHello(std::string_view line);

  // ---- one line (dispatch.cc) ----
  ReadEnd ReadLoop(const std::shared_ptr<Conn>& cp, LineReader& rd);
  bool MentionsLongCall(std::string_view line) const;
  bool StartLongCall(const std::shared_ptr<Conn>& cp, std::string& line);
  std::shared_ptr<const Handler> Lookup(std::string_view method) const;
  // ctx: the call's scope (the connection's, which ends when its reading side does).
  LineOutcome HandleLine(const ClientInfo& info, std::string_view line,
                         const base::Context& ctx = base::Context::Background());
  LineOutcome Dispatch(const ClientInfo& info, nodeapi::ScannedRequest& sr, const base::Context& ctx);
  bool Deliver(Conn& c, LineOutcome&& o);

  // ---- events (events.cc) ----
  bool EmitLine(std::optional<std::uint64_t> to, std::string_view event, const Reply& payload);

  // ---- accept and close (server.cc) ----
  base::Status Serve(int listen_fd);
  void Close();
  void ListenerReplaced();
  void WaitAll();
};

}  // namespace quiv::rpc
