// What the Node's tests share: a settings store in a folder of the test's own, a manual clock, a log
// ring, and the Node's options over them.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/clock/manual.h"
#include "internal/core/node.h"

namespace quiv::core {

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
