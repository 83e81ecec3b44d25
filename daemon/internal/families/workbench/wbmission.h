// The room's phone missions: what a paired phone asks the laptop to do with its sessions (list,
// start, resume, stop and rename them, list repos, phones and held prompts, open live views). The
// consent gates each message first (reads through its read gate, writes through its action gate on a
// task of their own) and then hands it here; every request is answered with one wb.reply, and a
// message this does not take is left to the consent, which answers "not_available_yet".
//
// It also remembers, per repo grant, which login the laptop's own agent sessions ran on, so that a
// session started from the phone is held to the same login.
//
// Locks: mu_ guards phones_, login_mu_ guards login_; neither is held while a session starts, a
// callback runs or an answer is sent, and never both at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/families/workbench/wblive.h"
#include "internal/hands/grants.h"
#include "internal/phonereads/complete.h"
#include "internal/workbench/manager.h"
#include "internal/workbench/records.h"

namespace quiv::families {

// A mission request as the phone sends it; keys not named here are ignored, absent ones stay empty.
struct MissionReq {
  std::string id;
  std::string sid;
  std::string kind;
  std::string repo_grant_id;
  std::optional<std::string> name;
  std::string worktree;
  std::string claude_session_id;
  int64_t cols = 0;
  int64_t rows = 0;
  bool on = false;
  int64_t upto = 0;
  int64_t from_seq = 0;
  std::string path;
};

// Nothing when the body is not a JSON object or a key named above holds the wrong type.
std::optional<MissionReq> DecodeMissionReq(std::string_view raw);
// The refusal word of a failed session start.
std::string MissionStartFail(const base::Error& e);
// A lower-case UUID of versions 1 to 8 with the standard variant: the only ids a phone may resume.
bool ResumableUUID(std::string_view id);

struct MissionConfig {
  // The workbench switch; off refuses the session list.
  std::function<bool()> enabled;
  std::function<std::vector<workbench::Record>()> list;
  std::function<base::Result<workbench::Record>(const std::string& sid)> get;
  std::function<base::Result<workbench::Record>(const workbench::Spec& spec)> start;
  std::function<base::Status(const std::string& sid)> stop;
  std::function<base::Status(const std::string& sid, const std::string& name)> rename;
  // A session as the phone sees it (the room's shape, with the consent's fields).
  std::function<nlohmann::json(const workbench::Record& r)> session;
  // Ends the session's local terminal attachments.
  std::function<void(const std::string& sid)> drop_session;
  // The hands' code-folder grants, in the store's order, and whether one opted out of the sandbox.
  std::function<std::vector<hands::Grant>()> repo_grants;
  std::function<bool(const std::string& grant_id)> sandbox_off;
  // The paired phones and the held prompts, as the phone's lists.
  std::function<nlohmann::json()> devices;
  std::function<nlohmann::json()> approvals;
  // A repo's past agent sessions; unset: resuming is not available.
  std::function<base::Result<std::vector<phonereads::ResumeItem>>(const std::string& grant_id)> resume_list;
  std::shared_ptr<PhoneLives> live;
  // The transcript, changes and diff reads, each answered on a task of its own; unset: not taken.
  std::function<bool(const Phone& phone, const std::string& type, std::string_view raw)> repo_read;
  std::function<void(const Phone& phone, const std::string& id, const nlohmann::json& result)> reply;
  std::function<void(const Phone& phone, const std::string& id, const std::string& code)> fail;
  // Whether two phone values are one channel; unset: the same object.
  std::function<bool(const Phone& a, const Phone& b)> same;
};

class PhoneMissions {
 public:
  explicit PhoneMissions(MissionConfig cfg);

  // One mission past the consent's gate; false when the type is not one of the missions or the body
  // does not decode (the caller answers "not_available_yet").
  bool Handle(const Phone& phone, const std::string& type, std::string_view raw);

  // The login of the laptop's latest own agent session in the repo ("subscription", "api_key"), or
  // empty.
  std::string LaptopLogin(const std::string& grant_id);
  // Remembers the laptop's login for the grant before a phone start (also when it is empty).
  void SetPhoneLogin(const std::string& grant_id);
  // What was remembered; empty when nothing was.
  std::string PhoneLoginFor(const std::string& grant_id);
  // The repos a phone may start in.
  nlohmann::json Repos();

  // The phones that sent a mission, for pushes; a detached channel leaves.
  std::vector<Phone> MissionPhones();
  void DropPhone(const Phone& phone);

 private:
  void New(const Phone& phone, const MissionReq& req);
  void ResumeSession(const Phone& phone, const MissionReq& req);
  void Stop(const Phone& phone, const MissionReq& req);
  void Rename(const Phone& phone, const MissionReq& req);
  bool Same(const Phone& a, const Phone& b) const;
  bool Known(const Phone& phone);
  void Started(const Phone& phone, const std::string& id, const base::Result<workbench::Record>& rec);

  MissionConfig cfg_;
  std::mutex mu_;  // phones_
  std::vector<Phone> phones_;
  std::mutex login_mu_;  // login_
  std::map<std::string, std::string> login_;
};

}  // namespace quiv::families
