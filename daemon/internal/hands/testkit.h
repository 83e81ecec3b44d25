// What the hands' tests and benchmarks share: a link that is always up, a surface that hands each
// shown card to the test, small file helpers and the configuration of an engine for one laptop.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/hands/engine.h"

namespace quiv::hands {

struct SecureLink : Link {
  bool Secure() override { return true; }
};

struct WaitingSurface : Surface {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Card> shown;
  void Show(const Card& c) override {
    std::lock_guard<std::mutex> l(mu);
    shown.push_back(c);
    cv.notify_all();
  }
  void Drop(const std::string&, const std::string&) override {}
  Card Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !shown.empty(); });
    Card c = shown.back();
    shown.clear();
    return c;
  }
  // Waits for the card of this id, keeping every card shown.
  Card WaitFor(const std::string& id) {
    std::unique_lock<std::mutex> l(mu);
    Card found;
    cv.wait(l, [&] {
      for (const auto& c : shown) {
        if (c.id == id) {
          found = c;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

// Writes data to p, making its folders.
inline void PutFile(const std::string& p, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline std::string GetFile(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// An engine of the device "laptop" for the user at home, its files in home's config folder, its link up.
inline Config LaptopConfig(const std::string& home, std::shared_ptr<clock::Clock> clk) {
  Config cfg;
  cfg.dir = home + "/.config/quivlets";
  cfg.home = home;
  cfg.device_id = "laptop";
  cfg.clock = std::move(clk);
  cfg.link = std::make_shared<SecureLink>();
  return cfg;
}

}  // namespace quiv::hands
