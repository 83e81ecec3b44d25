// What the Node's tests share: a settings store in a folder of the test's own, a manual clock, a log
// ring, and the Node's options over them.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/clock/manual.h"
#include "internal/core/node.h"
#include "internal/rpc/error.h"

namespace quiv::core {

// An error as "code message | reason message retryable retry".
inline std::string ShownError(const base::Error& e) {
  rpc::Error r = rpc::AsError(e);
  std::string out = std::to_string(r.code) + " " + r.message;
  if (r.problem) {
    out += " | " + r.problem->reason + " " + r.problem->message + (r.problem->retryable ? " retryable" : "");
    if (r.problem->retry_after_ms) out += " " + std::to_string(*r.problem->retry_after_ms);
  }
  return out;
}

// The local server as the Node sees it: handlers kept, events recorded in order and waited for.
class RecordingWire : public Wire {
 public:
  using json = nlohmann::json;
  void Register(std::string method, rpc::Handler h) override {
    std::lock_guard<std::mutex> l(mu);
    handlers[method] = std::move(h);
  }
  bool Emit(std::string_view event, const rpc::Reply& payload) override {
    std::string text;
    payload.AppendTo(text);
    std::lock_guard<std::mutex> l(mu);
    events.push_back({std::string(event), json::parse(text)});
    cv.notify_all();
    return true;
  }
  bool EmitTo(std::uint64_t, std::string_view event, const rpc::Reply& payload) override {
    return Emit(event, payload);
  }
  // The events of that name, whole and in order.
  std::vector<std::pair<std::string, json>> Events(const std::string& name) {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::pair<std::string, json>> out;
    for (auto& e : events)
      if (e.first == name) out.push_back(e);
    return out;
  }
  // The data of the events of that name, in order.
  std::vector<json> Of(const std::string& name) {
    std::vector<json> out;
    for (auto& e : Events(name)) out.push_back(std::move(e.second));
    return out;
  }
  // The data of the nth event of that name, once it has come (a test failure after 30 s).
  json WaitFor(const std::string& name, size_t nth = 1) {
    std::unique_lock<std::mutex> l(mu);
    json found;
    bool got = cv.wait_for(l, std::chrono::seconds(30), [&] {
      size_t n = 0;
      for (auto& e : events)
        if (e.first == name && ++n == nth) {
          found = e.second;
          return true;
        }
      return false;
    });
    if (!got) ADD_FAILURE() << "no event " << name << " #" << nth;
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu);
    events.clear();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, rpc::Handler> handlers;
  std::vector<std::pair<std::string, json>> events;
};

class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("core-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    clk_ = std::make_shared<clock::ManualClock>();
    auto st = store::Store::Open(dir_.string(), [c = clk_] { return c->Now(); });
    ASSERT_TRUE(st) << st.error().Text();
    store_ = std::shared_ptr<store::Store>(std::move(*st));
    log_ = std::make_shared<logring::RingLogger>(clk_, logring::Writer());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The options of a Node over this fixture's clock, store and log.
  Options BaseOptions() const {
    Options o;
    o.clock = clk_;
    o.store = store_;
    o.log = log_;
    o.socket_path = "/tmp/x/node.sock";
    return o;
  }
  bool Logged(const std::string& text) const {
    for (const auto& l : log_->Tail(500, ""))
      if (l.msg.find(text) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::shared_ptr<clock::ManualClock> clk_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<logring::RingLogger> log_;
};

}  // namespace quiv::core
