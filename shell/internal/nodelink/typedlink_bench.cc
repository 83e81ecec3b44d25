// The app's typed side of the contract against the text it replaces, each pair in the same run:
//   - a typed call: 10,000 `status.get` through Call<StatusGet> (params encoded, the result decoded
//     into the generated record) against the same calls as text on the same link read by hand as the
//     app did, interleaved; the ratio of the medians (goal <= 1.2). The text alone, read by nothing,
//     is printed beside it.
//   - the event fan-out: 10,000 `status.changed` decoded once for the app's listeners of it (the
//     controller and the spinner) against each of them parsing the line's data itself, as they did;
//     the ratio of the totals (goal <= 1.0).
// The daemon is the test build (QUIV_BENCH_DAEMON names another), started here in a private folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/nodelink/events.h"
#include "internal/nodelink/link.h"
#include "pkg/nodeapi/methods.h"
#include "testing/bench/daemon_bench.h"

namespace fs = std::filesystem;
using namespace quiv;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kCalls = 10000;
constexpr int kEvents = 10000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double Micros(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// What the controller and the spinner keep of a status.
struct Kept {
  std::string auth, droplet, pause_reason;
  long long drafts = 0;
  bool has_hands = false, paused = false;
};

// The controller's reading of a status as it was, member by member from a parsed document.
bool HandStatus(const std::string& raw, Kept* k) {
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  bool bad = false;
  auto member = [&](const json& o, const char* key, json::value_t want) -> const json* {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (it->type() != want && !(want == json::value_t::number_integer && it->is_number_unsigned())) {
      bad = true;
      return nullptr;
    }
    return &*it;
  };
  auto text = [&](const json& o, const char* key, std::string& out) {
    if (const json* v = member(o, key, json::value_t::string)) out = v->get<std::string>();
  };
  if (const json* a = member(j, "auth", json::value_t::object)) text(*a, "state", k->auth);
  if (const json* d = member(j, "droplet", json::value_t::object)) text(*d, "state", k->droplet);
  if (const json* n = member(j, "drafts_pending", json::value_t::number_integer))
    k->drafts = n->get<long long>();
  if (const json* h = member(j, "hands", json::value_t::object)) {
    k->has_hands = true;
    if (const json* p = member(*h, "paused", json::value_t::boolean)) k->paused = p->get<bool>();
    text(*h, "pause_reason", k->pause_reason);
  }
  return !bad;
}

// The spinner's reading as it was: only whether the user signed out.
bool HandSignedOut(const std::string& raw) {
  auto j = json::parse(raw, nullptr, false);
  if (!j.is_object()) return false;
  auto auth = j.find("auth");
  if (auth == j.end() || !auth->is_object()) return false;
  auto st = auth->find("state");
  if (st == auth->end() || !st->is_string()) return false;
  const std::string s = *st;
  return !s.empty() && s != "signed_in";
}

Kept FromRecord(const nodeapi::Status& st) {
  Kept k;
  k.auth = st.auth.state.str();
  k.droplet = st.droplet.state.str();
  k.drafts = st.drafts_pending;
  if (st.hands) {
    k.has_hands = true;
    k.paused = st.hands->paused;
    if (st.hands->pause_reason) k.pause_reason = st.hands->pause_reason->str();
  }
  return k;
}

}  // namespace

int main() {
  int rc = 0;
  auto daemon =
      benchkit::BenchDaemon::Start("typedlink", std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild", &rc);
  if (!daemon) return rc;
  const std::string socket = daemon->Socket();
  const std::string token = (fs::path(socket).parent_path() / "node.token").string();

  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  nodelink::Options lo;
  lo.socket = socket;
  lo.token_file = token;
  lo.on_link = [&](const std::string& s) {
    std::lock_guard l(mu);
    up = s == "up";
    cv.notify_all();
  };
  auto link = nodelink::Link::New(std::move(lo));
  link->Start();
  {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(20), [&] { return up; })) {
      std::printf("typedlink: the link did not come up\n");
      return 1;
    }
  }

  // Calls, interleaved so that both sides meet the same daemon and machine.
  std::vector<double> typed, text, read;
  std::string status_line;
  long long sink = 0;
  const auto ctx = base::Context::Background();
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    auto r = link->Call(ctx, nodeapi::method::StatusGet::kName, "");
    text.push_back(Micros(t0));
    if (!r) return 1;
    if (status_line.empty()) status_line = *r;
    t0 = Clock::now();
    auto again = link->Call(ctx, nodeapi::method::StatusGet::kName, "");
    Kept k;
    if (!again || !HandStatus(*again, &k)) return 1;
    read.push_back(Micros(t0));
    sink += k.drafts;
    t0 = Clock::now();
    auto st = link->Call<nodeapi::method::StatusGet>(ctx, {});
    typed.push_back(Micros(t0));
    if (!st) return 1;
    sink += st->drafts_pending;
  }
  link->Close();

  // The fan-out: the same status as the daemon's event carries it, to the app's two listeners.
  nodelink::Events events;
  events.On<nodeapi::event::StatusChanged>([&](const nodeapi::Status& st) { sink += FromRecord(st).drafts; });
  events.On<nodeapi::event::StatusChanged>([&](const nodeapi::Status& st) {
    sink += !st.auth.state.empty() && st.auth.state != nodeapi::StatusAuthState::kSignedIn;
  });
  auto t0 = Clock::now();
  for (int i = 0; i < kEvents; ++i) events.Deliver(nodeapi::event::StatusChanged::kName, status_line);
  const double once = Micros(t0);
  t0 = Clock::now();
  for (int i = 0; i < kEvents; ++i) {
    Kept k;
    if (HandStatus(status_line, &k)) sink += k.drafts;
    sink += HandSignedOut(status_line);
  }
  const double each = Micros(t0);

  const double ty = Median(typed), tx = Median(text), rd = Median(read);
  // The goal's floor is the text as the app read it before (the call and the hand reading of the
  // fields it kept): the typed call does that work, decoding the record; a call that reads nothing
  // is shown beside it for scale.
  std::printf(
      "typedlink: status.get median over %d calls: typed %.1f us, as text with the hand reading %.1f us "
      "(floor), ratio %.3f (goal <= 1.2); as text read by nothing %.1f us, x%.3f\n",
      kCalls, ty, rd, ty / rd, tx, ty / tx);
  std::printf(
      "typedlink: %d status.changed to the app's 2 listeners: decoded once %.1f ms, each listener parsing "
      "(floor) "
      "%.1f ms, ratio %.3f (goal <= 1.0)%s\n",
      kEvents, once / 1000, each / 1000, once / each, sink == -1 ? " " : "");
  return 0;
}
