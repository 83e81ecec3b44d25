// socketprobe: a real social link and catch-up against given addresses, driven by commands on
// standard input, printing every sink call, state change, wipe and expiry as one JSON line. For
// outside checks of the link against a test cloud; never installed.
//
//   socketprobe --socket-url ws://127.0.0.1:P --api-url http://127.0.0.1:Q --token T --user-id U
//               [--device-id node-probe-1] [--ca-file ca.pem] [--ack-delay-ms 50]
//               [--handshake-ms 10000] [--confirm-ms 25000] [--ping-ms 25000] [--plain-wipes]
//   commands: open | summon | close <ms> | send <json> | typing <chat> <on|off> | retry | poll |
//             catchup | snapshot | quit
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/egress/egress.h"
#include "internal/families/dm/dmlink.h"
#include "internal/store/store.h"

namespace {

using namespace quiv;
using nlohmann::json;

// The lock covers both the write and the flush, so callers on different threads cannot mix their
// lines.
std::mutex out_mu;
// dump() without an indent gives one line and escapes line ends inside strings, so a reader can
// take one line as one event. std::endl flushes, which lets a reader on a pipe see the event at
// once.
void Print(const json& j) {
  std::lock_guard l(out_mu);
  std::cout << j.dump() << std::endl;
}

// Fixed credentials: main fills in both fields before the catch-up and the link share the object,
// and nothing locks them, so they must not change after that. GetCreds goes on giving the same
// pair after Expired.
struct ProbeAuth : socketlink::Auth {
  std::string token, user;
  std::optional<socketlink::Creds> GetCreds() override { return socketlink::Creds{token, user}; }
  void Expired() override { Print({{"event", "expired"}}); }
  // The only token is the one from the command line, so there is nothing to renew it with and the
  // answer is a failure each time.
  base::Status Refresh(const base::Context&) override { return base::Fail("socketprobe: no refresh"); }
};

// Does no decryption: the sealed text comes back unchanged as the plaintext. A text that begins
// with "fail:" fails once for each message id, which lets a driver exercise a second attempt. For
// id m1 with "fail:x", the first Open gives "failed" and no text, the next gives "ok" and
// "fail:x".
struct ProbeOpener : socketlink::Opener {
  std::mutex mu;
  std::set<std::string> failed;
  base::Result<socketlink::Opened> Open(const base::Context&, const socketlink::Pulse& p) override {
    std::lock_guard l(mu);
    // rfind from position 0 matches only a prefix. The insert comes second, so ids of ordinary
    // messages are not stored, and its result is true only for an id not seen before.
    if (p.sealed.rfind("fail:", 0) == 0 && failed.insert(p.message_id).second)
      return socketlink::Opened{"failed", "", ""};
    return socketlink::Opened{"ok", p.sealed, ""};
  }
};

// The sealed body is left out here; OnReceived prints the opened text beside these fields.
json PulseJson(const socketlink::Pulse& p) {
  return {{"scope", p.scope},           {"message_id", p.message_id},
          {"sender_id", p.sender_id},   {"recipient_id", p.recipient_id},
          {"channel_id", p.channel_id}, {"echo", p.echo},
          {"client_id", p.client_id},   {"source", p.source}};
}

// Turns each callback into one event and keeps no state, so the lock in Print is the only one it
// needs.
struct ProbeSink : socketlink::Sink {
  void Changed(const socketlink::Change& c) override {
    Print({{"event", "changed"}, {"kind", c.kind}, {"data", c.data}});
  }
  void OnFrame(const socketlink::Frame& f) override {
    Print({{"event", "frame"}, {"type", f.type}, {"data", f.data}});
  }
  void OnReceived(const base::Context&, const socketlink::Received& r) override {
    Print({{"event", "received"},
           {"pulse", PulseJson(r.pulse)},
           {"state", r.opened.state},
           {"plaintext", r.opened.plaintext},
           {"muted", r.muted}});
  }
  void State(const socketlink::LinkState& s) override {
    Print({{"event", "state"}, {"up", s.up}, {"secure", s.secure}, {"reason", s.reason}});
  }
  void OnStatus(const socketlink::Status& s) override {
    Print({{"event", "status"}, {"message_id", s.message_id}, {"status", s.status}, {"chat_id", s.chat_id}});
  }
  void OnTyping(const socketlink::Typing& t) override {
    Print({{"event", "typing"},
           {"scope", t.scope},
           {"peer_id", t.peer_id},
           {"chat_id", t.chat_id},
           {"on", t.on}});
  }
};

// The default is in milliseconds too and counts only when the option was not given:
// "--ack-delay-ms 200" gives 200 ms, its absence 50 ms.
socketlink::Duration Ms(const std::map<std::string, std::string>& f, const std::string& k, long def) {
  auto it = f.find(k);
  return std::chrono::milliseconds(it == f.end() ? def : std::stol(it->second));
}

}  // namespace

