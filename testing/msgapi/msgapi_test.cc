#include "testing/msgapi/msgapi.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace quiv::msgapi {
namespace {

using nlohmann::json;

// One POST over a fresh connection; the whole response, head and body.
std::string Post(int port, const std::string& target, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req =
      "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
      "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The data of each event of a streamed answer, in order.
std::vector<json> Events(const std::string& response) {
  std::vector<json> out;
  for (size_t at = response.find("data: "); at != std::string::npos; at = response.find("data: ", at + 1)) {
    size_t end = response.find('\n', at);
    out.push_back(json::parse(response.substr(at + 6, end - at - 6)));
  }
  return out;
}

json Request(json messages, bool bash = true) {
  json tools = json::array({{{"name", "Read"}}});
  if (bash) tools.push_back({{"name", "Bash"}});
  return {{"model", "m"}, {"stream", true}, {"tools", tools}, {"messages", std::move(messages)}};
}

json User(const std::string& text) {
  return {{"role", "user"},
          {"content",
           {{{"type", "text"}, {"text", "<system-reminder>ctx</system-reminder>"}},
            {{"type", "text"}, {"text", text}}}}};
}

// A scripted turn step by step: the tool call with its input streamed in pieces, the text that ends
// the turn, "Done." past the end; a side request's short answer; the tool results logged once each.
TEST(MsgApi, PlaysTheScriptAndLogsWhatCameBack) {
  auto s = Server::Start();
  ASSERT_TRUE(s) << s.error().Text();
  Server& api = **s;
  api.Script("wbmark", {Tool("Bash", {{"command", "ls"}}), Say("All done.")});

  json msgs = json::array({User("wbmark list the files")});
  std::vector<json> ev = Events(Post(api.Port(), "/v1/messages?beta=true", Request(msgs).dump()));
  ASSERT_EQ(ev.size(), 7u);
  std::vector<std::string> types;
  for (const auto& e : ev) types.push_back(e["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"message_start", "content_block_start", "content_block_delta",
                                             "content_block_delta", "content_block_stop", "message_delta",
                                             "message_stop"}));
  EXPECT_EQ(ev[1]["content_block"]["name"], "Bash");
  const std::string id = ev[1]["content_block"]["id"];
  EXPECT_EQ(json::parse(ev[2]["delta"]["partial_json"].get<std::string>() +
                        ev[3]["delta"]["partial_json"].get<std::string>()),
            json({{"command", "ls"}}));
  EXPECT_EQ(ev[5]["delta"]["stop_reason"], "tool_use");

  msgs.push_back(
      {{"role", "assistant"},
       {"content", {{{"type", "tool_use"}, {"id", id}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}}}});
  msgs.push_back(
      {{"role", "user"},
       {"content",
        {{{"type", "tool_result"}, {"tool_use_id", id}, {"content", "a.txt"}, {"is_error", false}}}}});
  ev = Events(Post(api.Port(), "/v1/messages", Request(msgs).dump()));
  ASSERT_EQ(ev.size(), 6u);
  EXPECT_EQ(ev[2]["delta"]["text"], "All done.");
  EXPECT_EQ(ev[4]["delta"]["stop_reason"], "end_turn");
  // The same history again logs its result once.
  Post(api.Port(), "/v1/messages", Request(msgs).dump());
  auto results = api.ResultsOf("Bash");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].id, id);
  EXPECT_EQ(results[0].content, "a.txt");
  EXPECT_FALSE(results[0].is_error);

  // Past the script, a prompt without a marker (or with the marker inside a longer word), a side
  // request: short texts.
  msgs.push_back({{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "All done."}}}}});
  struct Row {
    json req;
    std::string want;
  } rows[] = {
      {Request(msgs), "Done."},
      {Request(json::array({User("nothing scripted")})), "Done."},
      {Request(json::array({User("wbmarker is another word")})), "Done."},
      {Request(json::array({User("wbmark but no tools")}), false), "Scripted work"},
  };
  for (const auto& r : rows) {
    ev = Events(Post(api.Port(), "/v1/messages", r.req.dump()));
    ASSERT_EQ(ev.size(), 6u) << r.req.dump();
    EXPECT_EQ(ev[2]["delta"]["text"], r.want) << r.req.dump();
  }
  EXPECT_EQ(api.MainRequests(), 6);
  EXPECT_TRUE(api.Saw("nothing scripted"));
  EXPECT_FALSE(api.Saw("never sent"));
  EXPECT_NE(Post(api.Port(), "/v1/messages/count_tokens", Request(msgs).dump()).find("input_tokens"),
            std::string::npos);
  EXPECT_NE(Post(api.Port(), "/v1/other", "{}").find(" 404 "), std::string::npos);
  // Bodies of the wrong shape are refused or answered as empty ones; the server goes on.
  EXPECT_NE(Post(api.Port(), "/v1/messages", R"({"tools":[{"name":"Bash"}],"messages":[{"role":5}]})")
                .find(" 400 "),
            std::string::npos);
  EXPECT_NE(
      Post(api.Port(), "/v1/messages", R"({"messages":{"role":"user"},"tools":7})").find("Scripted work"),
      std::string::npos);
  EXPECT_NE(Post(api.Port(), "/v1/messages", "not json").find(" 404 "), std::string::npos);
}

}  // namespace
}  // namespace quiv::msgapi
