// The room list, room settings and members over the scripted room client. The side reads and cold
// reads run on a real pool; their time limits are spans of the manual clock, which the scripted
// replies move themselves to play a slow server.
#include <gtest/gtest.h>

#include <condition_variable>

#include "internal/channels/rooms_rig.h"
#include "internal/dm/poll.h"
#include "internal/rpc/error.h"

namespace quiv::channels {
namespace {

using namespace std::chrono_literals;
using testutil::ReasonOf;
using testutil::RoomsREST;
using testutil::RoomsRig;

// The pointer refers into `l`, so the list must outlive it. An id that is not listed gives null,
// which the callers below dereference unchecked.
const nodeapi::ChatThread* Find(const nodeapi::ChannelsListResult& l, const std::string& id) {
  for (const auto& t : l.channels)
    if (t.thread_id == id) return &t;
  return nullptr;
}

// Keeps the reply's order, so comparing the result checks the sort as well as the set of rooms.
std::vector<std::string> IDs(const nodeapi::ChannelsListResult& l) {
  std::vector<std::string> out;
  for (const auto& t : l.channels) out.push_back(t.thread_id);
  return out;
}

// Reads `channel` without testing it, which holds for lists from the engine because ThreadOf fills
// it in before every return.
std::vector<std::string> FaceIDs(const nodeapi::ChatThread& t) {
  std::vector<std::string> out;
  for (const auto& p : t.channel->faces) out.push_back(p.atom_id);
  return out;
}

// A text from someone else that ThreadOf will preview: `decrypt` is "ok", it is not deleted and
// its kind is not "system". The "ok" also keeps a cold read away from the room while this is its
// newest message.
nodeapi::ChatMessage Held(const std::string& room, const std::string& id, int second) {
  nodeapi::ChatMessage m;
  m.scope = "channel";
  m.message_id = id;
  m.thread_id = room;
  // The sum still fits a 32-bit int; the LL makes the product 64-bit, which a value of about 1.77
  // trillion needs.
  m.at = dm::Ts(base::FromUnixMillis((1767225600 + second) * 1000LL));
  m.kind = "text";
  m.status = "sent";
  m.decrypt = "ok";
  m.text = "words of " + id;
  m.from.atom_id = "7";
  m.from.name = "Seven";
  return m;
}

// Runs one List over four rooms that between them cover the sort, the member count, the order of
// the faces and the fields that are left out when the server gives nothing for them.
TEST(RoomList, SortedNewestFirstWithCountsFacesAndMutes) {
  RoomsRig r;
  // Room 20's expected epoch of 2 rests on this key; room 30 gets none and is expected to report
  // 0.
  ASSERT_TRUE(r.Hold("20", 2));
  auto a =
      RoomsRig::MakeRoom("20", 9000, {{"42", "Me", "pme", ""}, {"7", "Seven", "p7", ""}, {"8", "", "", ""}});
  a.portrait = "pa";
  // NotHuman drops all three, the first by its id and the others by a role compared without regard
  // to case. The count of 0 is then raised to 1, as expected below.
  auto b = RoomsRig::MakeRoom(
      "30", 9000,
      {{"1", "Companion", "p1", ""}, {"99", "Helper", "p99", "AI"}, {"98", "Other helper", "", "ai"}});
  // Six people besides the user, two with a picture (one whose link has no version word).
  auto c = RoomsRig::MakeRoom("40", 5000,
                              {{"42", "Me", "", ""},
                               {"11", "Eleven", "", ""},
                               {"12", "Twelve", "refused", ""},
                               {"13", "Thirteen", "p13", ""},
                               {"14", "Fourteen", "", ""},
                               {"15", "Fifteen", "p15", ""},
                               {"16", "Sixteen", "", ""},
                               {"11", "Eleven twice", "", ""}});
  // The same picture as member 12's, whose version word comes back empty, so the room's `avatar_v`
  // must stay unset.
  c.portrait = "refused";
  // No members and a time of 0: the count is still 1, and `last_at` is left out instead of showing
  // the epoch's start.
  auto d = RoomsRig::MakeRoom("50", 0);
  // Room 30 is handed over before room 20 and both have the time 9000, so a sort that was not
  // stable could swap them.
  r.Rooms({d, b, c, a});
  // Room 99 is not in the room list, so its count is not looked up; room 40 is missing here and
  // must read 0.
  r.rest->unread = [](const base::Context&) { return RoomsREST::Counts{{"20", 3}, {"99", 4}}; };
  r.rest->mutes = [](const base::Context&) { return RoomsREST::Ids{"40"}; };

  auto l = r.eng->List(base::Context());
  ASSERT_TRUE(l) << l.error().Text();
  // Equal times keep the server's order.
  EXPECT_EQ(IDs(*l), (std::vector<std::string>{"30", "20", "40", "50"}));
  const auto& ta = *Find(*l, "20");
  EXPECT_EQ(ta.scope, "channel");
  EXPECT_EQ(ta.unread, 3);
  EXPECT_FALSE(ta.muted);
  EXPECT_EQ(ta.last_at, dm::Ts(base::FromUnixMillis(9000)));
  EXPECT_EQ(ta.channel->name, "room 20");
  // The user counts as a member (42, 7 and 8) but is left out of the faces.
  EXPECT_EQ(ta.channel->members, 3);
  EXPECT_EQ(ta.channel->epoch, 2);
  EXPECT_EQ(ta.channel->avatar_v, RoomsRig::V("pa"));
  EXPECT_EQ(FaceIDs(ta), (std::vector<std::string>{"7", "8"}));
  EXPECT_EQ(ta.channel->faces[0].avatar_v, RoomsRig::V("p7"));
  EXPECT_EQ(ta.channel->faces[0].name, "Seven");

  const auto& tb = *Find(*l, "30");
  EXPECT_EQ(tb.channel->members, 1);
  EXPECT_TRUE(tb.channel->faces.empty());
  EXPECT_EQ(tb.channel->epoch, 0);

  const auto& tc = *Find(*l, "40");
  EXPECT_TRUE(tc.muted);
  EXPECT_EQ(tc.unread, 0);
  // Eight entries less the repeated 11; the user is one of the seven.
  EXPECT_EQ(tc.channel->members, 7);
  EXPECT_FALSE(tc.channel->avatar_v);
  // Faces with a version word come first (13, 15), then the rest in server order (11, 12, 14, 16),
  // and the row is cut to four. Member 12 has a picture, but its empty word puts it in the second
  // group.
  EXPECT_EQ(FaceIDs(tc), (std::vector<std::string>{"13", "15", "11", "12"}));
  EXPECT_FALSE(tc.channel->faces[3].avatar_v);

  const auto& td = *Find(*l, "50");
  EXPECT_FALSE(td.last_at);
  EXPECT_EQ(td.channel->members, 1);
  for (const auto& t : l->channels) {
    auto ok = nodeapi::Check(t);
    EXPECT_TRUE(ok) << t.thread_id << " " << (ok ? "" : ok.error().Text());
  }

  // The members' names were remembered for the rest of the engine.
  EXPECT_EQ(r.eng->PersonName("13", ""), "Thirteen");
}

// Each case changes the newest of two held messages and checks the preview fields that ThreadOf
// derives from it.
TEST(RoomList, PreviewOfTheNewestHeldMessage) {
  struct Case {
    std::string name;
    std::function<void(nodeapi::ChatMessage&)> make;
    // An unset value here asserts that the field is absent from the reply; it does not mean the
    // field goes unchecked.
    std::optional<std::string> preview, from, kind;
    std::optional<bool> mine;
    std::optional<int64_t> count;
  };
  auto media = [](size_t n) {
    std::vector<nodeapi::MediaRef> v(n);
    for (size_t i = 0; i < n; ++i) {
      v[i].media_id = "ch:9:" + std::to_string(i);
      v[i].kind = "image";
      v[i].mime = "image/jpeg";
    }
    return v;
  };
  const std::vector<Case> cases = {
      {"text",
       [](auto& m) {
         m.text = "  hello \n  world  ";
         m.from.name = "  Seven  ";
       },
       "hello world", "Seven", std::nullopt, std::nullopt, std::nullopt},
      {"long name", [](auto& m) { m.from.name = std::string(100, 'n'); }, "words of 9", std::string(80, 'n'),
       std::nullopt, std::nullopt, std::nullopt},
      {"own",
       [](auto& m) {
         // `from_me` alone decides: ThreadOf then sets `preview_mine` and skips the sender's name,
         // though the message still carries one.
         m.from_me = true;
         m.from.atom_id = "42";
       },
       "words of 9", std::nullopt, std::nullopt, true, std::nullopt},
      {"poll",
       [](auto& m) {
         m.kind = "poll";
         // With the text gone, the preview can come from nothing but the poll's question.
         m.text.reset();
         nodeapi::ChatPoll p;
         p.question = "Lunch?";
         p.options = {{"0", "yes", 0, false}, {"1", "no", 0, false}};
         m.poll = p;
       },
       "📊 Lunch?", "Seven", "poll", std::nullopt, std::nullopt},
      {"album",
       [&](auto& m) {
         m.kind = "image";
         m.text.reset();
         // 32 is also the most that ThreadOf reports, so this is the largest count shown
         // unclipped.
         m.media = media(32);
       },
       std::nullopt, "Seven", "image", std::nullopt, 32},
      {"one picture",
       [&](auto& m) {
         m.kind = "image";
         m.text.reset();
         // A count is given from two items up, so a single picture must leave it unset.
         m.media = media(1);
       },
       std::nullopt, "Seven", "image", std::nullopt, std::nullopt},
      {"call",
       [](auto& m) {
         m.kind = "call";
         m.text.reset();
         m.call = nodeapi::ChatMessageCall{"ended", "video", 61};
       },
       std::nullopt, "Seven", "call", std::nullopt, std::nullopt},
      {"unreadable",
       [](auto& m) {
         // ThreadOf returns before it fills any preview field when the newest message did not
         // open.
         m.decrypt = "key_missing";
         m.text.reset();
       },
       std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"deleted", [](auto& m) { m.deleted = true; }, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"system line", [](auto& m) { m.kind = "system"; }, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    RoomsRig r;
    r.Rooms({RoomsRig::MakeRoom("5", 1000)});
    // An older readable message sits underneath. If ThreadOf fell back past an unreadable, deleted
    // or system message, "words of 8" would appear where the case expects nothing.
    r.eng->PutIn(false, Held("5", "8", 8));
    auto m = Held("5", "9", 9);
    c.make(m);
    r.eng->PutIn(false, m);
    auto l = r.eng->List(base::Context());
    ASSERT_TRUE(l);
    const auto& t = l->channels.at(0);
    EXPECT_EQ(t.preview, c.preview) << c.name;
    EXPECT_EQ(t.preview_from, c.from) << c.name;
    // The kind is turned into a plain string to compare with the table, and an unset kind stays
    // unset.
    EXPECT_EQ(t.preview_kind ? std::optional<std::string>(t.preview_kind->str()) : std::nullopt, c.kind)
        << c.name;
    EXPECT_EQ(t.preview_mine, c.mine) << c.name;
    EXPECT_EQ(t.preview_count, c.count) << c.name;
    // The case's name takes part in this check, so renaming "call" would break it.
    EXPECT_EQ(t.preview_call.has_value(), c.name == "call") << c.name;
    EXPECT_TRUE(nodeapi::Check(t)) << c.name;
  }
}

// The newest row, 102, is of a type outside the named ones. It must hide the preview altogether
// and not let the readable row 101 show through.
TEST(RoomList, AMessageOfATypeNotNamedGivesNoPreview) {
  RoomsRig r;
  ASSERT_TRUE(r.Hold("5", 1));
  r.Rooms({RoomsRig::MakeRoom("5", 1000)});
  r.Page("5", {RoomsRig::Row("101", 1, "a"), RoomsRig::Row("102", 1, "made by a bot", "7", "ai")});
  // Puts the page's rows into the engine first, so List has a newest message to judge.
  ASSERT_TRUE(r.eng->History(base::Context(), {"5", std::nullopt, std::nullopt}));
  auto l = r.eng->List(base::Context());
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->channels.at(0).preview);
  EXPECT_FALSE(l->channels.at(0).preview_from);
}

// All the lists run on one engine, and each expectation builds on what the list before it stored,
// so the order of the calls matters.
TEST(RoomList, SideReadsThatFailOrComeLateKeepTheLastCounts) {
  RoomsRig r;
  r.Rooms({RoomsRig::MakeRoom("5", 2000), RoomsRig::MakeRoom("6", 1000)});
  // Scripts both side reads, runs one list and returns room 5's count, room 5's mute and room 6's
  // mute.
  auto answer = [&](std::optional<Duration> delay, base::Result<RoomsREST::Counts> counts,
                    base::Result<RoomsREST::Ids> muted) {
    // `delay` and `counts` are copied because the scripted reply stays in the client after this
    // call has returned.
    r.rest->unread = [&, delay, counts](const base::Context&) {
      // Moving the clock inside the read ends the side scope before the answer is handed over.
      // ReadBeside then finds the scope done and does not store it.
      if (delay) r.clk->Advance(*delay);
      return counts;
    };
    r.rest->mutes = [muted](const base::Context&) { return muted; };
    auto l = r.eng->List(base::Context());
    // ASSERT_TRUE returns void and cannot be used in a lambda that returns a tuple.
    EXPECT_TRUE(l);
    return std::make_tuple(Find(*l, "5")->unread, Find(*l, "5")->muted, Find(*l, "6")->muted);
  };
  using Want = std::tuple<int64_t, bool, bool>;
  EXPECT_EQ(answer(std::nullopt, RoomsREST::Counts{{"5", 3}}, RoomsREST::Ids{"5"}), Want(3, true, false));
  // Just inside the limit still counts.
  EXPECT_EQ(answer(1499ms, RoomsREST::Counts{{"5", 4}}, RoomsREST::Ids{"5", "6"}), Want(4, true, true));
  // An answer after 1.5 s is dropped, as is a failed mute read.
  EXPECT_EQ(answer(1500ms, RoomsREST::Counts{{"5", 7}}, base::Fail(dm::kErrUnreachable)),
            Want(4, true, true));
  // The failed count read leaves 4 in place, while the new mute list replaces the old one whole,
  // which unmutes room 5.
  EXPECT_EQ(answer(std::nullopt, base::Fail(dm::kErrUnreachable), RoomsREST::Ids{"6"}), Want(4, false, true));
  // A successful empty answer clears both.
  EXPECT_EQ(answer(std::nullopt, RoomsREST::Counts{}, RoomsREST::Ids{}), Want(0, false, false));
}

// List notes `wipes_` before it posts the side reads and compares it again before storing their
// answers, so a reset in between must keep both out.
TEST(RoomList, ASignOutDuringTheSideReadsKeepsTheirAnswersOut) {
  RoomsRig r;
  r.Rooms({RoomsRig::MakeRoom("5", 2000), RoomsRig::MakeRoom("6", 1000)});
  r.rest->unread = [](const base::Context&) { return RoomsREST::Counts{{"5", 3}}; };
  r.rest->mutes = [](const base::Context&) { return RoomsREST::Ids{"5"}; };
  // Leaves a count and a mute behind, so the zeros below also show that the reset cleared the old
  // values.
  ASSERT_TRUE(r.eng->List(base::Context()));

  r.rest->unread = [&](const base::Context&) {
    r.eng->Reset();
    return RoomsREST::Counts{{"5", 9}, {"6", 2}};
  };
  // This may be answered before or after the reset. Either way it is dropped, since List waits for
  // both reads before it compares `wipes_`.
  r.rest->mutes = [](const base::Context&) { return RoomsREST::Ids{"6"}; };
  auto l = r.eng->List(base::Context());
  ASSERT_TRUE(l);
  for (const auto& t : l->channels) {
    EXPECT_EQ(t.unread, 0) << t.thread_id;
    EXPECT_FALSE(t.muted) << t.thread_id;
  }
}

// Covers the three outcomes of a cold read: room 10 opens, room 11 has no rows, and room 12 has a
// row that stays unreadable. Each has its own rule for when it is read again.
TEST(RoomList, ColdReadsFillRoomsHeldNothingOfOncePerChange) {
  RoomsRig r;
  ASSERT_TRUE(r.Hold("10", 1));
  auto x = RoomsRig::MakeRoom("10", 3000);
  auto y = RoomsRig::MakeRoom("11", 2000);
  auto z = RoomsRig::MakeRoom("12", 1000);
  r.Rooms({x, y, z});
  const std::string poll = *dm::EncodePollBody("Lunch?", {"yes", "no"}, false);
  r.Page("10", {RoomsRig::Row("101", 1, "hello"), RoomsRig::Row("102", 1, poll, "7", "poll")});
  r.Page("12", {RoomsRig::Row("121", 2, "not yet")});  // epoch 2 is nowhere
  auto l = r.eng->List(base::Context());
  ASSERT_TRUE(l);
  for (const auto& a : r.Asked()) {
    EXPECT_EQ(a.mode, "recent");
    EXPECT_EQ(a.cursor, "");
    EXPECT_EQ(a.limit, 5);
  }
  EXPECT_EQ(r.rest->Calls("history"), 3);
  // The row was fetched during this same call: List waits for its cold reads before it builds the
  // threads.
  EXPECT_EQ(Find(*l, "10")->preview, "📊 Lunch?");
  // No poll tallies and no key asks from a cold read.
  EXPECT_TRUE(r.rest->polled.empty());
  EXPECT_EQ(r.rest->Calls("request_key"), 0);
  // The unreadable row is held all the same, so room 12 is next judged by the time since its last
  // read and not by `last_ms` as an empty room is.
  EXPECT_EQ(r.eng->ThreadIDs("12"), (std::vector<std::string>{"121"}));

  // Room 10 opened, room 11 was empty and has not changed, room 12 was read just now.
  ASSERT_TRUE(r.eng->List(base::Context()));
  EXPECT_EQ(r.rest->Calls("history"), 3);

  // A new message in room 11, and the wait for room 12's unreadable newest message over.
  y.last_ms = 2500;
  // The list passed in earlier holds copies, so the changed room has to be handed over again.
  r.Rooms({x, y, z});
  // Exactly the wait is enough, because the skip applies only while the time passed is less than
  // `refetch_min`.
  r.clk->Advance(r.eng->timing().refetch_min);
  ASSERT_TRUE(r.eng->List(base::Context()));
  EXPECT_EQ(r.rest->Calls("history:10"), 1);
  EXPECT_EQ(r.rest->Calls("history:11"), 2);
  EXPECT_EQ(r.rest->Calls("history:12"), 2);
}

// Held rooms use up the budget of 26 first: with 24 held, two of the three unheld rooms are read,
// and with 26, none. With 30 the rest is -4, which must count as nothing left.
TEST(RoomList, ColdReadBudgetIsTwentySixRoomsHeldOrRead) {
  struct Case {
    int held, unheld_read;
  };
  for (const Case c : {Case{24, 2}, Case{25, 1}, Case{26, 0}, Case{30, 0}}) {
    RoomsRig r;
    std::vector<Room> rooms;
    for (int i = 0; i < c.held; ++i) {
      std::string id = std::to_string(100 + i);
      r.eng->PutIn(false, Held(id, "1" + id, 1));
      // Held rooms are newer than the unheld ones, so those come last in the list and are picked
      // in the order 900, 901, 902.
      rooms.push_back(RoomsRig::MakeRoom(id, 5000 + i));
    }
    // One held room whose newest message did not open is read whatever the budget.
    auto unopened = Held("100", "2100", 2);
    // As the newest message of room 100 this sends the room down the branch that does not touch
    // the budget.
    unopened.decrypt = "failed";
    unopened.text.reset();
    r.eng->PutIn(false, unopened);
    for (int i = 0; i < 3; ++i) rooms.push_back(RoomsRig::MakeRoom(std::to_string(900 + i), 100 - i));
    r.Rooms(rooms);
    ASSERT_TRUE(r.eng->List(base::Context()));
    EXPECT_EQ(r.rest->Calls("history:100"), 1) << c.held;
    int unheld = 0;
    for (int i = 0; i < 3; ++i) unheld += r.rest->Calls("history:" + std::to_string(900 + i));
    EXPECT_EQ(unheld, c.unheld_read) << c.held;
    // The extra one is room 100; a higher total would mean that a room with a readable newest
    // message was read too.
    EXPECT_EQ(r.rest->Calls("history"), 1 + c.unheld_read) << c.held;
  }
}

TEST(RoomList, ColdReadsEndAfterTwoAndAHalfSeconds) {
  RoomsRig r;
  std::vector<Room> rooms;
  // Falling times make rooms 10 to 13 the first four started, leaving 14 and 15 waiting for a free
  // place.
  for (int i = 0; i < 6; ++i) rooms.push_back(RoomsRig::MakeRoom(std::to_string(10 + i), 1000 - i));
  r.Rooms(rooms);
  // The first four reads are slow: they all wait until the fourth has moved time past the limit.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  r.rest->on_history = [&](const std::string&) {
    std::unique_lock l(mu);
    // The first three are held here until the fourth arrives, so no place comes free before the
    // limit has passed. The reading loop then finds its scope ended and starts no fifth read.
    if (++arrived == 4) {
      r.clk->Advance(2500ms);
      cv.notify_all();
    }
    // The 10 s are real time, so the test fails instead of hanging if four reads do not run at
    // once.
    cv.wait_for(l, 10s, [&] { return arrived >= 4; });
  };
  ASSERT_TRUE(r.eng->List(base::Context()));
  EXPECT_EQ(r.rest->Calls("history"), 4);
  EXPECT_EQ(r.rest->Calls("history:14"), 0);
  EXPECT_EQ(r.rest->Calls("history:15"), 0);

