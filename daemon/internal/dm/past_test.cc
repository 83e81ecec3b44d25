// The Companion chat history over a scripted REST client and real boxes between the user's key and
// the Companion's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/timefmt.h"
#include "internal/clock/manual.h"
#include "internal/dm/dm_test_util.h"
#include "internal/dm/past.h"
#include "internal/keys/primitives.h"
#include "internal/rpc/error.h"

namespace quiv::dm {
namespace {

// Stands in for the server. Only History and PublicKey write to calls, and SaveThought fills saved
// instead, so an empty calls list means no history or key request was made but says nothing about
// saves. The other methods return empty successes.
class PastREST : public REST {
 public:
  std::map<std::string, std::string> keys;
  // When left unset, History answers with an empty page.
  std::function<HistPage(const std::string& mode, const std::string& before, int limit)> history;
  std::vector<std::string> calls;
  std::vector<Thought> saved;
  base::Result<std::vector<std::string>> Blocks(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<ConvPage> Conversations(const base::Context&, int, const std::string&) override {
    return ConvPage{};
  }
  base::Result<HistPage> History(const base::Context&, const std::string& peer, const std::string& mode,
                                 const std::string& before, int limit) override {
    // The fields are joined by single spaces, so an empty before leaves two spaces in a row, as in
    // "1 recent  100".
    calls.push_back(peer + " " + mode + " " + before + " " + std::to_string(limit));
    return history ? history(mode, before, limit) : HistPage{};
  }
  base::Result<std::vector<std::string>> Mutes(const base::Context&) override {
    return std::vector<std::string>{};
  }
  base::Result<Tally> Poll(const base::Context&, const std::string&) override { return Tally{}; }
  base::Result<Tally> PollVote(const base::Context&, const std::string&,
                               const std::vector<int64_t>&) override {
    return Tally{};
  }
  base::Result<KeyAnswer> PublicKey(const base::Context&, const std::string& atom) override {
    calls.push_back("key " + atom);
    auto it = keys.find(atom);
    // An atom without an entry fails with kErrNotFound, the same error the HTTP client gives for a
    // 404.
    if (it == keys.end()) return base::Fail(kErrNotFound);
    return KeyAnswer{it->second, 1};
  }
  base::Status PutMute(const base::Context&, const std::string&, bool) override { return {}; }
  base::Status React(const base::Context&, const std::string&, const std::string&, bool) override {
    return {};
  }
  base::Result<std::string> SaveThought(const base::Context&, const Thought& t) override {
    saved.push_back(t);
    return std::string("5005");
  }
};

class PastTest : public ::testing::Test {
 protected:
  // Both private keys are 32 repeated bytes, so each run derives the same public keys. The
  // Companion answers to atom 1 and the user to atom 42.
  void SetUp() override {
    me_priv = std::string(32, 'm');
    ai_priv = std::string(32, 'a');
    me_pub = *keys::BoxPublicKey(me_priv);
    ai_pub = *keys::BoxPublicKey(ai_priv);
    holder = testutil::UnlockedHolder(me_priv, 42);
    rest->keys["1"] = base::Base64StdEncode(ai_pub);
    rest->keys["42"] = base::Base64StdEncode(me_pub);
    // R counts its seconds from the same base, so a row made with sec is 100000 - sec seconds old.
    clk->Set(base::FromUnixSeconds(1767225600 + 100000));
    PastConfig c;
    c.rest = rest;
    // This callback and the one for self read the fixture when they are called, so a test can lock
    // the holder or change atom after the thread is built.
    c.holder = [this]() -> std::shared_ptr<keys::Holder> { return holder; };
    c.self = [this]() -> std::optional<SelfInfo> {
      if (atom.empty()) return std::nullopt;
      return SelfInfo{atom, "Me"};
    };
    c.clock = clk;
    // Metadata that contains "card" yields one card and one held entry, and other metadata yields
    // neither. This lets a test choose which rows leave something behind for HeldFor.
    c.build = [](const std::string& meta, const std::function<std::string(const std::string&)>&) {
      PastBuilt b;
      if (meta.find("card") != std::string::npos) {
        b.cards.push_back(R"({"kind":"link"})");
        b.held.push_back({{"address", "https://example.com"}});
      }
      return b;
    };
    past = std::make_unique<CompanionThread>(std::move(c));
  }
  // A row between the user and the Companion, sealed in the box both sides open.
  Row R(const std::string& id, const std::string& from, const std::string& text, int64_t sec,
        const std::string& meta = "") {
    // The nonce is the id's bytes padded with zeros, with the length of the sender's id in the
    // last byte. Rows with the same id from "1" and "42" therefore differ, while the same id,
    // sender and text seal to the same bytes.
    std::string nonce(24, '\0');
    for (size_t i = 0; i < id.size() && i < 24; ++i) nonce[i] = id[i];
    nonce[23] = static_cast<char>(from.size());
    // Any sender but "1" is sealed with the user's key, including the third atom "99". Such a row
    // still opens, so its sender is the only thing that sets it apart.
    auto box = from == "1" ? keys::BoxEasy(text, nonce, me_pub, ai_priv)
                           : keys::BoxEasy(text, nonce, ai_pub, me_priv);
    Row r;
    r.message_id = id;
    r.sender_id = from;
    r.message = base::Base64StdEncode(*box);
    r.iv = base::Base64StdEncode(nonce);
    r.enc_version = 0;
    r.is_encrypted = true;
    r.message_type = "text";
    r.timestamp = std::to_string(1767225600 + sec);
    r.pulse_metadata = meta;
    return r;
  }
  void Serve(std::vector<Row> rows, bool more) {
    // The same rows come back whatever mode, cursor or limit is asked for, so the limit has to be
    // checked through calls.
    rest->history = [rows, more](const std::string&, const std::string&, int) {
      HistPage p;
      p.rows = rows;
      p.has_more = more;
      return p;
    };
  }

