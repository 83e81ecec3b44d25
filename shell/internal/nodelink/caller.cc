#include "internal/nodelink/caller.h"

#include "internal/base/text.h"

namespace quiv::nodelink {

std::string CallError::Text() const {
  return fmt::format("nodelink: daemon refused (code {}, reason {})", code, base::Quote(reason));
}

base::Error CallError::ToError() const { return base::Error::WithPayload(Text(), *this); }

}  // namespace quiv::nodelink
