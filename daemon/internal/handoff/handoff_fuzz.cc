// Feeds outside bytes to the readers of the phone's texts: the QR text, the session box's plaintext
// and the key envelope as a flow's one-time key opens it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/handoff/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quiv;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto qr = handoff::ParseQR(in); qr) {
    auto again = handoff::FormatQR(qr->head, qr->mailbox_id, qr->public_key);
    if (!again || *again != in) __builtin_trap();  // a code that reads must write back the same
  }
  if (auto box = handoff::ReadSessionBox(in); box && (box->user_id <= 0 || box->token.empty()))
    __builtin_trap();
  (void)handoff::ParseUserID(in);
  (void)handoff::CleanLabel(in);
  static auto kp = keys::NewHandoffKeypair();
  if (kp) {
    auto opened = kp->Open(in);
    if (opened) opened->Wipe();
  }
  return 0;
}
