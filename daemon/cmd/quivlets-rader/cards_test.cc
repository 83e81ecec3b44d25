// Black-box tests of the answer cards as a client reads them: the test build signed in to an account
// whose Companion is the test cloud's gateway, and the lines its socket writes, read raw. Every card
// reaches the client with its keys in its kind's own order, byte for byte, in a turn's completion,
// in chat.history and in a live question card.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "pkg/nodeapi/validate.h"
#include "test_files.h"
#include "testing/cloud/companion.h"
#include "testing/cloud/state.h"
#include "testing/cloud/testcloud.h"
#include "testing/die_with_parent.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quiv::radertest::ReadAll;
using quiv::testcloud::CompanionGateway;

const std::string kTestBuild = std::string(QUIV_BIN_DIR) + "/quivlets-rader-testbuild";

// The test build started with folders of its own under root; killed when the test ends.
class Daemon {
 public:
  explicit Daemon(fs::path root) : root_(std::move(root)) {}
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  void Start(const std::vector<std::string>& args) {
    int pipefd[2];
    ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
    fs::create_directories(root_ / "tmp");
    std::vector<std::string> env = {
        "HOME=" + root_.string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "TMPDIR=" + (root_ / "tmp").string(),
        "PATH=/usr/bin:/bin",
        "ASAN_OPTIONS=detect_leaks=0",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_ / "no-system-bus").string(),
    };
    const std::string err_path = (root_ / "stderr.txt").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      quiv::testkit::DieWithParent(parent);
      ::dup2(pipefd[1], STDOUT_FILENO);
      int errfd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(errfd, STDERR_FILENO);
      std::vector<char*> argv{const_cast<char*>(kTestBuild.c_str())};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(kTestBuild.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(pipefd[1]);
    out_ = pipefd[0];
  }

  // The ready line's JSON, or a discarded value when none came.
  json Ready() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 60000) > 0 && ::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return json::parse(line, nullptr, false);
  }

  std::string Stderr() { return ReadAll(root_ / "stderr.txt"); }

 private:
  fs::path root_;
  pid_t pid_ = -1;
  int out_ = -1;
};