constexpr const char* kUsage =
    "usage: socketprobe --socket-url WS --api-url URL --token T --user-id U [--device-id ID]\n"
    "                   [--ca-file PEM] [--ack-delay-ms N] [--handshake-ms N] [--confirm-ms N]\n"
    "                   [--ping-ms N] [--plain-wipes]\n"
    "commands on standard input: open | summon | close <ms> | send <json> | typing <chat> <on|off> |\n"
    "                            retry | poll | catchup | snapshot | quit\n";

// Exits with 2 for a bad command line, 1 when the store or the link cannot be made, and 0 after
// help or a normal end.
int main(int argc, char** argv) {
  // These options take the next argument as their value. A new option with a value must be added
  // here, or the loop below refuses it as unknown.
  static const std::set<std::string> kValued = {
      "--socket-url", "--api-url",      "--token",        "--user-id",    "--device-id",
      "--ca-file",    "--ack-delay-ms", "--handshake-ms", "--confirm-ms", "--ping-ms"};
  std::map<std::string, std::string> f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--plain-wipes") {
      f[a] = "1";
    } else if (!kValued.count(a)) {
      std::cerr << "socketprobe: unknown argument " << a << "\n" << kUsage;
      return 2;
    } else if (i + 1 < argc) {
      // Steps over the value so that the loop does not read it as an option. The next argument is
      // taken whatever it looks like, and a repeated option keeps its last value.
      f[a] = argv[++i];
    } else {
      std::cerr << "socketprobe: " << a << " needs a value\n";
      return 2;
    }
  }
  for (const char* need : {"--socket-url", "--api-url", "--token", "--user-id"}) {
    if (!f.count(need)) {
      std::cerr << "socketprobe: " << need << " is required\n";
      return 2;
    }
  }
  // Stays empty without --ca-file. The same roots go to the catch-up's HTTP client and to the
  // socket.
  std::string roots;
  if (f.count("--ca-file")) {
    std::ifstream in(f["--ca-file"]);
    std::stringstream ss;
    ss << in.rdbuf();
    roots = ss.str();
  }
  // The process id keeps probes that run at the same time in separate folders.
  auto dir = std::filesystem::temp_directory_path() / ("socketprobe-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = store::Store::Open(dir.string(), clock::Real());
  if (!opened) {
    std::cerr << opened.error().Text() << "\n";
    return 1;
  }
  std::shared_ptr<store::Store> st(std::move(*opened));
  std::string user = f["--user-id"];
  // One cursor serves the catch-up as its position and the link as its seen record, so both work
  // from the same store.
  auto cursor = std::make_shared<families::StoreCursor>(st, [user] { return user; });
  auto auth = std::make_shared<ProbeAuth>();
  auth->token = f["--token"];
  auth->user = user;

  bool plain_wipes = f.count("--plain-wipes") > 0;
  socketlink::CatchUpOptions co;
  co.base_url = f["--api-url"];
  co.auth = auth;
  co.cursor = cursor;
  // The lambda is called on the spot, only to fill in the options that the constructor takes.
  co.client = std::make_shared<egress::HttpClient>([&] {
    egress::Options o;
    o.timeout = egress::Duration(30'000);
    o.extra_roots_pem = roots;
    return o;
  }());
  co.plain_loopback_wipes = plain_wipes;
  // "from" tells this wipe apart from one reported by the link, which prints "socket".
  co.on_wipe = [](const std::string& r) { Print({{"event", "wipe"}, {"reason", r}, {"from", "catchup"}}); };
  auto catch_up = std::make_shared<socketlink::RESTCatchUp>(co);

  socketlink::Config cfg;
  cfg.endpoint = f["--socket-url"];
  cfg.device_id = f.count("--device-id") ? f["--device-id"] : "node-probe-1";
  cfg.auth = auth;
  cfg.opener = std::make_shared<ProbeOpener>();
  cfg.sink = std::make_shared<ProbeSink>();
  cfg.catch_up = catch_up;
  cfg.seen = cursor;
  cfg.extra_roots_pem = roots;
  cfg.plain_loopback_wipes = plain_wipes;
  cfg.timing = socketlink::DefaultTiming();
  // Only these four timings can be set from the command line; the others keep their defaults.
  cfg.timing.ack_delay = Ms(f, "--ack-delay-ms", 50);
  cfg.timing.handshake_timeout = Ms(f, "--handshake-ms", 10'000);
  cfg.timing.confirm_timeout = Ms(f, "--confirm-ms", 25'000);
  cfg.timing.ping_every = Ms(f, "--ping-ms", 25'000);
  cfg.read_gate = [](const std::string&, const std::string&) { return true; };
  // Declared before the callback that captures it by reference, because the link does not exist
  // yet. The null check in the callback covers a call made before the assignment below.
  std::shared_ptr<socketlink::Link> link;
  cfg.changed = [&link] {
    if (link) Print({{"event", "changed_state"}, {"state", link->GetSnapshot().state}});
  };
  cfg.on_wipe = [](const std::string& r) { Print({{"event", "wipe"}, {"reason", r}, {"from", "socket"}}); };
  auto made = socketlink::Link::New(cfg);
  if (!made) {
    std::cerr << made.error().Text() << "\n";
    return 1;
  }
  link = *made;
  // Started only after the assignment, so that state changes from here on find the link.
  link->Start();
  Print({{"event", "ready"}});
  std::string line;
  // End of input leaves the loop just as "quit" does, and both go through Stop.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "open") {
      link->Open();
    } else if (cmd == "summon") {
      link->Summon();
    } else if (cmd == "close") {
      // A bare "close" keeps 2000, since reading at the end of the line leaves ms alone. A word
      // that is not a number sets it to 0.
      long ms = 2000;
      in >> ms;
      link->Close(std::chrono::milliseconds(ms));
      Print({{"event", "closed"}});
    } else if (cmd == "send") {
      std::string rest;
      std::getline(in, rest);
      // With exceptions off, bad JSON gives a discarded value that is not an object. The pulse
      // then goes to Send with its fields unset, and the outcome is printed like any other.
      json j = json::parse(rest, nullptr, false);
      socketlink::SendPulse p;
      if (j.is_object()) {
        p.recipient_id = j.value("recipient_id", "");
        p.channel_id = j.value("channel_id", "");
        p.sealed = j.value("message", "");
        p.iv = j.value("iv", "");
        p.temp_id = j.value("temp_id", "");
      }
      auto r = link->Send(base::Context::Background(), p);
      if (r) {
        Print({{"event", "sent"}, {"message_id", r->message_id}, {"temp_id", r->temp_id}});
      } else {
        Print({{"event", "send_failed"}, {"error", r.error().Text()}});
      }
    } else if (cmd == "typing") {
      std::string chat, on;
      in >> chat >> on;
      // Only the exact word "off" means off; "typing c1" with no second word counts as on.
      link->Typing(chat, false, on != "off");
    } else if (cmd == "retry") {
      Print({{"event", "retried"}, {"count", link->RetryPending(base::Context::Background())}});
    } else if (cmd == "poll") {
      link->PollOnce();
    } else if (cmd == "catchup") {
      link->CatchUpOnce();
    } else if (cmd == "snapshot") {
      auto s = link->GetSnapshot();
      Print({{"event", "snapshot"},
             {"state", s.state},
             {"secure", s.secure},
             {"retry_in_ms", std::chrono::duration_cast<std::chrono::milliseconds>(s.retry_in).count()},
             {"device_id", s.device_id},
             {"want", s.want},
             {"opened", s.opened}});
    } else if (cmd == "quit") {
      break;
    } else if (!cmd.empty()) {
      // A blank line gives an empty command and is passed over without an event.
      Print({{"event", "error"}, {"error", "unknown command " + cmd}});
    }
  }
  // The link stops before the folder goes, since its cursor is backed by the store in there.
  link->Stop();
  std::filesystem::remove_all(dir);
  return 0;
}
