// The daemon's durable queue of Memory line edits ("ops"): each op is validated, kept in
// wiki-ops.json in the configuration folder so that it survives restarts and link outages, sent to
// the droplet one at a time and only while the Companion link is encrypted, and followed to its end
// (landed on the phone, or rejected with a reason). Every change of an op's state is announced with
// wiki.op_result. The queue speaks to the droplet only through Transport; RESTTransport is the one
// the daemon uses, over the REST proxy's three Memory rows.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/clock/executor.h"
#include "internal/logring/logger.h"
#include "internal/restproxy/proxy.h"
#include "pkg/nodeapi/types.h"

namespace quiv::wikiops {

using Time = clock::Time;

// The droplet's word on one op.
struct Answer {
  std::string OpID;
  std::string State;   // a queue state, or empty when the droplet answered with another word
  std::string Reject;  // the reason of a rejection, or empty
  std::optional<nodeapi::WikiLine> Current;
  std::int64_t Seq = 0;
  std::int64_t PageVersion = 0;  // the page version the op produced; 0: none given
};

struct Result {
  std::vector<Answer> Ops;
  std::string Phone;  // the phone capability the droplet reported with the answer
};

// An op the droplet refused: its error text is "wikiops: rejected: <why>".
struct Rejected {
  std::string Why;
  std::optional<nodeapi::WikiLine> Current;
};
base::Error MakeRejected(Rejected r);
const Rejected* AsRejected(const base::Error& e);

inline const base::Error kErrNoEdits = base::Error::Sentinel("wikiops: the droplet has no Memory edits yet");
inline const base::Error kErrInsecure =
    base::Error::Sentinel("wikiops: Memory edits need the encrypted link");
inline const base::Error kErrUnreachable = base::Error::Sentinel("wikiops: could not reach the droplet");

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Result> List(const base::Context& ctx, std::int64_t after) = 0;
  virtual base::Result<Result> Post(const base::Context& ctx, const nodeapi::WikiOp& op,
                                    std::int64_t page_version) = 0;
  virtual base::Result<std::string> Probe(const base::Context& ctx) = 0;
};

struct Config {
  std::string Dir;
  std::shared_ptr<clock::Clock> Clock;  // the real clock when none
  std::shared_ptr<logring::Logger> Log;
  std::shared_ptr<Transport> T;  // none: nothing is ever probed, sent or polled
  std::function<bool()> Secure;  // none: always false
  // Publishes a local API event with its data, the contract's JSON; none: events go nowhere.
  std::function<void(std::string_view event, std::string json)> Emit;
  // Where the delivery passes run; the default executor when none.
  std::shared_ptr<clock::Executor> Executor;
};

// Checks one op and normalises it (the page id, the trimmed text); the faults are -32602 errors.
base::Status Validate(nodeapi::WikiOp& op);
// SHA-256 over the op's compact JSON (HTML-safe escaping), 64 lowercase hex digits.
std::string Fingerprint(const nodeapi::WikiOp& op);

struct StatusAnswer {
  std::vector<nodeapi::WikiOpStatus> ops;
  std::string cap;  // "yes", "no" or "unknown"
  bool secure = false;
};

inline constexpr std::size_t kMaxBatch = 50;
inline constexpr std::size_t kMaxOpen = 200;
inline constexpr const char* kFileName = "wiki-ops.json";

class Service : public std::enable_shared_from_this<Service> {
 public:
  static base::Result<std::shared_ptr<Service>> Open(Config cfg);
  ~Service();

  void Bind(const std::string& atom_id);
  void Clear();
  // Per op in the order given, its id and state; refusals are local API errors.
  base::Result<std::vector<nodeapi::WikiOpsSendResultOpsItem>> Send(const base::Context& ctx,
                                                                    std::vector<nodeapi::WikiOp> ops);
  StatusAnswer Status(const base::Context& ctx, const std::vector<std::string>& op_ids);
  // Called on every status publication: wakes the loop when the link has just become secure.
  void LinkChanged();
  // One delivery pass.
  void Flush(const base::Context& ctx);
  // Starts the delivery loop once: a pass now, then after the wait the queue's content asks for or at
  // the next kick, until ctx ends. Stop cancels it and waits for a pass under way.
  void Run(const base::Context& ctx);
  void Stop();
  // The wait before the next pass, for what the queue holds now.
  clock::Duration PollWait();
  std::string String();

  struct Entry {
    nodeapi::WikiOp op;
    std::string fp;
    std::string state;
    std::string reject;
    std::optional<nodeapi::WikiLine> current;
    std::int64_t seq = 0;
    std::int64_t applied = 0;
    Time queued_at{}, updated_at{};
  };
  struct File {
    int version = 1;
    std::string atom_id;
    std::string cap;
    std::vector<Entry> ops;
  };
  // The file's JSON and its reading, for the fuzzer and the tests.
  static std::string EncodeFile(const File& f);
  static std::optional<File> DecodeFile(std::string_view text);

  explicit Service(Config cfg);

 private:
  Time Now();
  bool Secure();
  void Probe(const base::Context& ctx);
  void SetCapLocked(const std::string& v);
  base::Status PersistLocked();
  Entry* FindLocked(const std::string& op_id);
  struct Next {
    nodeapi::WikiOp op;
    std::int64_t version = 0;
  };
  std::optional<Next> NextQueued();
  void Apply(const std::string& op_id, const std::vector<Answer>& answers, const std::string& fallback);
  void Note(const std::string& op_id, std::int64_t seq, std::int64_t applied);
  void SetState(const std::string& op_id, const std::string& state, const std::string& reason,
                const std::optional<nodeapi::WikiLine>& current);
  void Poll(const base::Context& ctx);
  void ExpireStale();
  void Kick();
  void Pass();
  template <class... KV>
  void Log(std::string_view msg, const KV&... kv) {
    if (cfg_.Log) cfg_.Log->Log("info", "wikiops", msg, kv...);
  }

  Config cfg_;
  std::string path_;
  std::mutex mu_;
  File f_;
  std::string cap_ = "unknown";
  Time cap_at_{};
  Time no_edits_till_{};
  bool last_secure_ = false;
  std::mutex flush_mu_;

  // The loop: one pass at a time on the executor; a kick during a pass runs one more (the one slot).
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  std::optional<base::Context> loop_ctx_;
  bool queued_ = false, running_ = false, again_ = false, stopped_ = false;
  std::shared_ptr<clock::Timer> timer_;
};

// The transport over the REST proxy: one call runs a daemon-only row with its params.
using RowCaller = std::function<base::Result<std::string>(const base::Context&, std::string_view row_id,
                                                          const restproxy::Params&)>;

class RESTTransport final : public Transport {
 public:
  explicit RESTTransport(RowCaller p) : P(std::move(p)) {}
  base::Result<Result> List(const base::Context& ctx, std::int64_t after) override;
  base::Result<Result> Post(const base::Context& ctx, const nodeapi::WikiOp& op,
                            std::int64_t page_version) override;
  base::Result<std::string> Probe(const base::Context& ctx) override;

  RowCaller P;
};

// The droplet's record of an op (post and list answers) as the queue's Answer; nullopt when the
// record is not the shape the droplet writes.
std::optional<Answer> AnswerOf(const std::string& record_json);
// A proxy error in the queue's vocabulary.
base::Error MapErr(const base::Error& e);
// Whether a page lookup failed because the droplet does not hold the page.
bool PageNotHeld(const base::Error& e);

inline constexpr int kListPage = 200;
inline constexpr int kListPages = 25;

}  // namespace quiv::wikiops
