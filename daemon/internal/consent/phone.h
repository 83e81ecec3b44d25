// The phone side of the consent: the shapes every phone message handler shares. A phone message is
// a JSON object named by its "t"; the consent's dispatcher (Consent::HandlePhone) routes each type of
// its fixed catalogue to a handler, puts the gate in front of it, and answers anything else
// "unknown_message". Handlers that live outside the consent (the read API, the room's missions and
// live views, watch live, the Companion's releases and read grants) are installed into the consent
// and are called with the channel, the type and the body as it came (raw text; a handler decodes it
// itself, with StrictObject where the body must be exact).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quiv::consent {

class ConsentPhone;

// A handler of phone messages: (channel, type, raw body).
using PhoneFn = std::function<void(const std::shared_ptr<ConsentPhone>&, const std::string& type,
                                   const std::string& body)>;
// The room's mission handler: the same, and whether it took the message (false: the consent or the
// read API answers "not_available_yet").
using MissionFn = std::function<bool(const std::shared_ptr<ConsentPhone>&, const std::string& type,
                                     const std::string& body)>;

// The gate's kinds, numbered as the callers pass them.
enum class GateKind : int { kRead = 0, kAct = 1, kAnswer = 2, kSigned = 3 };

inline constexpr size_t kPhoneQueue = 64;         // waiting items per device
inline constexpr size_t kNonceMemory = 256;       // spent nonces kept per device
inline constexpr size_t kMaxReplyID = 64;         // longest id a fall-through answer echoes
inline constexpr int kStrictDepth = 32;           // deepest nesting a phone body may have
inline constexpr size_t kMaxPhoneBody = 1 << 20;  // longest body strict decoding reads

// The 24 read types and the five of them that do not count as phone activity.
bool IsPhoneReadType(std::string_view type);
bool IsNoRefreshType(std::string_view type);
// The twelve watch types and the six mission writes.
bool IsWatchType(std::string_view type);
bool IsMissionWrite(std::string_view type);

// The first JSON value of body as an object whose keys are all in `allowed`, no key given twice and
// no nesting deeper than kStrictDepth; nullopt otherwise. What follows the first value is not read.
std::optional<nlohmann::json> StrictObject(std::string_view body,
                                           const std::vector<std::string_view>& allowed);
// The body's "id" read loosely: empty when the body is no object or the id is no string.
std::string LooseID(std::string_view body);
// A member of a strictly decoded object: absent and null leave *out unchanged; a value of another
// JSON type is false.
bool GetStr(const nlohmann::json& o, const char* key, std::string* out);
bool GetBool(const nlohmann::json& o, const char* key, bool* out);
bool GetInt(const nlohmann::json& o, const char* key, int64_t* out, bool* present = nullptr);
bool GetStrList(const nlohmann::json& o, const char* key, std::vector<std::string>* out);

// HMAC-SHA256 under key of the action label, label, a line feed and the fields joined by line
// feeds, as 64 lower-case hex digits.
std::string ActionMAC(std::string_view key, std::string_view label, const std::vector<std::string>& fields);
// The text that MAC and a chip signature cover.
std::string ActionText(std::string_view label, const std::vector<std::string>& fields);
// The bio message a proof signs: the bio label, the nonce, a zero byte, the device id.
std::string BioMessage(std::string_view nonce, std::string_view device);
// 16 to 64 of A-Z, a-z, 0-9, "-", "_".
bool GoodNonce(std::string_view nonce);

// Frames. Send encodes the map as one JSON object and gives it to the channel; an encoding failure
// sends nothing and a send error is ignored.
void SendTo(const std::shared_ptr<ConsentPhone>& ph, const nlohmann::json& frame);
// {"t": "refused", "id", "ref", "reason"}.
void Refuse(const std::shared_ptr<ConsentPhone>& ph, const std::string& id, const std::string& ref,
            const std::string& reason);
// {"t": "wb.reply", "id", "ok": true, "result"} and {"t": "wb.reply", "id", "ok": false,
// "error": {"code"}}.
void PhoneReply(const std::shared_ptr<ConsentPhone>& ph, const std::string& id, nlohmann::json result);
void WbReplyErr(const std::shared_ptr<ConsentPhone>& ph, const std::string& id, const std::string& code);

}  // namespace quiv::consent
