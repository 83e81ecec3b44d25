/*
 * Cuts a hook document down in stages, and builds the text printed for a decision. Prepare works
 * on its own copy: it digests the tool input and response, passes each to Trim, shortens other
 * long strings through ShrinkString and last drops whole members. Trim first shortens the strings
 * inside an object, and falls back to a summary that holds the start of the canonical text.
 * Budgets are compared with the size of Canonical's output, not with the size in memory.
 */
#include "internal/hookclient/prepare.h"

#include <algorithm>
#include <vector>

#include "internal/hookclient/canonical.h"

namespace quiv::hookclient {

namespace {

// UTF-8 continuation bytes have the top bits 10, so a cut just before one would split a character.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Moves a cut at byte p back so that no character is split.
size_t BackToBoundary(std::string_view s, size_t p) {
  // Checked first because the loop reads s[p], the first byte after the cut, which must exist.
  if (p >= s.size()) return s.size();
  while (p > 0 && IsContinuation(static_cast<unsigned char>(s[p]))) --p;
  return p;
}

}  // namespace

std::string ShrinkString(std::string_view text, long limit) {
  // A negative limit would turn into a huge size_t and let the whole text through.
  if (limit < 0) limit = 0;
  size_t m = static_cast<size_t>(limit);
  size_t len = text.size();
  if (len <= m) return std::string(text);
  // The marker takes 17 bytes, so below this size it would crowd out the text; a plain prefix is
  // kept instead. It also keeps the subtraction below from wrapping.
  if (m <= 25) return std::string(text.substr(0, BackToBoundary(text, m)));
  // A third of the room goes to the head and the rest to the tail. With limit 32, keep is 15, the
  // head 5 and the tail 10, and 5 + 17 + 10 is 32 again. Boundary moves only shorten either side,
  // so the limit holds.
  size_t keep = m - kTrimMarker.size();
  size_t head_len = BackToBoundary(text, keep / 3);
  size_t tail_len = keep - keep / 3;
  size_t tail_start = len - tail_len;
  while (tail_start < len && IsContinuation(static_cast<unsigned char>(text[tail_start]))) ++tail_start;
  std::string out;
  out.reserve(m);
  out.append(text.substr(0, head_len));
  out.append(kTrimMarker);
  out.append(text.substr(tail_start));
  return out;
}

Trimmed Trim(const nlohmann::json& value, size_t budget) {
  std::string c = Canonical(value);
  if (c.size() <= budget) return {value, false};
  if (value.is_object() && !value.empty()) {
    long n = static_cast<long>(value.size());
    long s = 0;
    for (const auto& [k, v] : value.items()) {
      if (v.is_string()) ++s;
    }
    if (s > 0) {
      // Each member is allowed 24 bytes for its name and punctuation, and the object 64 more. A
      // budget of 16384 with one string member gives 16384 - 24 - 64 = 16296. The arithmetic is
      // signed because many members can push it below zero: 4096 with 200 members gives -768,
      // which the next line raises to 32.
      long share = (static_cast<long>(budget) - 24 * n - 64) / s;
      share = std::max(share, 32L);
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, v] : value.items()) {
        out[k] = v.is_string() ? nlohmann::json(ShrinkString(v.get_ref<const std::string&>(), share)) : v;
      }
      out["_trimmed"] = true;
      // Long names, large non-string members or escaping can still exceed the budget, so the
      // result is measured before it is accepted.
      if (Canonical(out).size() <= budget) return {std::move(out), true};
    }
  }
  long head_len = static_cast<long>(budget) - 80;
  std::string head;
  if (head_len > 0) head = c.substr(0, BackToBoundary(c, static_cast<size_t>(head_len)));
  // The head is JSON text put inside a JSON string, so its quotes are escaped again and it may
  // grow. Each pass cuts the excess plus 8 bytes: with budget 4096, a head of 4016 and an encoding
  // of 4300, the next head is at most 3804. The head shrinks every round, and an empty one ends
  // the loop whatever the size.
  for (;;) {
    nlohmann::json summary = {{"_trimmed", true}, {"_bytes", c.size()}, {"_head", head}};
    size_t enc = Canonical(summary).size();
    if (enc <= budget || head.empty()) return {std::move(summary), true};
    long next = static_cast<long>(budget) + static_cast<long>(head.size()) - static_cast<long>(enc) - 8;
    if (next < 0) next = 0;
    head = head.substr(0, BackToBoundary(head, static_cast<size_t>(next)));
  }
}

