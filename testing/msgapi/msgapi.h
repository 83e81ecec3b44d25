// A stand-in of the model's Messages API for tests that run the real coding agent: loopback HTTP,
// `POST /v1/messages` answered as a stream of server-sent events. What the model "says" is scripted
// by marker words: a turn whose user prompt holds a marker plays that marker's steps, one step per
// request of the turn (a tool call, or text that ends the turn). Requests that offer no Bash tool are
// the agent's side requests (a title, a summary) and get a short text. Every tool result the agent
// sends back is logged, and every request body kept, so that a test sees what reached the model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace quiv::msgapi {

// One answer of the model: a call of `tool` with `input`, or (tool empty) `text` ending the turn.
struct Step {
  std::string tool;
  nlohmann::json input;
  std::string text;
};
Step Tool(std::string name, nlohmann::json input);
Step Say(std::string text);

// A tool result as the agent sent it back: the call's id and tool, its content flattened to text.
struct ToolResult {
  std::string id, tool, content;
  bool is_error = false;
};

class Server {
 public:
  // On loopback at a free port.
  static base::Result<std::unique_ptr<Server>> Start();
  ~Server();
  int Port() const;
  // The base address the agent's ANTHROPIC_BASE_URL names.
  std::string Url() const;
  // A turn whose prompt holds the word `marker` plays `steps`; past the last step it says "Done.".
  void Script(const std::string& marker, std::vector<Step> steps);
  // The tool results seen so far, each once, in the order they first came.
  std::vector<ToolResult> Results() const;
  // The tool results of one tool.
  std::vector<ToolResult> ResultsOf(const std::string& tool) const;
  // Whether any request body held `needle`.
  bool Saw(const std::string& needle) const;
  // How many requests of the main loop (those that offered Bash) came.
  int MainRequests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quiv::msgapi
