// The records that pass between the Node, the hands engine and the hands: the call as it arrives, what
// a hand is told when it declares, its declaration, the engine's answer, and the two error records
// through which hands and the engine's parts give reasons.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/timefmt.h"

namespace quiv::hands {

struct Hints {
  std::optional<bool> requires_approval;
  std::string cls;
  bool read_only = false;
};

struct Call {
  std::string id;
  std::string tool;
  std::string args;  // raw JSON bytes, passed to the hand untouched
  std::string turn_id;
  std::string turn_origin;
  std::string origin_device;
  std::string target_device;
  bool server_tainted = false;
  Hints hints;
  std::string prose;
};

struct Env {
  bool tainted = false;
  std::string write_dir;
  base::Time now;
};

struct PathUse {
  std::string raw;
  bool write = false;
  bool is_new = false;
  bool source = false;
};

struct Target {
  std::string bundle_id;
  std::string app;
  std::string window;
  std::string url;
};

struct Identity {
  std::string sha256;
  std::string signing_id;
  std::string team_id;
  std::string name;
};

struct DiffLine {
  std::string op;
  std::string text;
};

struct CardItem {
  std::string copy_key;
  std::map<std::string, std::string> args;
  bool operator==(const CardItem&) const = default;
};

struct Prepared {
  std::string kind;
  std::vector<PathUse> paths;
  std::vector<Target> targets;
  std::vector<Identity> identities;
  int64_t bytes = 0;
  int64_t count = 0;
  std::string text;
  std::string fingerprint;
  std::vector<std::string> notes;
  std::vector<CardItem> note_items;
  bool search_index = false;
  int64_t trashes = 0;
  int64_t moves = 0;
  std::vector<DiffLine> diff;

  // Appends one note from the note table: the key, then names and values in pairs (a last name
  // without a value is ignored). An unknown key becomes a plain note whose text is the key.
  void AddNote(std::string_view key, std::initializer_list<std::string_view> pairs = {});
};

// The JSON form of a declaration: keys in field order, every key but "kind" left out when empty.
// Written by hand so the bytes (and with them the card digest) never depend on a library's order.
std::string EncodePrepared(const Prepared& p);

struct Result {
  std::string call_id;
  std::string status;
  std::string reason;
  nlohmann::json data;  // null when the hand gave none
  bool silent = false;
  std::string card_id;
  std::string approval;
};

// A refusal with a machine reason and a sentence for people; its text is "reason: msg".
struct Refusal {
  std::string reason;
  std::string msg;
};

// A hand's failure with the status the engine reports; its text is "status: reason".
struct HandFailure {
  std::string status;
  std::string reason;
};

base::Error Refuse(std::string reason, std::string msg);
base::Error Fail(std::string status, std::string reason);

// The records an error carries, through any wrapping; null when it carries none.
const Refusal* AsRefusal(const base::Error& e);
const HandFailure* AsHandFailure(const base::Error& e);
// The reason a Refusal or, failing that, a HandFailure carries; empty when neither.
std::string ReasonOf(const base::Error& e);

}  // namespace quiv::hands