  std::string me_priv, ai_priv, me_pub, ai_pub, atom = "42";
  std::shared_ptr<keys::MemoryHolder> holder;
  std::shared_ptr<PastREST> rest = std::make_shared<PastREST>();
  std::shared_ptr<clock::ManualClock> clk = std::make_shared<clock::ManualClock>();
  std::unique_ptr<CompanionThread> past;
};

// A hundred alternating rows fold into 50 turns of a prompt and its answer. Limits 0 and 101 both
// reach the server as 100.
TEST_F(PastTest, LimitsAndTheRowCount) {
  std::vector<Row> rows;
  for (int i = 0; i < 50; ++i) {
    rows.push_back(R(std::to_string(1000 + 2 * i), "42", "q" + std::to_string(i), 2 * i));
    rows.push_back(R(std::to_string(1001 + 2 * i), "1", "a" + std::to_string(i), 2 * i + 1));
  }
  Serve(rows, false);
  for (int limit : {0, 101}) {
    rest->calls.clear();
    auto p = past->Page(base::Context(), limit, "");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->turns.size(), 50u);
    EXPECT_EQ(rest->calls.back(), "1 recent  100");
    EXPECT_EQ(p->turns[0].user_text, "q0");
    EXPECT_EQ(p->turns[0].reply_text, "a0");
    EXPECT_EQ(p->turns[0].state, "complete");
    // A turn is named after its prompt's message id, here row 1000, and not after the answer's
    // 1001.
    EXPECT_EQ(p->turns[0].turn_id, "srv_1000");
  }
}

// The recent page opens with answer 11, whose prompt is not on it, so Page asks again for rows
// before 11. The joined rows 9 to 13 give three turns: 9 alone, 10 with 11, and 12 with 13.
TEST_F(PastTest, AnAnswerFirstFetchesTwoEarlierRows) {
  rest->history = [this](const std::string& mode, const std::string& before, int) {
    HistPage p;
    if (mode == "recent") {
      p.rows = {R("11", "1", "answer", 11), R("12", "42", "next", 12), R("13", "1", "again", 13)};
      p.has_more = true;
    } else if (before == "11") {
      p.rows = {R("9", "1", "old answer", 9), R("10", "42", "the prompt", 10)};
      p.has_more = false;
    }
    return p;
  };
  auto p = past->Page(base::Context(), 10, "");
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->more) << "the second page's flag";
  ASSERT_EQ(p->turns.size(), 3u);
  EXPECT_EQ(p->turns[0].turn_id, "srv_9");
  EXPECT_EQ(p->turns[0].started_at, p->turns[0].finished_at) << "an answer with no prompt stands alone";
  EXPECT_EQ(p->turns[1].user_text, "the prompt");
  EXPECT_EQ(p->turns[1].reply_text, "answer");
}

TEST_F(PastTest, AssemblyRules) {
  // This matches the clock offset in SetUp, so now - 400 is a row 400 seconds old.
  const int64_t now = 100000;
  Row image = R("5", "42", "pic", now - 500);
  // The types are spelt in capitals and mixed case, and neither the image nor the call makes a
  // turn.
  image.message_type = "IMAGE";
  Row call = R("6", "1", "call", now - 499);
  call.message_type = "Call";
  Row dup_seal = R("8", "42", "", now - 400);
  std::vector<Row> rows = {
      R("1", "42", "first prompt", now - 400),  // followed by a prompt, older than 180 s: failed
      R("1", "42", "first prompt", now - 400),  // same id
      image,
      call,
      R("7", "99", "a third atom", now - 300),
      R("2", "42", "second", now - 170),  // followed by an answer
      R("3", "1", "answer", now - 160, R"({"card":1})"),
      R("4", "42", "pending", now - 180),  // the last, 180 s old: still streaming
  };
  dup_seal = rows[0];
  dup_seal.message_id = "88";  // the same sealed body under another id
  // The copy goes in behind the two rows with id 1. If the sealed body were not compared as well
  // as the id, it would count as a further prompt and make a fourth turn.
  rows.insert(rows.begin() + 2, dup_seal);
  auto turns = past->Assemble("42", ai_pub, rows);
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns[0].state, "failed");
  EXPECT_EQ(turns[1].reply_text, "answer");
  EXPECT_EQ(turns[1].cards.size(), 1u);
  EXPECT_EQ(turns[2].state, "streaming");
  // The card came with answer row 3, but what it holds is filed under the turn's id, which is that
  // of prompt row 2.
  EXPECT_TRUE(past->HeldFor("srv_2"));
  atom = "77";
  EXPECT_FALSE(past->HeldFor("srv_2")) << "another user's turn";
}

