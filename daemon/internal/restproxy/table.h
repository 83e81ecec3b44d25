// The route table of the REST proxy: which cloud calls exist, where each goes and what it may carry.
// The public table is what api.call can name; the refused table names ids the proxy turns away and
// says why. Rows the daemon's own code runs are values of the same type held by their callers. Both
// tables and the shared constants are built once, before the first call, and never change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace quiv::restproxy {

enum class Host { kApi, kDroplet };
enum class Where { kPath, kQuery, kBody, kHeader };
enum class Kind { kString, kUuid, kInt, kNumber, kBool, kStatus, kStrings, kObjects, kRaw };
enum class Class { kPlain, kA };
enum class Filter {
  kNone,
  kDropSecrets,
  kWikiPages,
  kWikiPage,
  kMindRecords,
  kAgentsList,
  kAppsList,
  kProfileFull,
  kCommsStatus,
  kPostboxEmail,
};

std::string_view HostWord(Host h);
std::string_view WhereWord(Where w);
std::string_view KindWord(Kind k);

// A key of an "objects" element (kind kInt, kString or kBool).
struct Field {
  std::string name;
  Kind kind = Kind::kString;
  bool required = false;
};

struct Param {
  std::string name;  // the caller's name, and the name query and body values are sent under
  Where in = Where::kQuery;
  Kind kind = Kind::kString;
  bool required = false;
  std::vector<Field> item;  // kObjects: the keys an element may hold
  int max = 0;              // kObjects: most elements allowed
  std::string under;        // body values: the sub-object of the body the value goes into
  bool own = false;         // the signed-in account's own atom id, filled in by the proxy
  std::string guard;        // the guard the value must pass ("task", "chat", "message")
  std::vector<std::string> one_of;
  std::string header;  // Where::kHeader: the request header that carries the value
};

// Ids to remember from a successful answer: the values under `key` go to the set `set`.
struct Learn {
  std::string set, key;
};

struct Route {
  std::string id;
  std::string method = "GET";
  Host host = Host::kApi;
  std::string path;
  std::vector<Param> params;
  std::vector<std::string> pair;  // empty or two names, at least one of which must be the account
  std::vector<Learn> learn;
  bool droplet_only = false;  // refused while the Companion is the shared cloud one
  Class cls = Class::kPlain;  // kA: only over the encrypted link and to an https address
  Filter filter = Filter::kNone;
  std::string older_server;  // handed back as the answer when the server answers 404
  bool picture = false;      // the answer is an image
  // False for a row whose method, path or parameters this build does not know: it answers
  // not_available_yet and sends nothing. Such a row has no method and keeps what is known of it
  // (its host and class, a path or a parameter where one is known), so that it is ready once the
  // rest of its shape is.
  bool known = true;
};

// The public rows in table order.
const std::vector<Route>& PublicTable();
// The public row of that id (exact, case-sensitive), or null.
const Route* FindPublic(std::string_view id);
// The refused table in its order, and the reason for one id.
const std::vector<std::pair<std::string, std::string>>& RefusedTable();
std::optional<std::string_view> RefusedReason(std::string_view id);

// The rows the daemon's own code runs (never in the public table): "comms.state.read",
// "devices.list", "devices.register", "devices.remove", "health.data", "wiki.ops.post",
// "wiki.ops.list", "wiki.ops.page". Null for any other id.
const Route* OwnRow(std::string_view id);

// Shared constants.
bool DroppedKey(std::string_view key);  // a key filters remove ("token", "authorization", ...)
const re2::RE2& AvatarIDPattern();
const re2::RE2& UUIDPattern();
// The request headers the daemon may send, and the one whose values are percent-encoded.
bool SentHeader(std::string_view name);
inline constexpr std::string_view kHeaderChat = "X-WA-Chat";
inline constexpr std::string_view kHeaderAccount = "X-Mail-Account";
inline constexpr std::string_view kHeaderQuery = "X-Mail-Query";

// Answers of rows with these id prefixes go through the picture walk.
bool WalkedRow(std::string_view id);

}  // namespace quiv::restproxy
