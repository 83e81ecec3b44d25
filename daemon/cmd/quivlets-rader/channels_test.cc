// Black-box cases of the real daemon: room sends and the spaces gate.

#include "blackbox_rig.h"

// Rooms end to end: the test build against the testcloud program over verified TLS, the account key
// handed over by the cloud's phone, a scripted room of three key epochs in which a member left this
// account a wrap of the second. channels.send seals once with the highest key held (the second, not
// the room's newest, which never reached the laptop), the members open it with that key, and no
// Companion copy goes; the Spaces room opens while the key is unlocked and answers key_locked while
// it is locked.
TEST_F(DaemonTest, RoomSendAndTheSpacesGateThroughTheTestCloud) {
  using namespace dm_e2e;
  CloudProgram cloud(root_);
  ASSERT_TRUE(cloud.ok()) << cloud.addr.dump();
  ASSERT_FALSE(SignedInAccount(cloud, root_).empty());
  const std::string atom = key_e2e::F("atom");
  json made = cloud.Post("/rooms/room",
                         {{"id", "77"},
                          {"name", "Makers"},
                          {"owner", "8"},
                          {"user", atom},
                          {"members", {{{"atom", "8"}, {"name", "Bea"}}, {{"atom", "9"}, {"name", "Cy"}}}},
                          {"epochs", 3}});
  ASSERT_TRUE(made.value("ok", false)) << made.dump();
  json wrapped = cloud.Post("/rooms/wrap", {{"room", "77"}, {"member", "8"}, {"user", atom}, {"epoch", 2}});
  ASSERT_TRUE(wrapped.value("ok", false)) << wrapped.dump();

  Daemon d(root_);
  d.Start(kTestBuild, CloudArgs(cloud, root_));
  json ready = d.Ready();
  ASSERT_TRUE(ready.is_object()) << d.Stderr();
  auto c = Connect(d, ready, "face");
  json features = c->Call("node.info")["result"]["features"];
  EXPECT_THAT(features.get<std::vector<std::string>>(), ::testing::IsSupersetOf({"dm", "channels"}));
  UnlockAndLink(*c, cloud, d);
  if (HasFatalFailure()) return;

  json spaces = c->Call("room.open", {{"room", "spaces"}});
  ASSERT_TRUE(spaces.contains("result")) << spaces.dump();
  EXPECT_EQ(spaces["result"]["room"], "spaces");

  json sent =
      c->Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-room-1"}, {"text", "hello makers"}});
  ASSERT_TRUE(sent.contains("result")) << sent.dump() << d.Stderr();
  EXPECT_EQ(sent["result"]["state"], "sent");
  EXPECT_EQ(sent["result"]["client_id"], "c-room-1");
  json members = cloud.Post("/rooms/sent", {{"room", "77"}});
  ASSERT_TRUE(members["messages"].is_array()) << members.dump();
  ASSERT_EQ(members["messages"].size(), 1u) << members.dump();
  const json& m = members["messages"][0];
  EXPECT_EQ(m["temp_id"], "c-room-1");
  EXPECT_EQ(m["epoch"], 2);
  EXPECT_EQ(m["opened"], true);
  EXPECT_EQ(m["text"], "hello makers");
  EXPECT_EQ(m["companion_copy"], false);
  EXPECT_TRUE(SentPulses(cloud).empty()) << "a room message is not a direct one";

  // Locked: the Spaces room and the room's sends are refused; unlocked again, the room opens.
  ASSERT_EQ(c->Call("key.lock")["result"]["key"]["state"], "locked");
  json refused = c->Call("room.open", {{"room", "spaces"}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_EQ(refused["error"]["data"]["reason"], "key_locked") << refused.dump();
  json locked_send =
      c->Call("channels.send", {{"channel_id", "77"}, {"client_id", "c-room-2"}, {"text", "while locked"}});
  ASSERT_TRUE(locked_send.contains("error")) << locked_send.dump();
  EXPECT_EQ(locked_send["error"]["data"]["reason"], "key_locked") << locked_send.dump();
  EXPECT_EQ(c->Call("key.unlock", {{"method", "device"}})["result"]["key"]["state"], "unlocked");
  EXPECT_TRUE(c->Call("room.open", {{"room", "spaces"}}).contains("result"));
  EXPECT_EQ(cloud.Post("/rooms/sent", {{"room", "77"}})["messages"].size(), 1u)
      << "nothing sent while locked";

  c.reset();
  d.Signal(SIGTERM);
  EXPECT_EQ(d.Wait(), 0);
}
