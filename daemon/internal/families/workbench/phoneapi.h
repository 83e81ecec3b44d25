// The phone read API: the last stage of a phone's read. The consent's dispatcher lets a read type
// pass the read gate and calls the pass-through slot, where Serve sits: it answers presence, the
// hands view and audit, completion and the resumable sessions itself, offers every other read to the
// room's mission handler, and answers what nobody takes "not_available_yet".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/consent/consent.h"
#include "internal/phonereads/complete.h"

namespace quiv::families {

using HandsView = std::function<base::Result<nlohmann::json>()>;
// (limit, before; the zero time: no bound) -> (rows, more).
using HandsAudit =
    std::function<base::Result<std::pair<nlohmann::json, bool>>(int64_t limit, base::Time before)>;

struct PhoneAPIConfig {
  std::shared_ptr<consent::Consent> consent;
  HandsView hands_view;
  HandsAudit hands_audit;
  std::optional<phonereads::Resume> resume;
  std::optional<phonereads::Completer> complete;
};

class PhoneAPI : public std::enable_shared_from_this<PhoneAPI> {
 public:
  explicit PhoneAPI(PhoneAPIConfig cfg) : cfg_(std::move(cfg)), cons_(cfg_.consent) { cfg_.consent.reset(); }
  void Serve(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
             const std::string& body);

 private:
  friend std::shared_ptr<PhoneAPI> NewPhoneAPI(PhoneAPIConfig cfg);
  void FallThrough(const std::shared_ptr<consent::ConsentPhone>& ph, const std::string& type,
                   const std::string& body);
  PhoneAPIConfig cfg_;  // its consent is moved out into cons_
  // The consent holds the API in its pass-through slot; the API only looks the consent up, so the
  // two never keep each other alive.
  std::weak_ptr<consent::Consent> cons_;
  consent::PhoneFn next_;
};

// Builds the API and, with a consent, installs Serve in its pass-through slot (keeping what was
// there as the fall-through).
std::shared_ptr<PhoneAPI> NewPhoneAPI(PhoneAPIConfig cfg);

// The result of wb.resume.list: {"sessions": [{claude_session_id, updated_at, title?, branch?}]}.
nlohmann::json ResumeWire(const std::vector<phonereads::ResumeItem>& items);

}  // namespace quiv::families