// One local API connection that keeps every line as the daemon wrote it.
class Conn {
 public:
  explicit Conn(const std::string& socket) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }

  // The next line, checked against the contract.
  std::optional<std::string> Line(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = quiv::nodeapi::ValidateLine(line);
        EXPECT_TRUE(v) << (v ? "" : v.error().Text()) << "\n" << line;
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char b[65536];
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  // A request's reply line; the lines that come first are kept in `events`.
  std::string CallRaw(const std::string& method, const json& params = json::object()) {
    const int id = ++next_id_;
    std::string line =
        json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    EXPECT_EQ(::send(fd_, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    for (;;) {
      auto got = Line(30s);
      if (!got) return "";
      json j = json::parse(*got, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return *got;
      events.push_back(*got);
    }
  }
  json Call(const std::string& method, const json& params = json::object()) {
    return json::parse(CallRaw(method, params), nullptr, false);
  }
  // The next event line of that name whose data names that turn, kept or still to come.
  std::optional<std::string> Event(const std::string& name, const std::string& turn_id,
                                   std::chrono::milliseconds limit = 15s) {
    auto is = [&](const std::string& line) {
      json j = json::parse(line, nullptr, false);
      return j.is_object() && j.value("method", "") == name &&
             j["params"]["data"].value("turn_id", "") == turn_id;
    };
    for (auto it = events.begin(); it != events.end(); ++it) {
      if (is(*it)) {
        std::string e = *it;
        events.erase(it);
        return e;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = Line(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (is(*line)) return line;
      events.push_back(*line);
    }
    return std::nullopt;
  }

  std::vector<std::string> events;

 private:
  int fd_ = -1;
  bool ok_ = false;
  int next_id_ = 0;
  std::string buf_;
};

// Standard base64 with padding, for the test build's secrets file.
std::string Base64(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int sh = 18; sh >= 0; sh -= 6) out += tbl[(n >> sh) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(n >> 18) & 63];
    out += tbl[(n >> 12) & 63];
    out += tbl[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A daemon signed in to an account whose droplet is the test Companion gateway, with a face showing
// the panel and the link up.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rader-cards-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    auto c = quiv::testcloud::Cloud::Start();
    ASSERT_TRUE(c) << c.error();
    cloud_ = std::move(*c);
    quiv::testcloud::Account a;
    a.first_name = "Ann";
    a.droplet = {.active = true, .status = "running", .companion = cloud_->Url("companion", true)};
    const std::string user = cloud_->state().AddAccount(std::move(a));
    const std::string token = cloud_->state().IssueSession(user);
    std::ofstream(root_ / "ca.pem") << cloud_->CaPem();
    const std::string item =
        json{{"token", token}, {"user_id", user}, {"atom", {{"id", user}, {"name", "Ann"}}}}.dump();
    std::ofstream(root_ / "secrets.json") << json{{"session", Base64(item)}}.dump();
    daemon_ = std::make_unique<Daemon>(root_);
    daemon_->Start({"--socket-dir", (root_ / "s").string(), "--config-dir", (root_ / "c").string(),
                    "--session-file", (root_ / "secrets.json").string(), "--rig-ca",
                    (root_ / "ca.pem").string(), "--api-url", cloud_->Url("api", true)});
    json ready = daemon_->Ready();
    ASSERT_TRUE(ready.is_object()) << daemon_->Stderr();
    const std::string socket = ready["socket"].get<std::string>();
    conn_ = std::make_unique<Conn>(socket);
    ASSERT_TRUE(conn_->ok());
    std::string node_token = ReadAll(fs::path(socket).parent_path() / "node.token");
    if (!node_token.empty() && node_token.back() == '\n') node_token.pop_back();
    json hello = conn_->Call(
        "hello", {{"token", node_token},
                  {"contract", "0.2.3"},
                  {"client",
                   {{"kind", "face"}, {"name", "cards_test"}, {"version", "0.1.0"}, {"platform", "linux"}}}});
    ASSERT_TRUE(hello.contains("result")) << hello.dump();
    ASSERT_TRUE(conn_->Call("presence.set", {{"panel_visible", true}}).contains("result"));
    ASSERT_TRUE(gw().WaitPeers(1)) << daemon_->Stderr();
    std::string state;
    for (int i = 0; i < 1000 && state != "connected"; ++i) {
      state = conn_->Call("status.get")["result"]["droplet"].value("state", "");
      if (state != "connected") ::usleep(10000);
    }
    ASSERT_EQ(state, "connected") << daemon_->Stderr();
  }
  void TearDown() override {
    conn_.reset();
    daemon_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  CompanionGateway& gw() { return cloud_->Companion(); }

  // Sends a prompt (again while the turn before still ends) and answers the new turn's id.
  std::string Send(const std::string& text) {
    json sent;
    for (int i = 0; i < 100; ++i) {
      sent = conn_->Call("chat.send", {{"text", text}, {"via", "typed"}});
      if (sent.contains("result")) break;
      ::usleep(20000);
    }
    EXPECT_TRUE(sent.contains("result")) << sent.dump();
    return sent.contains("result") ? sent["result"]["turn_id"].get<std::string>() : "";
  }

  fs::path root_;
  std::unique_ptr<quiv::testcloud::Cloud> cloud_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<Conn> conn_;
};

// A result bag with one card of each kind that needs no picture, and each card as the client must
// read it, keys in the order its kind lists them.
const char* const kBag = R"json({
  "entertainment_data":{"totalCount":3,"results":[{"tmdbId":438631,"isWatched":true,"genres":["Sci-Fi","Drama"],
    "imdbRating":7.46,"type":"movie","releaseYear":2021,"title":"Dune"}]},
  "youtube_data":{"videos":[{"duration":125,"channel":"Sea Skills","title":"Knots"}]},
  "news_data":{"totalCount":40,"articles":[{"url":"https://news.example.com/h","story_id":991,
    "summary":"The new harbour opened.","category":"Local","source":"Daily Post + 12 more","title":"Harbour opens"}]},
  "quick_answer_card":{"status":"pending","allowFreeText":true,"type":"choice","prompt":"Which harbour?","cardId":"q7",
    "options":[{"icon":"N","label":"North","id":"a"},{"label":"South","id":"b"}]},
  "search_sources":[{"url":"https://www.tides.example.org/a","title":"Tide tables"}],
  "html_artifact":{"title":"Plan","html":"<p>x</p>"},
  "research_report":{"sources":[{"url":"https://tides.example.org/a","title":"Tide tables"}],
    "source_count":5,"depth":"deep","summary":"Two a day.","topic":"Tides"},
  "screenshot":{"url":"https://shots.example.net/s","title":"Shot"},
  "vault_brief":{"lines":[{"source":"mail"},{"source":"calendar"}],"found":9},
  "tools_used":["web_search"]})json";

const std::vector<std::string> kCards = {
    R"({"kind":"watch","card_id":"c1","of":"movies","n":3,"items":[{"title":"Dune","year":2021,"kind":"movie",)"
    R"("rating":7.5,"genres":["Sci-Fi","Drama"],"watched":true,"tmdb_id":438631}]})",
    R"({"kind":"video","card_id":"c2","n":1,"items":[{"title":"Knots","channel":"Sea Skills","duration":"2:05"}]})",
    R"({"kind":"news","card_id":"c3","n":40,"items":[{"title":"Harbour opens","source":"Daily Post","more":12,)"
    R"("category":"Local","summary":"The new harbour opened.","story_id":"991","openable":true}]})",
    R"({"kind":"question","card_id":"q7","prompt":"Which harbour?","type":"choice","options":[{"id":"a",)"
    R"("label":"North","icon":"N"},{"id":"b","label":"South"}],"free_text":true,"status":"pending",)"
    R"("answerable":false})",
    R"({"kind":"sources","card_id":"c4","n":1,"items":[{"title":"Tide tables","site":"tides.example.org",)"
    R"("mark":"T","openable":true}]})",
    R"({"kind":"page","card_id":"c5","title":"Plan"})",
    R"({"kind":"research","card_id":"c6","topic":"Tides","summary":"Two a day.","depth":"deep","n":5,)"
    R"("items":[{"title":"Tide tables","site":"tides.example.org","openable":true}]})",
    R"({"kind":"screenshot","card_id":"c7","title":"Shot","site":"shots.example.net","openable":true})",
    R"({"kind":"vault","card_id":"c8","found":9,"n":2,"sources":["mail","calendar"]})",
};

std::string CardsMember() {
  std::string out = R"("cards":[)";
  for (size_t i = 0; i < kCards.size(); ++i) out += (i ? "," : "") + kCards[i];
  return out + "]";
}

// A completed turn's cards, this laptop's and another device's, as the completion event carries them
// and as chat.history gives them back: byte for byte the golden cards, in build order.
TEST_F(CardsTest, CompletedTurnsCarryEachCardInItsKindsKeyOrder) {
  const std::string complete = json{{"type", "complete"},
                                    {"id", "{id}"},
                                    {"data", {{"text", "Here."}, {"metadata", json::parse(kBag)}}}}
                                   .dump();
  gw().Play({{complete}});
  const std::string turn = Send("harbours please");
  ASSERT_FALSE(turn.empty());
  auto done = conn_->Event("stream.complete", turn);
  ASSERT_TRUE(done) << daemon_->Stderr();
  EXPECT_EQ(Count(*done, CardsMember()), 1u) << *done;

  // Another device's turn: the same cards, with its tool list.
  json other = json::parse(complete);
  other["id"] = "dev2-turn";
  ASSERT_TRUE(gw().Send(other.dump()));
  auto elsewhere = conn_->Event("stream.complete", "dev2-turn");
  ASSERT_TRUE(elsewhere) << daemon_->Stderr();
  EXPECT_EQ(Count(*elsewhere, CardsMember()), 1u) << *elsewhere;
  EXPECT_EQ(json::parse(*elsewhere)["params"]["data"]["tools"],
            json::parse(R"([{"name":"web_search","status":"done"}])"));

  // The history line holds both turns' cards as they went out.
  const std::string history = conn_->CallRaw("chat.history");
  json parsed = json::parse(history, nullptr, false);
  ASSERT_TRUE(parsed.contains("result")) << history;
  EXPECT_EQ(parsed["result"]["turns"].size(), 2u) << history;
  EXPECT_EQ(Count(history, CardsMember()), 2u) << history;
  EXPECT_TRUE(gw().Violations().empty()) << gw().Violations().front();
}

// A live question card of the running turn, pending and then settled: the stream.card line carries it
// with its keys in the question card's order.
TEST_F(CardsTest, LiveQuestionCardInItsKeyOrder) {
  gw().Play(
      {{R"({"type":"tool","id":"{id}","data":{"name":"quick_answer_card","status":"executing"}})",
        R"({"type":"quick_answer_card","data":{"status":"pending","type":"choice","prompt":"Which?","card_id":"q1","options":[{"label":"Alpha","id":"a"},{"label":"Beta","id":"b"}]}})"},
       {R"({"type":"tool","id":"{id}","data":{"name":"quick_answer_card","status":"done","result":{"card_id":"q1","status":"answered","choice":"b","label":"Beta"}}})"},
       {R"({"type":"complete","id":"{id}","data":{"text":"Beta it is."}})"}});
  const std::string turn = Send("pick one");
  ASSERT_FALSE(turn.empty());
  auto pending = conn_->Event("stream.card", turn);
  ASSERT_TRUE(pending) << daemon_->Stderr();
  const std::string options = R"("options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta"}])";
  const std::string ends_at = json::parse(*pending)["params"]["data"]["card"].value("ends_at", "");
  ASSERT_FALSE(ends_at.empty()) << *pending;
  EXPECT_EQ(Count(*pending, R"("card":{"kind":"question","card_id":"q1","prompt":"Which?","type":"choice",)" +
                                options + R"(,"status":"pending","ends_at":")" + ends_at +
                                R"(","answerable":true})"),
            1u)
      << *pending;
  auto settled = conn_->Event("stream.card", turn);
  ASSERT_TRUE(settled) << daemon_->Stderr();
  EXPECT_EQ(Count(*settled, R"("card":{"kind":"question","card_id":"q1","prompt":"Which?","type":"choice",)" +
                                options + R"(,"status":"answered","chosen":["b"],"label":"Beta"})"),
            1u)
      << *settled;
  EXPECT_TRUE(conn_->Event("stream.complete", turn)) << daemon_->Stderr();
}

}  // namespace
