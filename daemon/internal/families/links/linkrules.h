// The rules for opening an address that a person clicked in the words of a thought or a Space: only
// an ordinary web address, only one the message holds as a whole word, and not too fast. The
// address is never logged and is in no answer.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"

namespace quiv::acthand {
class FileOpener;
}

namespace quiv::families {

// An http or https address of a public host that the hands' link check accepts.
bool LinkAllowed(std::string_view address);
// The address occurs in the words as a whole token (trailing punctuation and brackets allowed).
bool LinkInWords(std::string_view words, std::string_view address);

// At most one opening a second and ten in any 60 s, shared by every family that opens links.
class LinkPace {
 public:
  struct Turn {
    bool granted = false;
    clock::Duration wait{0};
  };
  Turn Take(clock::Time now);

 private:
  std::mutex mu_;
  std::deque<clock::Time> granted_;
};

// The words of one message: nullopt when not found; an error (key_locked, no_key) is answered as it is.
using TextSource = std::function<base::Result<std::optional<std::string>>(
    const base::Context&, const std::string& scope_id, const std::string& message_id)>;

struct LinkOpenRequest {
  std::string scope_id, message_id, url, click_kind;
};

// The common steps of dm.link.open and channels.link.open; a local API error on refusal.
base::Status LinkOpen(const base::Context& ctx, const TextSource& source, const LinkOpenRequest& req,
                      LinkPace& pace, clock::Clock& clk, acthand::FileOpener* opener);

}  // namespace quiv::families
