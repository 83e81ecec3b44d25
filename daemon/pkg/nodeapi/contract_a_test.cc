// Tests of the chat, voice, wake, desk, memory-edit, Stream, direct-message and channel records of the
// contract: how they are written, what Check() refuses, and that secrets stay out of LogText.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/nodeapi/contract.h"
#include "pkg/nodeapi/validate.h"

namespace quiv::nodeapi {
namespace {

using nlohmann::json;

// The sender inside TextMessage. The call line case spells out both values in its expected JSON,
// so a change here has to be made there too.
Peer SomePeer() {
  Peer p;
  p.atom_id = "42";
  p.name = "Asha";
  return p;
}

// A conforming text message that the cases bend by one step. Text is set, while call and share are
// not, so a case that turns it into a call also has to reset the text.
ChatMessage TextMessage() {
  ChatMessage m;
  m.message_id = "m1";
  m.thread_id = "t1";
  m.scope = ChatMessageScope::kDm;
  m.from = SomePeer();
  m.from_me = false;
  m.at = "2026-01-02T03:04:05Z";
  m.kind = ChatMessageKind::kText;
  m.text = "hello";
  m.status = ChatMessageStatus::kDelivered;
  m.decrypt = ChatMessageDecrypt::kOk;
  return m;
}

// Leaves the preview members unset. A case that adds preview_count or preview_call sets
// preview_kind as well, because the rules for both depend on that kind.
ChatThread DmThread() {
  ChatThread t;
  t.thread_id = "t1";
  t.scope = ChatThreadScope::kDm;
  t.unread = 0;
  t.muted = false;
  return t;
}

// Leaves tools and cards empty, which encode differently: tools is written as [] and cards is left
// out. Two expected texts in the Encoding test repeat these values literally.
Turn MinimalTurn() {
  Turn t;
  t.turn_id = "turn-1";
  t.origin = TurnOrigin::kNode;
  t.reply_text = "";
  t.state = TurnState::kComplete;
  t.started_at = "2026-01-02T03:04:05Z";
  return t;
}

// Names exactly one target, the draft. The failing cases start from here and either add thread_id,
// which makes two targets, or reset draft_id, which leaves none.
EventDataNotify DraftNotice() {
  EventDataNotify n;
  n.notify_id = "n1";
  n.kind = EventDataNotifyKind::kDraftReady;
  n.target.draft_id = "d1";
  n.copy_key = "node.notify.draft_ready";
  return n;
}

// Sets the state and leaves qr, code, last_digits and problem unset, so that each case adds just
// the member it is about. The door stays kQr whatever the state.
WaPairProgress Pairing(WaPairState state) {
  WaPairProgress p;
  p.flow_id = "f1";
  p.door = WaPairDoor::kQr;
  p.state = state;
  return p;
}

// The third member of both options is unset and therefore missing from the expected JSON in the
// stream.card case, where an option is just its id and label.
AnswerCardQuestion PendingQuestion() {
  AnswerCardQuestion q;
  q.card_id = "q-1";
  q.prompt = "Which one?";
  q.type = AnswerCardQuestionType::kChoice;
  q.options = {{"a", "First", std::nullopt}, {"b", "Second", std::nullopt}};
  q.status = AnswerCardQuestionStatus::kPending;
  return q;
}

// ---- encoding ---------------------------------------------------------------------------------

struct EncodeCase {
  const char* name;
  // Run inside the loop, not while the table is built, so each record is made and encoded when its
  // own case is compared.
  std::function<std::string()> encode;
  // Compared with the output as one string, so member order, spacing and left-out members all
  // count, not just the JSON value.
  const char* want;
};

TEST(FamiliesA, Encoding) {
  const EncodeCase cases[] = {
      // Required lists are written [] when empty, never null, never left out.
      {"drafts list", [] { return Encode(DraftsListResult{}); }, R"({"drafts":[]})"},
      {"chat history", [] { return Encode(ChatHistoryResult{}); }, R"({"turns":[],"more":false})"},
      {"turn: tools [] and no cards", [] { return Encode(MinimalTurn()); },
       R"({"turn_id":"turn-1","origin":"node","reply_text":"","state":"complete","started_at":"2026-01-02T03:04:05Z","tools":[]})"},
      {"dm presence", [] { return Encode(DmPresenceResult{}); }, R"({"online":[]})"},
      {"dm presence event", [] { return Encode(EventDataDmPresence{}); }, R"({"online":[]})"},
      {"dm read: message_ids []",
       [] {
         // Encoding does not check the record. This empty list is written as it stands, although
         // the schema of dm.read refuses the same record in EmptyRequiredListBelowItsMinimum.
         DmReadParams p;
         p.thread_id = "t1";
         p.window_id = "w1";
         return Encode(p);
       },
       R"({"thread_id":"t1","message_ids":[],"window_id":"w1"})"},
      {"poll vote: an empty option list takes the vote back",
       [] {
         ChannelsPollVoteParams p;
         p.message_id = "m1";
         return Encode(p);
       },
       R"({"message_id":"m1","option_ids":[]})"},
      {"wiki ops result", [] { return Encode(WikiOpsSendResult{}); }, R"({"ops":[]})"},
      {"channels list", [] { return Encode(ChannelsListResult{}); }, R"({"channels":[]})"},
      {"search hits", [] { return Encode(DmSearchResult{}); }, R"({"hits":[],"more":false})"},
      // Constants are written by the encoder; a record of constants alone still has them.
      {"card.open result", [] { return Encode(CardOpenResult{}); }, R"({"opened":true})"},
      {"chat.card.answer result", [] { return Encode(ChatCardAnswerResult{}); }, R"({"sent":true})"},
      {"images card: kind constant, items []",
       [] {
         // Sets card_id alone. The kind in the output comes from the encoder, and the empty items
         // list is still written.
         AnswerCardImages c;
         c.card_id = "c1";
         return Encode(c);
       },
       R"({"kind":"images","card_id":"c1","items":[]})"},
      {"vault card: sources []",
       [] {
         AnswerCardVault c;
         c.card_id = "c2";
         c.found = 3;
         c.n = 1;
         return Encode(c);
       },
       R"({"kind":"vault","card_id":"c2","found":3,"n":1,"sources":[]})"},
      {"question card in stream.card",
       [] {
         EventDataStreamCard e;
         e.turn_id = "turn-1";
         // Assigned as a typed record, whereas Turn::cards takes raw JSON text. The fixture sets
         // type but no kind, so the "question" in the output is the encoder's constant.
         e.card = PendingQuestion();
         return Encode(e);
       },
       R"({"turn_id":"turn-1","card":{"kind":"question","card_id":"q-1","prompt":"Which one?","type":"choice","options":[{"id":"a","label":"First"},{"id":"b","label":"Second"}],"status":"pending"}})"},
      // Cards are carried as raw JSON, byte for byte, in the order given.
      {"turn with cards",
       [] {
         Turn t = MinimalTurn();
         t.cards = {RawJson{R"({"kind":"page","card_id":"c1"})"},
                    RawJson{R"({"kind":"drawn","card_id":"c2","items":[]})"}};
         return Encode(t);
       },
       R"({"turn_id":"turn-1","origin":"node","reply_text":"","state":"complete","started_at":"2026-01-02T03:04:05Z","tools":[],"cards":[{"kind":"page","card_id":"c1"},{"kind":"drawn","card_id":"c2","items":[]}]})"},
      // Absent optionals are left out; a default is not written for an unset member.
      {"talk.stop without send",
       [] {
         // Unset send is not written even though its default is true, as RoundTrip shows through
         // send_or_default(). The reader supplies the default, not the writer.
         return Encode(TalkStopParams{"t1", std::nullopt});
       },
       R"({"talk_id":"t1"})"},
      {"notify: actions [], one target, no args", [] { return Encode(DraftNotice()); },
       R"({"notify_id":"n1","kind":"draft_ready","actions":[],"target":{"draft_id":"d1"},"copy_key":"node.notify.draft_ready"})"},
      {"recipient group with no fields",
       [] {
         Recipient r;
         r.name = "Family";
         r.identity = "";
         // Engages the optional with an empty record, which encodes as {}. Without this call the
         // group member would be left out, and the text would no longer tell a group from a single
         // person.
         r.group.emplace();
         return Encode(r);
       },
       R"({"name":"Family","identity":"","group":{}})"},
      {"call line",
       [] {
         ChatMessage m = TextMessage();
         m.kind = ChatMessageKind::kCall;
         // Drops the text "hello" that came with the fixture, so the expected JSON has no text
         // member. The 61 on the next line comes out as duration_s.
         m.text.reset();
         m.call = ChatMessageCall{ChatMessageCallResult::kEnded, ChatMessageCallMedia::kVideo, 61};
         return Encode(m);
       },
       R"({"message_id":"m1","thread_id":"t1","scope":"dm","from":{"atom_id":"42","name":"Asha"},"from_me":false,"at":"2026-01-02T03:04:05Z","kind":"call","status":"delivered","decrypt":"ok","call":{"result":"ended","media":"video","duration_s":61}})"},
      {"comms state",
       [] {
         CommsState s;
         // Sets one member of each nested record. The expected text shows that the rest stay out,
         // so each channel is reduced to its state word.
         s.whatsapp.state = CommsWaState::kNotLinked;
         s.mail.state = CommsMailState::kUnknown;
         s.at = "2026-01-02T03:04:05Z";
         return Encode(s);
       },
       R"({"whatsapp":{"state":"not_linked"},"mail":{"state":"unknown"},"at":"2026-01-02T03:04:05Z"})"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each differing case by its
  // name.
  for (const auto& c : cases) EXPECT_EQ(c.encode(), c.want) << c.name;
}

// What is written reads back as the same record, also through the schema of its method or event.
TEST(FamiliesA, RoundTrip) {
  ChatMessage m = TextMessage();
  // Fills nested lists and leaves two members of the share item unset, so the comparison below
  // covers lists of records and absent optionals as well as plain text.
  m.reactions = {{"👍", 2, true}};
  m.share = ChatMessageShare{
      ChatMessageShareKind::kNews, {{"Rain", std::nullopt, "Daily", 3, std::nullopt}}, "look"};
  // The text "hello" stays in place beside the share. The dm.history check further down accepts
  // that pair, so a share message may carry text.
  m.kind = ChatMessageKind::kShare;
  ChatMessage back;
  // ASSERT and not EXPECT: after a failed decode there is no complete record to compare.
  ASSERT_TRUE(Decode(Encode(m), &back));
  EXPECT_EQ(back, m);

  Turn t = MinimalTurn();
  t.cards = {RawJson{R"({"kind":"page","card_id":"c1","title":"A page"})"}};
  Turn t2;
  ASSERT_TRUE(Decode(Encode(t), &t2));
  // A raw member is read back as the same JSON value; its members may come back in another order.
  EXPECT_EQ(json::parse(Encode(t2)), json::parse(Encode(t)));

  CommsWa wa;
  // Gives the state alone, so the accessors below have to fall back on their defaults. These
  // differ by member: false for can_send and live, true for send of TalkStopParams.
  ASSERT_TRUE(Decode(R"({"state":"linked"})", &wa));
  EXPECT_FALSE(wa.can_send_or_default());
  EXPECT_FALSE(wa.live_or_default());
  TalkStopParams stop;
  ASSERT_TRUE(Decode(R"({"talk_id":"t1"})", &stop));
  EXPECT_TRUE(stop.send_or_default());

  DmHistoryResult h;
  // Reuses the message and the turn built above, so the result schemas also see a reaction, a
  // share and a raw page card, not just bare records.
  h.messages = {m};
  EXPECT_TRUE(ValidateResult("dm.history", Encode(h))) << Encode(h);
  EXPECT_TRUE(ValidateResult("chat.history", Encode(ChatHistoryResult{{t}, true})));
  EventDataNotify n = DraftNotice();
  // Adds a second action to show that the list may hold several, while the target still has to
  // name one thing.
  n.actions = {NotifyAction::kOpen, NotifyAction::kDismiss};
  EXPECT_TRUE(Check(n));
}

// ---- Check() ------------------------------------------------------------------------------------

struct CheckCase {
  const char* name;
  // Returns the status without judging it; the loop at the end of the test decides whether a pass
  // or a fault was wanted.
  std::function<base::Status()> check;
  const char* fault;  // nullptr: conforms; else a part of the fault text
};

// Most limits are tested from both sides: a record that breaks one rule stands near a close
// relative that conforms. When a rule changes, look for both rows. The fault is matched as a part
// of the text, so a row that gives just a member name, such as "ops", leaves the wording open.
TEST(FamiliesA, Check) {
  // One character over the limit of 16,000. The case that uses it captures by reference, which
  // works because the loop runs while this string is still in scope.
  const std::string long16k(16001, 'a');
  const CheckCase cases[] = {
      // Lengths and counts.
      {"chat.send 16,000 characters",
       [] {
         return Check(ChatSendParams{std::string(16000, 'a'), ChatSendParamsVia::kTyped});
       },
       nullptr},
      {"chat.send 16,001 characters",
       [&] {
         return Check(ChatSendParams{long16k, ChatSendParamsVia::kTyped});
       },
       "text: must be at most 16000 characters"},
      {"chat.send multi-byte text counts characters",
       [] {
         // Each "é" takes two bytes in UTF-8, so the text has 16,000 characters but 32,000 bytes.
         // It conforms only if the limit counts characters; a count of bytes would refuse it.
         std::string s;
         for (int i = 0; i < 16000; i++) s += "é";
         return Check(ChatSendParams{s, ChatSendParamsVia::kVoice});
       },
       nullptr},
      {"chat.send 11 attachments",
       [] {
         ChatSendParams p{"hi", ChatSendParamsVia::kTyped};
         p.media_ids.assign(11, "m");
         return Check(p);
       },
       "media_ids"},
      {"chat.send empty text",
       [] {
         return Check(ChatSendParams{"", ChatSendParamsVia::kTyped});
       },
       "text: must not be empty"},
      {"wiki.ops.send 51 operations",
       [] {
         WikiOpsSendParams p;
         // Has the same shape as the append that conforms further down: text and no line_id. The
         // fault is thus expected from the list of 51 and not from a single entry.
         WikiOp op{"0123456789abcdef", WikiOpKind::kAppend, "page", std::nullopt, 1, "line"};
         p.ops.assign(51, op);
         return Check(p);
       },
       "ops"},
      {"vault card repeats a source",
       [] {
         // Two sources are listed and both numbers are 2, so the repeated word is what stands out
         // in this record.
         return Check(AnswerCardVault{"c1", 2, 2, {"mail", "mail"}});
       },
       "sources"},
      {"poll of one option",
       [] {
         return Check(ChatPollParams{"Which?", {"only"}, std::nullopt});
       },
       "options: needs at least 2 items"},
      {"thread preview_count of one",
       [] {
         ChatThread t = DmThread();
         // A voice note may not have a count at all, as a later case shows. A picture kind keeps
         // that rule out of play, which leaves the minimum: 1 is below 2.
         t.preview_kind = ChatThreadPreviewKind::kImage;
         t.preview_count = 1;
         return Check(t);
       },
       "preview_count: must be at least 2"},
      // Patterns and unsafe input.
      {"card id with a slash",
       [] {
         return Check(CardOpenParams{"turn-1", "c1/../x", 0, Click{ClickKind::kClick}});
       },
       "card_id: does not match its pattern"},
      {"card row 16",
       [] {
         // The highest row allowed is 15, so 16 is the first number past the end.
         return Check(CardOpenParams{"turn-1", "c1", 16, Click{ClickKind::kClick}});
       },
       "item: must be at most 15"},
      {"whisper deep link over http",
       [] {
         // Differs from the next case in the deep link alone. There the quivlets scheme conforms,
         // so the link is what Check() refuses here.
         EventDataWhisper w{"w1",         EventDataWhisperLane::kSoft, "Look", std::nullopt,
                            std::nullopt, "http://evil.example/x"};
         return Check(w);
       },
       "deep_link: does not match its pattern"},
      {"whisper deep link in the app",
       [] {
         return Check(EventDataWhisper{"w1", EventDataWhisperLane::kSoft, "Look", std::nullopt, std::nullopt,
                                       "quivlets://room/news?id=1"});
       },
       nullptr},
      {"sources row title with a link",
       [] {
         // The link stands after other words, so a test of how the title begins would miss it; the
         // rule has to look through the whole text.
         return Check(AnswerCardSources{
             "c1", 1, {{"see https://x.example", std::nullopt, std::nullopt, std::nullopt}}});
       },
       "title: must not carry a link"},
      {"suggestion label with javascript:",
       [] {
         // Written in mixed case on purpose of the rule: the match for a script link has to ignore
         // case, or this label would pass.
         return Check(DraftSuggestion{"s1", "✨", "JavaScript:go", "shorter"});
       },
       "label: must not carry a link"},
      {"wake phrase of three letters",
       [] {
         return Check(WakeSetParams{std::nullopt, "Hey"});
       },
       "phrase: must be at least 4 characters"},
      {"wake phrase with a digit",
       [] {
         // Seven characters long, so it clears the minimum of 4 that stopped "Hey" above. What
         // remains is the digit, which the pattern does not allow.
         return Check(WakeDetectedParams{"Alpha 2", 0});
       },
       "phrase: does not match its pattern"},
      {"wake phrase with an apostrophe", [] { return Check(WakePhraseRejectedParams{"Hey o'Neil"}); },
       nullptr},
      {"pairing phone with letters",
       [] {
         // The code door requires a phone and one is given, so the door rule is met and the letter
         // x is left as the cause. The same door with digits conforms below.
         return Check(CommsWaPairParams{WaPairDoor::kCode, "+91 98x 123 4567"});
       },
       "phone: does not match its pattern"},
      {"stream post id of another shape",
       [] {
         return Check(StreamPostResult{"reflect:laptop:../x:1234567890", StreamPostResultState::kQueued});
       },
       "post_id: does not match its pattern"},
      {"memory op id with upper case",
       [] {
         // The same sixteen characters in lower case conform in the append case, so the upper-case
         // letters are what the pattern refuses.
         return Check(WikiOp{"0123456789ABCDEF", WikiOpKind::kClose, "p", "l1", 0, std::nullopt});
       },
       "op_id: does not match its pattern"},
      {"unknown draft channel",
       [] {
         // The word type can be built from a word it does not know. The refusal comes later, from
         // Check(), which quotes the word in its fault.
         return Check(EventDataDraftGone{"d1", EventDataDraftGoneReason("vanished")});
       },
       "reason: unknown word \"vanished\""},
      {"talk level above 1",
       [] {
         // The first level, 0.5, is within range and the second, 1.5, is not, so the fault has to
         // name peak.
         return Check(EventDataTalkLevel{"t1", 0.5, 1.5});
       },
       "peak: must be at most 1"},
      // The conditional rules.
      {"notification naming two things",
       [] {
         EventDataNotify n = DraftNotice();
         n.target.thread_id = "t1";
         return Check(n);
       },
       "target: must hold exactly 1 member"},
      {"notification naming nothing",
       [] {
         EventDataNotify n = DraftNotice();
         n.target.draft_id.reset();
         return Check(n);
       },
       "target: must hold exactly 1 member"},
      {"card answer with choice and dismiss",
       [] {
         // Two of the four answer members are set, which breaks the rule of exactly one. The click
         // has no part in it: the selection case below conforms without a click.
         ChatCardAnswerParams p{"turn-1", "q-1"};
         p.choice = "a";
         p.dismiss = true;
         p.click = Click{ClickKind::kClick};
         return Check(p);
       },
       "exactly one of choice, selected, free_text, dismiss"},
      {"card answer with nothing",
       [] {
         return Check(ChatCardAnswerParams{"turn-1", "q-1"});
       },
       "exactly one of"},
      {"card answer by selection",
       [] {
         ChatCardAnswerParams p{"turn-1", "q-1"};
         // Two chosen ids still count as one answer member, because the rule counts members and
         // not the entries of the list.
         p.selected = {"a", "b"};
         return Check(p);
       },
       nullptr},
      {"speak.read with neither", [] { return Check(SpeakReadParams{}); }, "at least one of turn_id, text"},
      {"speak.read text only",
       [] {
         return Check(SpeakReadParams{std::nullopt, "read me", std::nullopt});
       },
       nullptr},
      {"wake.report paused without reason",
       [] {
         // A pause has to say why. The next case is the same report with a reason and conforms.
         return Check(WakeReportParams{WakeReportParamsState::kPaused, std::nullopt});
       },
       "reason"},
      {"wake.report paused with reason",
       [] {
         return Check(WakeReportParams{WakeReportParamsState::kPaused, WakePauseReason::kCall});
       },
       nullptr},
      {"screenshot card with neither title nor site", [] { return Check(AnswerCardScreenshot{"c1"}); },
       "at least one of title, site"},
      {"pair by qr with a phone",
       [] {
         // The first of three cases on the door rule: qr forbids a phone, code requires one, and
         // code with a phone conforms.
         return Check(CommsWaPairParams{WaPairDoor::kQr, "+91 98765 43210"});
       },
       "forbids phone"},
      {"pair by code without a phone",
       [] {
         return Check(CommsWaPairParams{WaPairDoor::kCode, std::nullopt});
       },
       "requires phone"},
      {"pair by code with a phone",
       [] {
         return Check(CommsWaPairParams{WaPairDoor::kCode, "+91 98765 43210"});
       },
       nullptr},
      {"pairing in state code carrying the qr",
       [] {
         WaPairProgress p = Pairing(WaPairState::kCode);
         // The code belongs to this state, so the qr set on the next line is the one member out of
         // place.
         p.code = "ABCD-1234";
         p.qr = "2@abc";
         return Check(p);
       },
       "forbids qr"},
      {"pairing linked with digits",
       [] {
         WaPairProgress p = Pairing(WaPairState::kLinked);
         p.last_digits = "42";
         return Check(p);
       },
       nullptr},
      {"pairing open with another problem",
       [] {
         WaPairProgress p = Pairing(WaPairState::kStarting);
         // While pairing is still open, the reasons a problem may have are limited. With state
         // kStarting, offline is refused here and phone_invalid is accepted in the next case.
         p.problem = MakeProblem(Reason::kOffline, "x", true);
         return Check(p);
       },
       "limits problem.reason"},
      {"pairing open after phone_invalid",
       [] {
         WaPairProgress p = Pairing(WaPairState::kStarting);
         p.problem = MakeProblem(Reason::kPhoneInvalid, "x", false);
         return Check(p);
       },
       nullptr},
      {"pairing event ended with any problem",
       [] {
         // Uses the same offline problem that the open pairing above refuses. In state kEnded the
         // limit on the reason does not apply, so the event conforms.
         EventDataCommsWaPair e{"f1", WaPairState::kEnded};
         e.problem = MakeProblem(Reason::kOffline, "x", true);
         return Check(e);
       },
       nullptr},
      {"amend without line",
       [] {
         // What an operation needs depends on its kind. An amend needs both line_id and text,
         // tested here and in the next case by leaving out one at a time; an append gets by with
         // text.
         return Check(WikiOp{"0123456789abcdef", WikiOpKind::kAmend, "p", std::nullopt, 0, "new"});
       },
       "requires line_id"},
      {"amend without text",
       [] {
         return Check(WikiOp{"0123456789abcdef", WikiOpKind::kAmend, "p", "l1", 0, std::nullopt});
       },
       "requires text"},
      {"append needs text only",
       [] {
         return Check(WikiOp{"0123456789abcdef", WikiOpKind::kAppend, "p", std::nullopt, 0, "new"});
       },
       nullptr},
      {"dm.send to nobody",
       [] {
         DmSendParams p;
         // Client id and text are there, so the missing recipient is the fault: neither thread_id
         // nor peer_id is set.
         p.client_id = "c1";
         p.text = "hi";
         return Check(p);
       },
       "at least one of thread_id, peer_id"},
      {"channels.send of nothing",
       [] {
         return Check(ChannelsSendParams{"ch1", "c1"});
       },
       "at least one of text, media_ids, poll"},
      {"channels.send of a poll",
       [] {
         ChannelsSendParams p{"ch1", "c1"};
         // A poll is enough content by itself. Text and media stay unset, and the record still
         // meets the rule that refused the empty message above.
         p.poll = ChatPollParams{"Lunch?", {"yes", "no"}, std::nullopt};
         return Check(p);
       },
       nullptr},
      {"dm.search of nothing", [] { return Check(DmSearchParams{}); }, "at least one of query, kind"},
      {"dm.thread.set with the thread alone", [] { return Check(DmThreadSetParams{"t1"}); },
       "at least 2 members"},
      {"dm.thread.set muting",
       [] {
         // The thread id counts as a member too. Alone it makes 1 and is refused; with the second
         // value set there are 2, so a request has to change something.
         return Check(DmThreadSetParams{"t1", true, std::nullopt});
       },
       nullptr},
      {"unknown message with text",
       [] {
         ChatMessage m = TextMessage();
         // The fixture's text stays set, and a message of unknown kind may not carry it.
         m.kind = ChatMessageKind::kUnknown;
         return Check(m);
       },
       "forbids"},
      {"call message without the call",
       [] {
         ChatMessage m = TextMessage();
         m.kind = ChatMessageKind::kCall;
         // Takes the text away so that the absent call is the fault that gets reported, not a
         // leftover text.
         m.text.reset();
         return Check(m);
       },
       "requires call"},
      {"text message carrying a share",
       [] {
         ChatMessage m = TextMessage();
         // The kind is still kText, so the share is refused for not matching the kind, whatever it
         // holds.
         m.share = ChatMessageShare{ChatMessageShareKind::kMovie, {{"Film"}}};
         return Check(m);
       },
       "forbids share"},
      {"news share with an item kind",
       [] {
         ChatMessage m = TextMessage();
         m.kind = ChatMessageKind::kShare;
         m.text.reset();
         ChatMessageShareItemsItem item{"Story"};
         // An item kind is refused inside a news share. The next case puts one into a mixed share,
         // where it conforms.
         item.kind = ChatMessageShareItemsItemKind::kTv;
         m.share = ChatMessageShare{ChatMessageShareKind::kNews, {item}};
         return Check(m);
       },
       "forbids share.items.kind"},
      {"film share with an item kind",
       [] {
         ChatMessage m = TextMessage();
         m.kind = ChatMessageKind::kShare;
         ChatMessageShareItemsItem item{"Film", 1999};
         item.kind = ChatMessageShareItemsItemKind::kMovie;
         m.share = ChatMessageShare{ChatMessageShareKind::kMixed, {item}};
         return Check(m);
       },
       nullptr},
      {"thread preview call without kind call",
       [] {
         ChatThread t = DmThread();
         t.preview_kind = ChatThreadPreviewKind::kImage;
         // A call summary needs a preview of kind call. The kind here is an image, so the summary
         // is refused although it is filled in properly.
         t.preview_call = ChatMessageCall{ChatMessageCallResult::kMissed, ChatMessageCallMedia::kAudio};
         return Check(t);
       },
       "forbids preview_call"},
      {"thread preview count for a voice note",
       [] {
         ChatThread t = DmThread();
         t.preview_kind = ChatThreadPreviewKind::kVoice;
         // Three is above the minimum of 2, so the refusal comes from the kind. The same count on
         // a video preview conforms in the next case.
         t.preview_count = 3;
         return Check(t);
       },
       "forbids preview_count"},
      {"thread of three pictures",
       [] {
         ChatThread t = DmThread();
         t.preview_kind = ChatThreadPreviewKind::kVideo;
         t.preview_count = 3;
         return Check(t);
       },
       nullptr},
  };
  for (const auto& c : cases) {
    auto s = c.check();
    if (c.fault == nullptr) {
      // A true status means the record conforms. GoogleTest evaluates the streamed message just
      // when the expectation fails, so error() is not asked of a status that holds none.
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else if (s) {
      // The record passed although a fault was wanted. This has its own branch because there is no
      // fault text to search.
      ADD_FAILURE() << c.name << ": conforms, want a fault with \"" << c.fault << "\"";
    } else {
      // Looks for the wanted part anywhere in the fault text, so a path or other words around it
      // do not matter.
      EXPECT_NE(s.error().Text().find(c.fault), std::string::npos) << c.name << ": " << s.error().Text();
    }
  }
}

// A required list with a minimum length cannot conform when empty: Check() reports it. Disabled until
// the generator checks the count of a required list that is empty (it now skips an empty list).
TEST(FamiliesA, EmptyRequiredListBelowItsMinimum) {
  // Turns a conforming status into an empty text. The search for the wanted words then gives npos,
  // and the expectation fails instead of reading an error that is not there.
  auto fault = [](const base::Status& s) { return s ? std::string() : s.error().Text(); };
  EXPECT_NE(fault(Check(AnswerCardImages{"c1", {}})).find("items: needs at least 1 items"),
            std::string::npos);
  EXPECT_NE(fault(Check(AnswerCardVault{"c1", 0, 1, {}})).find("sources: needs at least 1 items"),
            std::string::npos);
  EXPECT_NE(fault(Check(DmReadParams{"t1", {}, "w1"})).find("message_ids: needs at least 1 items"),
            std::string::npos);
  EXPECT_NE(fault(Check(ChatPollParams{"Which?", {}, std::nullopt})).find("options: needs at least 2 items"),
            std::string::npos);
  // The schema refuses them already.
  EXPECT_FALSE(ValidateParams("dm.read", Encode(DmReadParams{"t1", {}, "w1"})));
}

// The server decodes params in kParams mode and checks them; a fault becomes "invalid params: ".
TEST(FamiliesA, DecodeParamsThroughCatalogue) {
  const MethodInfo* m = FindMethod("chat.card.answer");
  // Stops the test here if the name is missing from the catalogue, since the lines below go
  // through the pointer.
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->params_open);
  // Each member is fine by itself. The fault comes from the rule across members, choice together
  // with dismiss, which shows that this one call covers decoding and checking.
  auto s = m->decode_params(json{{"turn_id", "t"}, {"card_id", "q"}, {"choice", "a"}, {"dismiss", true}},
                            DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("exactly one of"), std::string::npos) << s.error().Text();
  // The click is a proof: absent, it stays unset so that the handler answers gesture_required.
  EXPECT_TRUE(
      m->decode_params(json{{"turn_id", "t"}, {"card_id", "q"}, {"choice", "a"}}, DecodeMode::kParams));

  // Leaves out thread_id, a required member. This is the other sort of fault: a missing member,
  // not a broken rule between members that are present.
  s = FindMethod("dm.read")->decode_params(json{{"message_ids", json::array({"m"})}, {"window_id", "w"}},
                                           DecodeMode::kParams);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Text().find("thread_id is required"), std::string::npos) << s.error().Text();

  // These methods take a closed set of params. The name is streamed so that a failure tells which
  // method changed.
  for (const char* name : {"chat.send", "talk.capture.chunk", "wake.report", "drafts.bless", "comms.wa.pair",
                           "wiki.ops.send", "stream.post", "dm.send", "channels.send", "notify.reply"})
    EXPECT_FALSE(FindMethod(name)->params_open) << name;
}

// Rules the schema holds: some of them Check() cannot hold (see the shape-gap notes in the definitions).
TEST(FamiliesA, SchemaRules) {
  // The notification target names exactly one thing.
  EXPECT_TRUE(ValidateParams("comms.wa.pair", R"({"door":"code","phone":"+91 98765 43210"})"));
  EventDataNotify n = DraftNotice();
  n.target.thread_id = "t1";
  // The opening text leaves params and the outer object unclosed. Encode(n) fills in data, and the
  // "}}" at the end closes both.
  auto line = R"({"jsonrpc":"2.0","method":"notify","params":{"seq":1,"at":"2026-01-02T03:04:05Z","data":)" +
              Encode(n) + "}}";
  EXPECT_FALSE(ValidateLine(line)) << line;
  // Removes the second target and builds the same line again. That it now passes shows that the
  // extra target, and not the envelope, was the cause of the refusal.
  n.target.thread_id.reset();
  line = R"({"jsonrpc":"2.0","method":"notify","params":{"seq":1,"at":"2026-01-02T03:04:05Z","data":)" +
         Encode(n) + "}}";
  EXPECT_TRUE(ValidateLine(line)) << line;
  // Consent to a download is the constant true.
  EXPECT_FALSE(ValidateParams("talk.model.download",
                              R"({"model_id":"m","consent":{"granted":false,"size_bytes":9}})"));
  // The same params with granted turned to true, so the difference in outcome rests on that one
  // value.
  EXPECT_TRUE(
      ValidateParams("talk.model.download", R"({"model_id":"m","consent":{"granted":true,"size_bytes":9}})"));
  // The answer to comms.wa.pair never carries the QR, the code or the digits; the status answer may.
  WaPairProgress p = Pairing(WaPairState::kQr);
  p.qr = "2@abc";
  EXPECT_FALSE(ValidateResult("comms.wa.pair", Encode(p)));
  EXPECT_TRUE(ValidateResult("comms.wa.pair.status", Encode(p)));
  // With the qr gone the pair answer conforms while the state is still kQr. The schema thus bars
  // the member that carries the secret, not the state.
  p.qr.reset();
  EXPECT_TRUE(ValidateResult("comms.wa.pair", Encode(p)));
  // A card of an unknown kind is no answer card: the daemon drops it before it sends a turn.
  Turn t = MinimalTurn();
  // The encoder copies raw cards without judging them, so it is the result schema that has to
  // refuse the unknown kind.
  t.cards = {RawJson{R"({"kind":"poster","card_id":"c1"})"}};
  EXPECT_FALSE(ValidateResult("chat.history", Encode(ChatHistoryResult{{t}, false})));
  // The kind is known this time, but neither title nor site is given. This is the rule that
  // Check() applies to AnswerCardScreenshot, seen here from the schema's side.
  t.cards = {RawJson{R"({"kind":"screenshot","card_id":"c1"})"}};
  EXPECT_FALSE(ValidateResult("chat.history", Encode(ChatHistoryResult{{t}, false})));
  // A site alone is enough for the screenshot. The second card shows that one turn may mix cards
  // of different kinds.
  t.cards = {RawJson{R"({"kind":"screenshot","card_id":"c1","site":"example.org"})"},
             RawJson{R"({"kind":"vault","card_id":"c2","found":4,"n":2,"sources":["mail","notes"]})"}};
  EXPECT_TRUE(ValidateResult("chat.history", Encode(ChatHistoryResult{{t}, false})));
}

// ---- secrets ----------------------------------------------------------------------------------

TEST(FamiliesA, SecretsStayOutOfLogText) {
  struct SecretCase {
    const char* name;
    // Both texts are made when the table is built, unlike the callbacks of the earlier tables, so
    // the records have to be filled before it.
    std::string log;
    std::string plain;
    // Need not be the whole value: a telling part will do, such as the group 98765 out of the
    // phone number or the host out of a link.
    const char* secret;
  };
  // The 7 is the sequence number. It is not secret, and the end of the test checks that it can
  // still be read in the log text.
  TalkCaptureChunkParams chunk{"t1", 7, "U2VjcmV0QXVkaW8="};
  WaPairProgress qr = Pairing(WaPairState::kQr);
  qr.qr = "2@SECRETQRTEXT";
  WaPairProgress code = Pairing(WaPairState::kCode);
  code.code = "ZX9Q-7K2M";
  CommsWaPairParams phone{WaPairDoor::kCode, "+91 98765 43210"};
  CommsWaSendParams send{"919876543210@s.whatsapp.net", "hi", "0b9f2f6e-0f38-4a4e-9a77-6f2d4f6c1a10"};
  DmLinkOpenParams link{"t1", "m1", "https://private.example/doc?k=1", Click{ClickKind::kClick}};
  ChannelsLinkOpenParams clink{"c1", "m1", "https://private.example/room", Click{ClickKind::kKey}};
  // Has one secret member, the words, and one plain member, the source "panel". Both are checked,
  // so hiding the whole record would not pass.
  SpeakReadParams read{std::nullopt, "my private words", "panel"};
  const SecretCase cases[] = {
      {"audio", LogText(chunk), Encode(chunk), "U2VjcmV0QXVkaW8="},
      {"pairing qr", LogText(qr), Encode(qr), "SECRETQRTEXT"},
      {"pairing code", LogText(code), Encode(code), "ZX9Q-7K2M"},
      {"phone number", LogText(phone), Encode(phone), "98765"},
      {"chat jid", LogText(send), Encode(send), "919876543210"},
      {"dm link", LogText(link), Encode(link), "private.example"},
      {"channel link", LogText(clink), Encode(clink), "private.example"},
      {"words read aloud", LogText(read), Encode(read), "my private words"},
  };
  for (const auto& c : cases) {
    // Proves first that the secret is in the normal encoding. Without this, a misspelt secret or
    // an unset member would make the next check pass for nothing.
    EXPECT_NE(c.plain.find(c.secret), std::string::npos) << c.name << ": " << c.plain;
    EXPECT_EQ(c.log.find(c.secret), std::string::npos) << c.name << ": " << c.log;
    // The marker is looked for with its quotes, so the value has to be replaced by a JSON string;
    // leaving the member out would fail here.
    EXPECT_NE(c.log.find("\"[redacted]\""), std::string::npos) << c.name << ": " << c.log;
    // Redaction must not break the JSON. accept() reports that as a bool and does not throw, so
    // the loop goes on to the next record.
    EXPECT_TRUE(json::accept(c.log)) << c.name;
  }
  // Fields that are not secret stay readable in the log text.
  EXPECT_NE(LogText(chunk).find("\"seq\":7"), std::string::npos);
  // The same record had its text hidden above, so redaction works member by member.
  EXPECT_NE(LogText(read).find("\"source\":\"panel\""), std::string::npos);
}

}  // namespace
}  // namespace quiv::nodeapi
