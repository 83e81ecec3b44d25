// The test cloud's phone: what the user's phone does in a hand-off, done the phone's own way. It reads a
// QR text itself, computes the match emoji from its own copy of the table, seals with libsodium's
// sealed box, and leaves the boxes in the test cloud's mailboxes. Tests and the control API use it
// to approve a flow with good and bad deposits.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quiv::testcloud {

class State;

struct Scan {
  std::string head;        // "ZVK-ADD" or "ZVK-HANDOFF"
  std::string mailbox_id;  // lower-case UUID
  std::string public_key;  // 32 raw bytes
  std::array<std::string, 2> emoji;
};

class Phone {
 public:
  explicit Phone(State& state) : state_(state) {}

  // Reads a QR text as the phone's scanner does.
  static base::Result<Scan> Read(std::string_view qr);
  // A sealed box (crypto_box_seal) to a 32-byte public key.
  static std::string Seal(std::string_view message, std::string_view public_key);
  // The key envelope: version 1, then the 32-byte account master key.
  static std::string KeyEnvelope(std::string_view amk);
  // The session box's plaintext; user_id is put in as given (a JSON number or a quoted text).
  static std::string SessionText(std::string_view token, std::string_view user_id_json, int v = 1);

  // Leaves raw bytes (already sealed or not) in a mailbox; false when the mailbox is unknown.
  bool DepositKeyOnly(const Scan& scan, std::string_view sealed);
  bool ApproveAdd(const Scan& scan, std::string_view sealed_session, std::string_view sealed_key);
  bool DepositAddKey(const Scan& scan, std::string_view sealed_key);

 private:
  State& state_;
};

// The phone's own copy of the match code's label and table.
inline constexpr std::string_view kPhoneMatchLabel = "QVL-MATCH-1";
inline constexpr std::array<std::string_view, 64> kPhoneMatchEmoji = {{
    "\U0001F436", "\U0001F431", "\U0001F42D", "\U0001F439", "\U0001F430", "\U0001F98A", "\U0001F43B",
    "\U0001F43C", "\U0001F428", "\U0001F42F", "\U0001F981", "\U0001F42E", "\U0001F437", "\U0001F438",
    "\U0001F435", "\U0001F414", "\U0001F427", "\U0001F426", "\U0001F424", "\U0001F986", "\U0001F989",
    "\U0001F43A", "\U0001F417", "\U0001F434", "\U0001F984", "\U0001F41D", "\U0001F41B", "\U0001F98B",
    "\U0001F40C", "\U0001F41E", "\U0001F422", "\U0001F40D", "\U0001F419", "\U0001F991", "\U0001F980",
    "\U0001F421", "\U0001F420", "\U0001F41F", "\U0001F42C", "\U0001F433", "\U0001F988", "\U0001F40A",
    "\U0001F993", "\U0001F992", "\U0001F418", "\U0001F98F", "\U0001F42A", "\U0001F998", "\U0001F34E",
    "\U0001F350", "\U0001F34A", "\U0001F34B", "\U0001F34C", "\U0001F349", "\U0001F347", "\U0001F353",
    "\U0001F352", "\U0001F351", "\U0001F34D", "\U0001F95D", "\U0001F345", "\U0001F955", "\U0001F33D",
    "\U0001F344",
}};

}  // namespace quiv::testcloud
