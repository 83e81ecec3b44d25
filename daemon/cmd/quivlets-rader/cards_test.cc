// Black-box tests of the answer cards as a client reads them: the test build signed in to an account
// whose Companion is the test cloud's gateway, and the lines its socket writes, read raw. Every card
// reaches the client with its keys in its kind's own order, byte for byte, in a turn's completion,
// in chat.history and in a live question card.
#include "blackbox_rig.h"

namespace quiv::rader {
namespace {
namespace cards_e2e {

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A daemon signed in to an account whose droplet is the test Companion gateway, with a face showing
// the panel and the link up; the face's lines are read as the daemon wrote them.
class CardsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = TestRoot("rader-cards-");
    node_ = std::make_unique<SignedInNode>(root_);
    ASSERT_NO_FATAL_FAILURE(node_->Start());
    ASSERT_NO_FATAL_FAILURE(node_->LinkUp());
  }
  void TearDown() override {
    node_.reset();
    RemoveTree(root_);
  }
  CompanionGateway& gw() { return node_->gw(); }
  Daemon& daemon() { return node_->d; }
  Conn& conn() { return *node_->face; }

  // A request's reply, parsed; the lines before it are kept as written.
  json Call(const std::string& method, const json& params = json::object()) {
    return json::parse(conn().CallRaw(method, params, 30s), nullptr, false);
  }
  // The next event line of that name whose data names that turn, kept or still to come.
  std::optional<std::string> Event(const std::string& name, const std::string& turn_id,
                                   std::chrono::milliseconds limit = 15s) {
    auto is = [&](const std::string& line) {
      json j = json::parse(line, nullptr, false);
      return j.is_object() && j.value("method", "") == name &&
             j["params"]["data"].value("turn_id", "") == turn_id;
    };
    auto& kept = conn().lines;
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (is(*it)) {
        std::string e = *it;
        kept.erase(it);
        return e;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto line = conn().ReadLine(
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (!line) return std::nullopt;
      if (is(*line)) return line;
      kept.push_back(*line);
    }
    return std::nullopt;
  }

  // Sends a prompt (again while the turn before still ends) and answers the new turn's id.
  std::string Send(const std::string& text) {
    json sent;
    for (int i = 0; i < 100; ++i) {
      sent = Call("chat.send", {{"text", text}, {"via", "typed"}});
      if (sent.contains("result")) break;
      ::usleep(20000);
    }
    EXPECT_TRUE(sent.contains("result")) << sent.dump();
    return sent.contains("result") ? sent["result"]["turn_id"].get<std::string>() : "";
  }

  fs::path root_;
  std::unique_ptr<SignedInNode> node_;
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
  auto done = Event("stream.complete", turn);
  ASSERT_TRUE(done) << daemon().Stderr();
  EXPECT_EQ(Count(*done, CardsMember()), 1u) << *done;

  // Another device's turn: the same cards, with its tool list.
  json other = json::parse(complete);
  other["id"] = "dev2-turn";
  ASSERT_TRUE(gw().Send(other.dump()));
  auto elsewhere = Event("stream.complete", "dev2-turn");
  ASSERT_TRUE(elsewhere) << daemon().Stderr();
  EXPECT_EQ(Count(*elsewhere, CardsMember()), 1u) << *elsewhere;
  EXPECT_EQ(json::parse(*elsewhere)["params"]["data"]["tools"],
            json::parse(R"([{"name":"web_search","status":"done"}])"));

  // The history line holds both turns' cards as they went out.
  const std::string history = conn().CallRaw("chat.history", json::object(), 30s);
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
  auto pending = Event("stream.card", turn);
  ASSERT_TRUE(pending) << daemon().Stderr();
  const std::string options = R"("options":[{"id":"a","label":"Alpha"},{"id":"b","label":"Beta"}])";
  const std::string ends_at = json::parse(*pending)["params"]["data"]["card"].value("ends_at", "");
  ASSERT_FALSE(ends_at.empty()) << *pending;
  EXPECT_EQ(Count(*pending, R"("card":{"kind":"question","card_id":"q1","prompt":"Which?","type":"choice",)" +
                                options + R"(,"status":"pending","ends_at":")" + ends_at +
                                R"(","answerable":true})"),
            1u)
      << *pending;
  auto settled = Event("stream.card", turn);
  ASSERT_TRUE(settled) << daemon().Stderr();
  EXPECT_EQ(Count(*settled, R"("card":{"kind":"question","card_id":"q1","prompt":"Which?","type":"choice",)" +
                                options + R"(,"status":"answered","chosen":["b"],"label":"Beta"})"),
            1u)
      << *settled;
  EXPECT_TRUE(Event("stream.complete", turn)) << daemon().Stderr();
}

}  // namespace cards_e2e
}  // namespace
}  // namespace quiv::rader
