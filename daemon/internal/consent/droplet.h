// The Companion's tool calls over the relay, turned into tap reads or draft offers, and the two frames
// the laptop sends the Companion: a call's answer and one status row. Nothing here keeps state; every
// failure becomes an answer word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/consent/consent.h"
#include "internal/consent/tap.h"

namespace quiv::consent {

// A call's outcome: a result object, or an answer word.
struct DropletOut {
  nlohmann::json result;  // an object on success
  std::string word;       // empty on success
  static DropletOut Word(std::string w) { return DropletOut{nlohmann::json(), std::move(w)}; }
};

// What an action tool offers: one draft for the person to release on the phone.
struct DraftOffer {
  std::string kind;  // "text", "proposal", "interrupt", "stop", "start"
  std::string sid;
  std::string text;
  std::string source_sha256;
  std::string turn_origin;
  std::string grant_id;
  std::string name;
};
struct Offered {
  std::string draft_id;
  std::vector<std::string> labels;
};

// The draft desk of the consent, as the action tools reach it.
class DraftDesk {
 public:
  virtual ~DraftDesk() = default;
  virtual tl::expected<Offered, ConsentError> Offer(const DraftOffer& d) = 0;
  virtual Refusal Reshow(const std::string& sid, const std::string& draft_id,
                         const std::string& text_sha256) = 0;
  // The one repository grant a start names: (grant id, cleaned folder).
  virtual std::optional<std::pair<std::string, std::string>> StartGrantFor(const std::string& repo) = 0;
};

bool ReadTool(std::string_view tool);
bool ActionTool(std::string_view tool);
// The tool's name for the log: one of the eleven, else "other".
std::string ToolLogName(std::string_view tool);
bool GoodCallID(std::string_view id);

DropletOut DropletCall(Tap& tap, const std::string& tool, std::string_view args);
bool DropletStillGranted(Tap& tap, const std::string& tool, std::string_view args);
// desk null: no draft can be offered, and an action that passes its checks is "unavailable".
DropletOut DropletDraftCall(DraftDesk* desk, Tap& tap, const std::string& tool, std::string_view args,
                            const std::string& turn_origin);
std::string DropletWord(const TapError& e);
std::string DropletWord(const ConsentError& e);
// The wb.event frame of a row, or nothing for a state that is not sent.
std::optional<std::string> DropletEventFrame(const L0Event& ev, const std::string& digest);
std::string DropletAnswer(const std::string& call_id, const std::string& args_sha256,
                          const nlohmann::json& result, const std::string& word);
std::string ShellWord(std::string_view w);

}  // namespace quiv::consent
