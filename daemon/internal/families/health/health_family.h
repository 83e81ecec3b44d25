// The health family: health.read fetches the sealed health archive through the REST proxy's own
// row, opens each record with the health key the holder keeps, decodes and summarises the records and
// answers only the summary. Nothing it reads is logged or written. Registered only when the REST
// proxy exists; it earns the feature "health".
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/clock/clock.h"
#include "internal/core/module.h"
#include "internal/families/restproxy/restproxy_family.h"
#include "internal/keys/holder.h"
#include "internal/restproxy/proxy.h"
#include "internal/restproxy/table.h"

namespace quiv::families {

struct HealthConfig {
  std::shared_ptr<clock::Clock> clock;
  std::shared_ptr<keys::Holder> holder;  // none: no_key
  // The signed-in atom's id; nullopt unless signed in.
  std::function<std::optional<std::string>()> atom;
  // One page of the archive: the health.data row with these params.
  std::function<base::Result<std::string>(const base::Context&, const restproxy::Params&)> fetch;
};

inline constexpr std::size_t kHealthAnswerCap = 64u << 20;
// The opened records kept in one call: past it the call stops as partial, since the answer cap
// alone lets every record inflate to the decoder's cap.
inline constexpr std::size_t kHealthInflatedCap = 256u << 20;

// The handler's work, apart from the binding: days already checked.
base::Result<nodeapi::HealthReadResult> ReadHealth(const HealthConfig& cfg, const base::Context& ctx,
                                                   int days);

class HealthFamily final : public core::Module {
 public:
  explicit HealthFamily(HealthConfig cfg) : cfg_(std::move(cfg)) {}
  void Bind(core::Binder& b) override;
  void AddFeatures(std::vector<std::string>& features) override;

 private:
  HealthConfig cfg_;
};

}  // namespace quiv::families
