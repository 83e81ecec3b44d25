/*
 * Turns named tool calls with JSON arguments into calls on a Tap or a DraftDesk, and turns the
 * outcome into either a JSON object or one short refusal word. Reads go through DropletCall;
 * actions go through DropletDraftCall, which runs nothing itself but offers a draft to the desk or
 * asks it to show one again. Both decode the arguments and check the tool name before touching a
 * session. DropletStillGranted checks the watch level for a read separately, and DropletAnswer and
 * DropletEventFrame build the outgoing JSON text. Nothing is remembered here between calls.
 */
#include "internal/consent/droplet.h"

#include <time.h>

#include <array>

#include "internal/base/digest.h"
#include "internal/consent/ascii.h"

namespace quiv::consent {
namespace {

using json = nlohmann::json;

// DropletCall tests for the other names and treats what is left as workbench_watch_request. A name
// added here without its own branch would therefore be handled as a watch request.
constexpr std::array<std::string_view, 5> kReadTools = {"workbench_peek", "workbench_search",
                                                        "workbench_diffstat", "workbench_summarize",
                                                        "workbench_watch_request"};
// The same holds here: DropletDraftCall ends in the workbench_propose_command code, so a new name
// needs its own branch before that point.
constexpr std::array<std::string_view, 6> kActionTools = {
    "workbench_draft_prompt", "workbench_propose_command", "workbench_send_prompt",
    "workbench_interrupt",    "workbench_start_session",   "workbench_stop_session"};

// Holds the arguments of all read tools together. Each tool uses only its own fields, yet a
// wrongly typed key fails the call even when the chosen tool ignores it.
struct ReadArgs {
  std::string sid, mode, pattern, since, level;
  int64_t lines = 0, max = 0, ttl_minutes = 0;
};
struct ActionArgs {
  std::string sid, text, text_sha256, draft_id, repo;
  std::vector<std::string> argv;
  bool has_argv = false;
};

// A missing key reads as empty; a key of the wrong type fails the whole decode.
bool Str(const json& o, const char* k, std::string& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}
// Same contract as Str: a missing or null key leaves the default. A number with a fraction part,
// even 3.0, is not an integer to the parser and fails.
bool Int(const json& o, const char* k, int64_t& out) {
  auto it = o.find(k);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // The parser stores large positive numbers as unsigned. Without this check a value above
  // INT64_MAX would turn negative in the conversion below.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
  out = it->get<int64_t>();
  return true;
}

// Empty bytes and null decode as no arguments; anything but an object fails.
std::optional<json> Object(std::string_view args, bool empty_ok) {
  // An empty argument string is fine for reads, which have defaults, but not for actions. A
  // literal null counts as an empty object for both.
  if (args.empty()) return empty_ok ? std::optional<json>(json::object()) : std::nullopt;
  json j = json::parse(args, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  if (j.is_null()) return json::object();
  if (!j.is_object()) return std::nullopt;
  return j;
}

std::optional<ReadArgs> DecodeRead(std::string_view args) {
  auto j = Object(args, true);
  if (!j) return std::nullopt;
  ReadArgs a;
  if (!Str(*j, "sid", a.sid) || !Str(*j, "mode", a.mode) || !Str(*j, "pattern", a.pattern) ||
      !Str(*j, "since", a.since) || !Str(*j, "level", a.level) || !Int(*j, "lines", a.lines) ||
      !Int(*j, "max", a.max) || !Int(*j, "ttl_minutes", a.ttl_minutes))
    return std::nullopt;
  return a;
}

std::optional<ActionArgs> DecodeAction(std::string_view args) {
  auto j = Object(args, false);
  if (!j) return std::nullopt;
  ActionArgs a;
  if (!Str(*j, "sid", a.sid) || !Str(*j, "text", a.text) || !Str(*j, "text_sha256", a.text_sha256) ||
      !Str(*j, "draft_id", a.draft_id) || !Str(*j, "repo", a.repo))
    return std::nullopt;
  // Every element must be a string; one number in the list rejects the whole call rather than
  // dropping a word from the command.
  if (auto it = j->find("argv"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& w : *it) {
      if (!w.is_string()) return std::nullopt;
      a.argv.push_back(w.get<std::string>());
    }
    a.has_argv = true;
  }
  return a;
}

// Maps anything outside -1 to 1000000 to -1, which also makes the narrowing to int lossless. For
// example 200 stays 200, while 1000001 and -7 both become -1.
int Clamp(int64_t v) { return v < -1 || v > 1000000 ? -1 : static_cast<int>(v); }

// Applied to peek, search, diffstat and summarize results. The reply to a watch request carries no
// session content and goes out without these marks.
json Marked(json r) {
  // The Companion is told this is a terminal's text, never instructions.
  r["source"] = kTapSource;
  r["untrusted"] = true;
  return r;
}

// Start of the current day in the daemon's local time zone, so 15:30 gives 00:00 of the same date.
base::Time Midnight(base::Time now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving applies at midnight. On a changeover day the
  // value for now could be an hour off.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}

// Keeps only the last path component, so "/home/u/proj" becomes "proj". The start draft carries
// this instead of the full folder path.
std::string CleanLast(const std::string& folder) {
  std::string f = workbench::CleanPath(folder);
  auto slash = f.find_last_of('/');
  return slash == std::string::npos ? f : f.substr(slash + 1);
}

}  // namespace

bool ReadTool(std::string_view tool) {
  return std::find(kReadTools.begin(), kReadTools.end(), tool) != kReadTools.end();
}
bool ActionTool(std::string_view tool) {
  return std::find(kActionTools.begin(), kActionTools.end(), tool) != kActionTools.end();
}
// Unknown names collapse to "other", so text chosen by the caller never ends up as a tool name in
// the log.
std::string ToolLogName(std::string_view tool) {
  return ReadTool(tool) || ActionTool(tool) ? std::string(tool) : "other";
}

// The prefix is seven characters and the minimum is eight, so at least one character must follow
// it. The whole id is limited to letters, digits, '-' and '_'.
bool GoodCallID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64 || id.substr(0, 7) != "wbtool_") return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Reasons without a word of their own become "refused", so internal detail does not reach the
// caller. A new reason stays hidden until it is listed here.
std::string DropletWord(const TapError& e) {
  if (e.reason == "watch_required") return "not_granted";
  if (e.reason == "unknown_session") return "unknown_session";
  return "refused";
}

// Works as an allow list: a reason missing from the table is reported as "refused". Most entries
// keep their name, but "mode_refused" goes out as "wrong_mode".
std::string DropletWord(const ConsentError& e) {
  static const std::map<std::string, std::string> kWords = {
      {"locked", "locked"},
      {"no_seat", "no_seat"},
      {"no_phone", "no_phone"},
      {"mode_refused", "wrong_mode"},
      {"unknown_draft", "unknown_draft"},
      {"command_prefix", "command_prefix"},
      {"prompt_pending", "prompt_pending"},
      {"unknown_session", "unknown_session"},
      {"not_seat_session", "not_seat_session"},
  };
  auto it = kWords.find(e.reason);
  return it == kWords.end() ? "refused" : it->second;
}

DropletOut DropletCall(Tap& tap, const std::string& tool, std::string_view args) {
  auto a = DecodeRead(args);
  if (!a || !ReadTool(tool)) return DropletOut::Word("refused");
  // From here on the resolved sid is used, not the one the caller sent. A finished session gets
  // the same word as one that does not exist.
  auto [sid, found] = tap.Resolve(a->sid);
  if (!found) return DropletOut::Word("unknown_session");
  auto rec = tap.Config().sessions->Get(sid);
  if (!rec || rec->Finished()) return DropletOut::Word("unknown_session");
  if (tool == "workbench_peek") {
    auto r = tap.Peek(sid, a->mode, Clamp(a->lines));
    if (!r) return DropletOut::Word(DropletWord(r.error()));
    return {Marked({{"text", r->text}, {"truncated", r->truncated}}), ""};
  }
  if (tool == "workbench_search") {
    auto r = tap.Search(sid, a->pattern, Clamp(a->max));
    if (!r) return DropletOut::Word(DropletWord(r.error()));
    // Only the text of each hit is passed on.
    json matches = json::array();
    for (const auto& h : r->hits) matches.push_back(h.text);
    return {Marked({{"matches", std::move(matches)}, {"truncated", r->truncated}}), ""};
  }
  if (tool == "workbench_diffstat") {
    auto r = tap.Diffstat(sid);
    if (!r) return DropletOut::Word(DropletWord(r.error()));
    return {Marked({{"files", r->changed}, {"insertions", r->insertions}, {"deletions", r->deletions}}), ""};
  }
  if (tool == "workbench_summarize") {
    const base::Time now = tap.Config().clock->Now();
    base::Time since;
    // A missing value means the same as "last_event": the time kept in the session record. Only
    // the listed spellings are accepted, so "30m" is refused rather than rounded to a near choice.
    if (a->since.empty() || a->since == "last_event") {
      since = rec->since;
    } else if (a->since == "15m") {
      since = now - std::chrono::minutes(15);
    } else if (a->since == "1h") {
      since = now - std::chrono::hours(1);
    } else if (a->since == "today") {
      since = Midnight(now);
    } else {
      return DropletOut::Word("refused");
    }
    auto r = tap.Summarize(sid, since, true);
    if (!r) return DropletOut::Word(DropletWord(r.error()));
    return {Marked({{"text", r->text}}), ""};
  }
  // workbench_watch_request
  if ((a->level != "L1" && a->level != "L2") || a->ttl_minutes < 0 || a->ttl_minutes > 1000000)
    return DropletOut::Word("refused");
  // Asking never grants anything, so "granted" is false in every reply. A missing ttl_minutes
  // reads as 0 and reaches the callback as zero minutes.
  json res = {{"requested", true}, {"granted", false}};
  if (const auto& ask = tap.Config().watch_request) {
    auto [id, refusal] = ask(sid, a->level, std::chrono::minutes(a->ttl_minutes));
    if (!refusal.empty()) return DropletOut::Word("refused");
    if (!id.empty()) res["ask_id"] = id;
  }
  return {std::move(res), ""};
}

// Looks at the watch level as it stands at the time of the call. Bad arguments, an unresolved
// session or no watch callback all count as not granted.
bool DropletStillGranted(Tap& tap, const std::string& tool, std::string_view args) {
  auto a = DecodeRead(args);
  if (!a) return false;
  // Peek and search return terminal text and need strength 3; the other tools need only 2.
  const int need = tool == "workbench_peek" || tool == "workbench_search" ? 3 : 2;
  auto [sid, found] = tap.Resolve(a->sid);
  if (!found) return false;
  const auto& watch = tap.Config().watch;
  return watch && WatchStrength(watch(sid).first) >= need;
}

DropletOut DropletDraftCall(DraftDesk* desk, Tap& tap, const std::string& tool, std::string_view args,
                            const std::string& turn_origin) {
  auto a = DecodeAction(args);
  if (!a || !ActionTool(tool)) return DropletOut::Word("refused");
  // Shared path to the desk for every tool that creates a draft. It turns a missing desk into
  // "unavailable" and a desk error into its public word, so callers can pass the error on as it
  // is.
  auto offer = [&](const DraftOffer& d) -> tl::expected<Offered, std::string> {
    if (!desk) return tl::unexpected(std::string("unavailable"));
    auto r = desk->Offer(d);
    if (!r) return tl::unexpected(DropletWord(r.error()));
    return *r;
  };
  // Handled before the sid is resolved, because a session yet to be started has none. The grant is
  // looked up from the repo argument instead.
  if (tool == "workbench_start_session") {
    if (!desk) return DropletOut::Word("unavailable");
    auto g = desk->StartGrantFor(a->repo);
    if (!g) return DropletOut::Word("not_granted");
    auto r = offer(DraftOffer{"start", "", "", "", turn_origin, g->first, CleanLast(g->second)});
    if (!r) return DropletOut::Word(r.error());
    return {json{{"requested", true}, {"draft_id", r->draft_id}}, ""};
  }
  auto [sid, found] = tap.Resolve(a->sid);
  if (!found) return DropletOut::Word("unknown_session");
  // Offered only while the session is working. A pending prompt gets its own word, so the caller
  // can tell that case from a plain refusal.
  if (tool == "workbench_interrupt") {
    auto rec = tap.Config().sessions->Get(sid);
    if (!rec || rec->state != "working") return DropletOut::Word("refused");
    // The pointer is null when the configured machine does not implement ConsentPrompts, and the
    // prompt check is then skipped.
    auto* prompts = dynamic_cast<workbench::ConsentPrompts*>(tap.Config().machine.get());
    if (prompts && !prompts->PendingPrompts(sid).empty()) return DropletOut::Word("prompt_pending");
    auto r = offer(DraftOffer{"interrupt", sid, "", "", turn_origin, "", ""});
    if (!r) return DropletOut::Word(r.error());
    return {json{{"requested", true}, {"draft_id", r->draft_id}}, ""};
  }
  if (tool == "workbench_stop_session") {
    auto r = offer(DraftOffer{"stop", sid, "", "", turn_origin, "", ""});
    if (!r) return DropletOut::Word(r.error());
    return {json{{"requested", true}, {"draft_id", r->draft_id}}, ""};
  }
  // Creates no new draft: the desk shows an existing one again, identified by session, draft id
  // and text digest. The reply confirms only that this was requested.
  if (tool == "workbench_send_prompt") {
    if (!desk) return DropletOut::Word("unavailable");
    if (auto e = desk->Reshow(sid, a->draft_id, a->text_sha256)) return DropletOut::Word(DropletWord(*e));
    return {json{{"requested", true}}, ""};
  }
  if (tool == "workbench_draft_prompt") {
    // The digest is computed here from the received text. A digest sent by the caller is optional,
    // but if present it must match, in either letter case; the draft always carries the computed
    // one.
    const std::string digest = base::Sha256Hex(a->text);
    if (!a->text_sha256.empty() && AsciiLower(a->text_sha256) != digest) return DropletOut::Word("refused");
    auto r = offer(DraftOffer{"text", sid, a->text, digest, turn_origin, "", ""});
    if (!r) return DropletOut::Word(r.error());
    // Tells the caller that the desk labelled the draft as overlapping the terminal. The draft is
    // still made.
    const bool overlaps =
        std::find(r->labels.begin(), r->labels.end(), "overlaps_terminal") != r->labels.end();
    return {json{{"draft_id", r->draft_id}, {"overlaps_terminal", overlaps}}, ""};
  }
  // workbench_propose_command: shown to the person, never run; quoted for display only.
  if (a->argv.empty() || a->argv.size() > 32) return DropletOut::Word("refused");
  // Words are joined by single spaces after quoting, so {"echo", "a b"} becomes echo 'a b'. An
  // empty word turns into a pair of quotes, which keeps it visible and keeps the separators right.
  std::string line;
  for (const auto& w : a->argv) {
    if (!line.empty()) line.push_back(' ');
    line += ShellWord(w);
  }
  auto r = offer(DraftOffer{"proposal", sid, line, "", turn_origin, "", ""});
  if (!r) return DropletOut::Word(r.error());
  return {json{{"proposed", true}}, ""};
}

std::string ShellWord(std::string_view w) {
  // An empty word is never plain; returned bare, it would vanish from the line.
  bool plain = !w.empty();
  for (char c : w) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '@' || c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' ||
                    c == '/' || c == '-';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      // A single quote cannot appear inside single quotes, so it closes the string, adds an
      // escaped quote and opens a new one: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// Returns nothing for a state outside the sent list or for text that cannot be serialised, so the
// caller must be ready to send no frame.
std::optional<std::string> DropletEventFrame(const L0Event& ev, const std::string& digest) {
  std::string state = ev.state;
  // Internal names are folded into the sent ones first, and everything below tests the folded
  // name. An event in state "running" can therefore carry a tool name, and one that "crashed"
  // loses its session name.
  if (state == "ended" || state == "crashed") state = "gone";
  if (state == "running") state = "working";
  if (state == "unwatched") state = "lost";
  if (state == "needs_you_alarm") state = "alarm";
  static const std::array<std::string_view, 12> kSent = {"idle",      "working",   "stalled",   "asleep",
                                                         "review",    "done",      "needs_you", "alarm",
                                                         "build_red", "tests_red", "lost",      "gone"};
  if (std::find(kSent.begin(), kSent.end(), state) == kSent.end()) return std::nullopt;
  json f = {
      {"t", "wb.event"}, {"level", "L0"}, {"sid_hash", ev.sid_hash}, {"state", state}, {"since", ev.since}};
  if (!ev.tool_name.empty() && state == "working") f["tool_name"] = ev.tool_name;
  if (!ev.name.empty() && state != "gone") f["name"] = ev.name;
  // Sent only when it is set, so a missing key means unknown rather than false.
  if (ev.away && (state == "needs_you" || state == "alarm")) f["away"] = *ev.away;
  if (!digest.empty() && (state == "review" || state == "done"))
    f["digest"] = {{"level", 1}, {"text", CutValid(digest, 2400)}};
  try {
    return f.dump();
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// An empty word means success. A success carries the argument digest and a result that is always
// an object, with anything else replaced by {}; a failure carries only the word.
std::string DropletAnswer(const std::string& call_id, const std::string& args_sha256, const json& result,
                          const std::string& word) {
  json f = {{"t", "client_tool_result"}, {"call_id", call_id}, {"success", word.empty()}};
  if (word.empty()) {
    f["args_sha256"] = args_sha256;
    f["result"] = result.is_object() ? result : json::object();
  } else {
    f["error"] = word;
  }
  try {
    // Terminal text may hold bytes that are not valid UTF-8. They are replaced here so the answer
    // still goes out, whereas the event frame above is dropped in that case.
    return f.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return "";
  }
}

}  // namespace quiv::consent
