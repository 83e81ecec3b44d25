// The record of one live call, shared by the engine's files; every mutable field is guarded by the
// engine's lock.
#pragma once

#include <cctype>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "internal/calls/engine.h"
#include "internal/rpc/error.h"

namespace quiv::calls {

struct Engine::Call {
  std::string id, peer, role, media, state;
  Time since{}, rung_at{};
  bool opened = false;
  std::string peer_dev;
  bool shown = false, ack_sent = false, accepted = false, got_answer = false, sent_ans = false;
  std::optional<Time> answer_at;
  std::shared_ptr<clock::Timer> janitor;
  std::map<std::string, std::string> dev_by_non;
  std::deque<std::string> dev_order;
  std::map<std::string, std::string> sealed_out;  // nonce -> kind sealed
  std::deque<std::string> seal_order;
  bool group = false;  // group calls are a later family; never set in this build
};

// A text with its ASCII letters lower-cased (the words and ids of call frames are ASCII).
inline std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Problems the engine answers.
inline tl::unexpected<base::Error> Refuse(std::string_view reason, std::string_view message,
                                          bool retry = false) {
  return rpc::Fail(reason, message, retry);
}

}  // namespace quiv::calls