  // Reads that ended past the limit left no record: the empty rooms are read again.
  r.rest->on_history = nullptr;
  ASSERT_TRUE(r.eng->List(base::Context()));
  // Four from the first list and all six from the second, where the clock stands still and nothing
  // times out.
  EXPECT_EQ(r.rest->Calls("history"), 10);
}

TEST(RoomList, TwentyThousandRoomsAreCutToFitTheLine) {
  RoomsRig r;
  std::vector<Room> rooms;
  // Times rise with the index, so the last room made, 1019999, must head the list.
  for (int i = 0; i < 20000; ++i) {
    auto room = RoomsRig::MakeRoom(std::to_string(1000000 + i), 1700000000000LL + i);
    room.name = "a room with a name of fair length " + std::to_string(i);
    rooms.push_back(std::move(room));
  }
  r.Rooms(rooms);
  auto l = r.eng->List(base::Context());
  ASSERT_TRUE(l);
  ASSERT_LT(l->channels.size(), 20000u);
  // A loose lower bound, so that a cut far below what the line can hold also fails.
  ASSERT_GT(l->channels.size(), 1000u);
  EXPECT_LE(nodeapi::Encode(*l).size(), 1u << 20);
  EXPECT_EQ(l->channels.front().thread_id, "1019999");
  // 26 cold reads at most, however many rooms there are.
  EXPECT_EQ(r.rest->Calls("history"), 26);
  auto warns = r.Warnings();
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns[0].msg.find("room list was cut"), std::string::npos);
  // The warning must name the number of rooms kept, which is the size of the reply.
  EXPECT_NE(warns[0].msg.find(std::to_string(l->channels.size())), std::string::npos);
}