Prepared Prepare(const nlohmann::json& document) {
  Prepared p;
  p.document = document;
  auto& doc = p.document;
  if (auto it = doc.find("tool_input"); it != doc.end()) {
    // The digest covers the value as received, so it has to come before the trimming below.
    p.input_sha256 = SHA256(*it);
    auto t = Trim(*it, kToolInputBudget);
    if (t.changed) {
      *it = std::move(t.value);
      p.trimmed = true;
    }
  }
  if (auto it = doc.find("tool_response"); it != doc.end()) {
    p.response_sha256 = SHA256(*it);
    auto t = Trim(*it, kToolResponseBudget);
    if (t.changed) {
      *it = std::move(t.value);
      p.trimmed = true;
    }
  }
  for (auto& [k, v] : doc.items()) {
    if (k == "tool_input" || k == "tool_response") continue;
    if (v.is_string() && v.get_ref<const std::string&>().size() > kStringLimit) {
      v = ShrinkString(v.get_ref<const std::string&>(), kStringLimit);
      p.trimmed = true;
    }
  }
  static const char* kProtected[] = {"session_id", "hook_event_name", "tool_name",
                                     "tool_input", "transcript_path", "cwd"};
  auto is_protected = [](const std::string& k) {
    return std::find(std::begin(kProtected), std::end(kProtected), k) != std::end(kProtected);
  };
  // The encoding of an object is its members' encodings ("name":value) joined by commas inside the
  // braces, so each member's share is measured once and the total kept up to date as members go:
  // a document of many large members is never re-encoded once per member removed.
  size_t total = Canonical(doc).size();
  struct Member {
    std::string key;
    size_t value_size;  // what "longest" compares
    size_t share;       // the bytes the member adds to the whole, its comma not counted
  };
  // Keys are copied here because the removal loop erases from the document itself.
  std::vector<Member> members;
  for (const auto& [k, v] : doc.items()) {
    if (is_protected(k)) continue;
    std::string name;
    AppendCanonical(name, nlohmann::json(k));
    size_t value_size = Canonical(v).size();
    members.push_back({k, value_size, name.size() + 1 + value_size});
  }
  // Removing a member changes no other member's size, so the order of removal is fixed up front:
  // largest first.
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.value_size > b.value_size; });
  for (const auto& m : members) {
    if (total <= kDocumentBudget) break;
    // The comma goes too, unless this is the last member. Removing b from {"a":1,"b":2} takes 5 +
    // 1 bytes off 13 and leaves 7, the length of {"a":1}. The size must be read before the erase.
    total -= m.share + (doc.size() > 1 ? 1 : 0);
    doc.erase(m.key);
    p.trimmed = true;
  }
  return p;
}

std::optional<std::string> Output(std::string_view event, std::string_view tool_name,
                                  std::string_view decision, std::string_view message,
                                  const nlohmann::json* updated_input) {
  if (decision.empty()) return std::nullopt;
  if (event == "PermissionRequest" && (decision == "allow" || decision == "deny")) {
    nlohmann::json d = {{"behavior", decision}};
    if (decision == "deny" && !message.empty()) d["message"] = message;
    // Replacement input is passed on only for this one tool, and only with an allow.
    if (decision == "allow" && tool_name == "AskUserQuestion" && updated_input != nullptr &&
        updated_input->is_object()) {
      d["updatedInput"] = *updated_input;
    }
    nlohmann::json out = {{"hookSpecificOutput", {{"hookEventName", "PermissionRequest"}, {"decision", d}}}};
    return Canonical(out);
  }
  if (event == "UserPromptSubmit" && decision == "block") {
    nlohmann::json out = {
        {"decision", "block"},
        {"reason", message.empty() ? std::string("Quivlets Node held this message.") : std::string(message)}};
    return Canonical(out);
  }
  // Other pairs of event and decision print nothing, such as a block on Stop.
  return std::nullopt;
}

}  // namespace quiv::hookclient
