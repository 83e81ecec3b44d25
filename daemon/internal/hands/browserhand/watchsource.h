// The watch hub's source for a browser task: masked shots of the task's tab, and the phone's taps,
// scrolls, keys and typing into it. Everything runs on the task's session, never after it closed.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/hands/browserhand/session.h"
#include "internal/watch/watch.h"

namespace quiv::browserhand {

// What the phone's typing resolves goes into this group, apart from the Companion's.
inline constexpr const char* kAtomGroup = "quivlets-browser-atom";
inline constexpr size_t kMaxPhoneText = 256;
inline constexpr int kMaxMaskedField = 10000;
inline constexpr double kMaxScrollStep = 2000;

// The DevTools key of a phone key name; nullptr for a name outside the table.
struct KeyDef {
  const char* key;
  const char* code;
  int vk;
  const char* text;  // what the key types, or empty
};
const KeyDef* KeyByName(const std::string& name);
// The phone's text: 1 to 256 characters of UTF-8 without NUL or carriage return.
bool PhoneTextOK(const std::string& text);
// The index of a masked field id ("m" and 0..10000, anything after the number ignored), or -1.
int MaskedFieldIndex(const std::string& id);
// Masks of both measurements, one per id grown to cover every place it was seen.
std::vector<watch::Mask> MergeMasks(const std::vector<watch::Mask>& masks);
// The masks of one measurement (the measuring script's JSON); an error when it does not decode or
// its viewport has no size.
base::Result<std::pair<std::string, std::vector<watch::Mask>>> MasksOf(const nlohmann::json& measured);
bool IsTextEntry(const Facts& f);
bool DeleteFacts(const Facts& f);

class WatchSource : public watch::Source {
 public:
  explicit WatchSource(std::shared_ptr<Session> s) : s_(std::move(s)) {}

  base::Result<watch::Shot> Capture(const base::Context& ctx) override;
  void HandBack() override;
  base::Status Key(const base::Context& ctx, const std::string& key) override;
  base::Status Scroll(const base::Context& ctx, double dx, double dy) override;
  void TakeOver() override;
  base::Status Tap(const base::Context& ctx, double x, double y) override;
  base::Status Type(const base::Context& ctx, const std::string& text) override;
  base::Status TypeMasked(const base::Context& ctx, const std::string& field_id,
                          const std::string& text) override;

 private:
  base::Status Live() const;
  base::Result<nlohmann::json> Measure(const base::Context& ctx);
  // Calls `fn` on the page's window object (in `group`); its value, or with by_value false the
  // object id of what it returned (empty for null).
  base::Result<nlohmann::json> OnWindow(const base::Context& ctx, const std::string& fn, bool by_value,
                                        const nlohmann::json& args, const std::string& group);
  base::Result<std::pair<double, double>> Viewport(const base::Context& ctx);
  base::Result<Facts> ReadFacts(const base::Context& ctx, const std::string& object);
  base::Result<std::string> Focused(const base::Context& ctx, const std::string& group);
  base::Status GuardKey(const base::Context& ctx, const std::string& key);
  base::Result<int64_t> BackendOf(const base::Context& ctx, const std::string& object);

  std::shared_ptr<Session> s_;
};

std::shared_ptr<watch::Source> NewWatchSource(std::shared_ptr<Session> s);

}  // namespace quiv::browserhand