TEST(RoomList, Refusals) {
  RoomsRig r;
  r.rest->rooms_error = dm::kErrUnreachable;
  auto down = r.eng->List(base::Context());
  ASSERT_FALSE(down);
  EXPECT_EQ(ReasonOf(down.error()), "offline");
  r.holder->Lock();
  auto locked = r.eng->List(base::Context());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "key_locked: the key is locked");
  // Still the one call from the first list: the key is checked before anything is asked of the
  // server.
  EXPECT_EQ(r.rest->Calls("channels"), 1);
}

// Each case starts with an engine that has listed nothing, so ThreadSet has to load the rooms
// itself before it can tell whether the id is known. Room 77 is refused at that point, without a
// mute call.
TEST(RoomSettings, MuteSwitch) {
  struct Case {
    std::string name, room;
    std::optional<base::Error> mute_error;
    std::string want;  // error text start, empty for success
    int mute_calls;
  };
  const Case cases[] = {
      {"listed", "5", std::nullopt, "", 1},
      {"not listed", "77", std::nullopt, "not_found: that room is not one of yours", 0},
      {"refused by the server", "5", dm::kErrRefused, "not_found: that room is not one of yours", 1},
      {"server down", "5", dm::kErrUnreachable, "offline", 1},
      {"no id", "", std::nullopt, "invalid params: thread_id is required", 0},
  };
  for (const auto& c : cases) {
    RoomsRig r;
    r.Rooms({RoomsRig::MakeRoom("5", 1000, {{"7", "Seven", "", ""}})});
    r.rest->mute_error = c.mute_error;
    auto s = r.eng->ThreadSet(base::Context(), {c.room, true});
    EXPECT_EQ(r.rest->mute_calls.size(), static_cast<size_t>(c.mute_calls)) << c.name;
    // The mute read fails from here on, so the list shows what the switch left.
    r.rest->mutes = [](const base::Context&) {
      return base::Result<RoomsREST::Ids>(base::Fail(dm::kErrUnreachable));
    };
    auto l = r.eng->List(base::Context());
    ASSERT_TRUE(l);
    if (c.want.empty()) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_EQ(s->thread.thread_id, "5");
      EXPECT_TRUE(s->thread.muted);
      EXPECT_EQ(s->thread.channel->members, 1);
      EXPECT_EQ(r.rest->mute_calls[0], std::make_pair(std::string("5"), true));
      EXPECT_TRUE(l->channels.at(0).muted);
    } else {
      ASSERT_FALSE(s) << c.name;
      // Compares just the start of the text, so "offline" matches whatever detail follows it.
      EXPECT_EQ(s.error().Text().substr(0, c.want.size()), c.want) << c.name;
      // `muted_` changes after the server has accepted the switch, so a refused or failed one
      // leaves the room unmuted.
      EXPECT_FALSE(l->channels.at(0).muted) << c.name;
    }
  }
}