TEST_F(PastTest, HeldRowsKeepTwoHundredTurns) {
  std::vector<Row> rows;
  // An answer without a prompt is a turn of its own, so these rows make 201 turns, srv_100 to
  // srv_300, one more than is kept.
  for (int i = 0; i < 201; ++i) rows.push_back(R(std::to_string(100 + i), "1", "a", i, R"({"card":1})"));
  past->Assemble("42", ai_pub, rows);
  EXPECT_FALSE(past->HeldFor("srv_100")) << "the oldest went with the 201st";
  EXPECT_TRUE(past->HeldFor("srv_101"));
  EXPECT_TRUE(past->HeldFor("srv_300"));
  past->ForgetHeld();
  EXPECT_FALSE(past->HeldFor("srv_300"));
}

TEST_F(PastTest, SaveSealsToTheCompanion) {
  auto blank = past->Save(base::Context(), "c1", "   ");
  EXPECT_EQ(rpc::AsError(blank.error()).message, "invalid params: there is nothing to save");
  // Blank text is refused without a request to the server.
  EXPECT_TRUE(rest->calls.empty()) << "before any key check";
  EXPECT_FALSE(past->Save(base::Context(), "", "hi"));
  auto ok = past->Save(base::Context(), "c1", " hi ");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "5005");
  ASSERT_EQ(rest->saved.size(), 1u);
  auto box = base::Base64StdDecode(rest->saved[0].sealed);
  auto nonce = base::Base64StdDecode(rest->saved[0].iv);
  // Opening with the Companion's private key and the user's public key shows the box was sealed
  // for that pair.
  auto opened = keys::BoxOpenEasy(*box, *nonce, me_pub, ai_priv);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->str(), " hi ") << "sealed as given";
  rest->calls.clear();
  ASSERT_TRUE(past->Save(base::Context(), "c2", "again"));
  EXPECT_TRUE(rest->calls.empty()) << "the Companion's key and the own check are cached";
  // The cached public key does not help once the holder is locked, because sealing needs the
  // user's private key.
  holder->Lock();
  EXPECT_EQ(rpc::AsError(past->Save(base::Context(), "c3", "x").error()).problem->reason, "key_locked");
}

TEST_F(PastTest, APageIsCutToItsBudget) {
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back(R(std::to_string(1000 + 2 * i), "42", std::string(20000, '\x02'), 2 * i));
    rows.push_back(R(std::to_string(1001 + 2 * i), "1", "a" + std::to_string(i), 2 * i + 1));
  }
  Serve(rows, false);
  auto p = past->Page(base::Context(), 50, "");
  ASSERT_TRUE(p);
  // The server reported no further rows, yet more is true because the turns cut from the old end
  // can still be fetched.
  EXPECT_TRUE(p->more);
  EXPECT_LT(p->turns.size(), 40u);
  EXPECT_EQ(p->turns.back().reply_text, "a39") << "the newest turns stay";
  size_t total = 0;
  for (const auto& t : p->turns) total += PastTurnSize(t);
  EXPECT_LE(total, CompanionThread::kPageBudget);
}

}  // namespace
}  // namespace quiv::dm