TEST(RoomMembers, HumansOnceInServerOrderWithNames) {
  RoomsRig r;
  ASSERT_TRUE(r.Hold("5", 3));
  // Member 10 comes without a name below and takes this remembered one; member 9 has none anywhere
  // and becomes "Atom 9".
  r.eng->RememberMembers({{"10", "Ten", "", ""}});
  // Four entries must go: the second 7, the id 1, the role "AI" and the empty id. The first entry
  // for 7 wins, along with its picture.
  r.rest->members["5"] = {{"9", "", "", ""},          {"7", "Seven", "p7", ""}, {"7", "Seven again", "", ""},
                          {"1", "Companion", "", ""}, {"50", "Bot", "", "AI"},  {"42", "Me", "", ""},
                          {"", "nobody", "", ""},     {"10", "", "", ""}};
  auto m = r.eng->Members(base::Context(), {"5"});
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->epoch, 3);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& p : m->members) got.emplace_back(p.atom_id, p.name);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"9", "Atom 9"}, {"7", "Seven"}, {"42", "Me"}, {"10", "Ten"}}));
  EXPECT_EQ(m->members[1].avatar_v, RoomsRig::V("p7"));
  EXPECT_FALSE(m->members[0].avatar_v);
  auto ok = nodeapi::Check(*m);
  EXPECT_TRUE(ok) << (ok ? "" : ok.error().Text());

  r.rest->members_error = dm::kErrRefused;
  auto refused = r.eng->Members(base::Context(), {"5"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "not_found: that room is not one of yours");
  // The empty id is refused before the server is asked, so the error still scripted above does not
  // show.
  auto empty = r.eng->Members(base::Context(), {""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "invalid params: channel_id is required");
}

}  // namespace
}  // namespace quiv::channels
