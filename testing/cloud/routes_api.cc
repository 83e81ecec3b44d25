// The account REST API of the test cloud: sign-in, session, droplet, keys, hand-offs, devices, profile
// and the voice proxies, over the shared State.
#include <algorithm>
#include <cctype>

#include "internal/base/encoding.h"
#include "internal/base/random.h"
#include "internal/base/timefmt.h"
#include "internal/egress/url.h"
#include "testing/cloud/routes.h"

namespace quiv::testcloud {

namespace {

// A mailbox id as the real service issues them: a random (version 4) UUID in lower case, the form
// the QR text carries.
std::string MailboxId() {
  // Sixteen random bytes give 32 hex digits, of which the next two lines fix six bits.
  std::string b = base::RandomBytes(16);
  // The high half of byte 6 becomes the version: 0xa7 turns into 0x47, so the third group starts
  // with 4.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant: 0xff turns into 0xbf. The fourth group
  // therefore starts with 8, 9, a or b.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string h = base::HexEncode(b);
  // Groups of 8, 4, 4, 4 and 12 digits, 36 characters with the dashes.
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20);
}

using nlohmann::json;

// Takes the whole body, where Err takes a single word, because many refusals here carry a code, a
// reason or other members beside the error.
HttpResponse ApiErr(int status, json body) { return HttpResponse::Json(status, body); }

std::string MaskEmail(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || at == 0) return email.empty() ? "" : "***";
  return email.substr(0, 1) + "***" + email.substr(at);
}

// The last path segment after `prefix`, unescaped; "" when it holds a "/".
std::string Tail(const std::string& path, std::string_view prefix, std::string_view suffix = "") {
  // The length check keeps the subtraction on the next line from wrapping around. The prefix
  // itself is not compared, so it has to be the one the route was matched by.
  if (path.size() < prefix.size() + suffix.size()) return "";
  std::string mid = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // With prefix "/users/" and suffix "/tasks", "/users/42/tasks" gives "42", while "/users/42"
  // gives "". Callers treat "" as an id that matches nothing.
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return "";
  // The slash is looked for before unescaping, so an escaped one stays part of the segment.
  if (mid.empty() || mid.find('/') != std::string::npos) return "";
  auto un = egress::QueryUnescape(mid);
  return un ? *un : "";
}

// The account behind the request's bearer token, or the refusal the API gives.
std::optional<HttpResponse> Authorize(Data& d, const HttpRequest& req, std::string* user_id,
                                      std::string* token_out = nullptr) {
  // Must run inside State::With, since it reads the tables directly. user_id and token_out are
  // written only on success, and a caller must return the refusal before using either.
  std::string token = req.Bearer();
  auto it = d.sessions.find(token);
  // A missing token and an unknown one get the same answer.
  if (token.empty() || it == d.sessions.end()) return ApiErr(401, {{"error", "unauthorized"}});
  // A session has no device until it registers one, and then this check is skipped. Removing a
  // device only sets a flag on it, and looking the flag up on each request is what cuts off every
  // session bound to that device.
  if (!it->second.device_id.empty()) {
    auto dev = d.devices.find(it->second.device_id);
    if (dev != d.devices.end() && dev->second.removed) {
      return ApiErr(401, {{"error", "device_removed"},
                          {"reason", "device_removed"},
                          {"message", "this device was removed"}});
    }
  }
  // An expired session answers 403, unlike an unknown one with 401. The removed device is tested
  // first, so a session that is both reports the device.
  if (it->second.expired) return ApiErr(403, {{"error", "session_expired"}});
  auto acct = d.accounts.find(it->second.user_id);
  if (acct == d.accounts.end()) return ApiErr(401, {{"error", "unauthorized"}});
  if (acct->second.sanctuary_closed) {
    return ApiErr(403, {{"error", "closed_sanctuary"}, {"reason", "closed_sanctuary"}});
  }
  *user_id = it->second.user_id;
  // Only routes that change or read the session itself ask for the token.
  if (token_out) *token_out = token;
  return std::nullopt;
}

json UserJson(const Account& a) {
  json user = {{"first_name", a.first_name}, {"displayName", a.display_name}, {"avatar_image", a.avatar}};
  // Account ids travel as JSON numbers when they are numbers, as the service sends them.
  bool numeric = !a.id.empty() && a.id.size() < 18 && std::all_of(a.id.begin(), a.id.end(), [](char c) {
    // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
    return std::isdigit(static_cast<unsigned char>(c));
  });
  if (numeric) {
    // At most 17 digits reach this point, which fits 64 bits, so stoll cannot overflow. Longer ids
    // and those with other characters go out as text.
    user["id"] = std::stoll(a.id);
  } else {
    user["id"] = a.id;
  }
  return user;
}

// The shared end of both sign-in routes. It takes the Data already in hand, so it has to be called
// inside State::With, and only after the waitlist check, because it creates a working session.
HttpResponse LoginAnswer(State& state, Data& d, Account& a) {
  std::string token = state.NewSessionToken(d, a.id);
  // The new session names no device. POST /api/keys/devices fills that in later.
  d.sessions[token] = Session{a.id, "", false};
  json sanctuary = nullptr;
  // An account without a sanctuary name answers null here, not an object with empty members.
  if (!a.sanctuary_name.empty()) sanctuary = {{"name", a.sanctuary_name}, {"masked_email", a.masked_email}};
  return HttpResponse::Json(
      200, {{"token", token}, {"autoRecovered", false}, {"user", UserJson(a)}, {"sanctuary", sanctuary}});
}

// Draws the next number from the shared counter and files the account under it. The id is stored
// in the account as well, since UserJson and LoginAnswer read it from there.
Account& NewAccount(Data& d) {
  std::string id = std::to_string(d.next_account++);
  Account& a = d.accounts[id];
  a.id = id;
  return a;
}

// A small WAV, long enough to look like speech of that text: 10 ms per character, every sample the
// text's first byte, so that a test can tell the clips of two texts apart where they were played.
std::string SpeechWav(std::string_view text) {
  // 160 samples at 16000 per second are 10 ms. "Hi" gives 320 samples, or 20 ms. Text beyond 2000
  // characters adds nothing, which caps a clip at 20 s.
  uint32_t samples = static_cast<uint32_t>(std::min<size_t>(text.size(), 2000) * 160);
  // Going through an unsigned byte keeps the level between 0 and 255, also for the first byte of a
  // non-ASCII character.
  const auto level = static_cast<uint8_t>(text.empty() ? 0 : text[0]);
  uint32_t data_bytes = samples * 2;
  std::string w = "RIFF";
  // WAV numbers are little-endian. Writing them byte by byte gives the same file on every host.
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    w.push_back(static_cast<char>(v & 0xff));
    w.push_back(static_cast<char>(v >> 8));
  };
  // The RIFF size leaves out the 8 bytes up to and including this field. "Hi" has 640 data bytes,
  // so 676 is written and the file has 684.
  u32(36 + data_bytes);
  w += "WAVEfmt ";
  // The format block: 16 bytes long, PCM, one channel, 16000 samples and 32000 bytes per second, 2
  // bytes per frame, 16 bits per sample. These depend on one another and on the 160 samples per
  // character above, so a new rate means changing them together.
  u32(16);
  u16(1);
  u16(1);
  u32(16000);
  u32(32000);
  u16(2);
  u16(16);
  w += "data";
  u32(data_bytes);
  for (uint32_t i = 0; i < samples; ++i) u16(level);
  return w;
}

}  // namespace

// The handlers capture nothing and keep all they know in State, working on it inside State::With.
// Where a route takes a body through JsonBody, the body is judged before the session, so a
// malformed one answers 400 even without a valid token.
void InstallApiRoutes(Cloud& cloud) {
  cloud.Route("api", "POST", "/auth/phone/send-otp", [](const HttpRequest& req, State& state) {
    auto in = JsonBody(req);
    if (in.refusal) return *in.refusal;
    std::string phone = Str(in.body, "phoneNumber");
    // The length is tested first, so phone[0] exists. A "+" and six more characters are enough, as
    // in "+123456", and they are not checked to be digits.
    if (phone.size() < 7 || phone[0] != '+')
      return ApiErr(400, {{"error", "invalid_phone"}, {"message", "not a phone number"}});
    // No message is sent from here. The number is only noted in otp_sent.
    state.With([&](Data& d) { d.otp_sent.push_back(phone); });
    return HttpResponse::Json(200, {{"success", true}});
  });

  cloud.Route("api", "POST", "/auth/phone/login", [](const HttpRequest& req, State& state) {
    auto in = JsonBody(req);
    if (in.refusal) return *in.refusal;
    // A missing "user" becomes an empty object and fails later at the token check with 401. One
    // that is present but no object answers 400.
    json user = in.body.value("user", json::object());
    if (!user.is_object()) return ApiErr(400, {{"error", "bad_user"}});
    std::string uid = Str(user, "uid"), phone = Str(user, "phoneNumber"), id_token = Str(user, "idToken");
    return state.With([&](Data& d) {
      // The identity token must be known and belong to the uid the caller claims. A known token
      // with another uid is refused in the same way.
      auto tok = d.identity_tokens.find(id_token);
      if (tok == d.identity_tokens.end() || tok->second != uid)
        return ApiErr(401, {{"error", "invalid_id_token"}});
      Account* acct = nullptr;
      // An empty phone is kept from matching, or it would sign the caller in to some account that
      // has none. The loop does not stop at a hit, so the last of several matches counts.
      for (auto& [id, a] : d.accounts) {
        if (!phone.empty() && a.phone == phone) acct = &a;
      }
      // The first sign-in with an unknown number creates the account, with the number as the only
      // detail set here.
      if (!acct) {
        acct = &NewAccount(d);
        acct->phone = phone;
      }
      // Tested before LoginAnswer, so a waitlisted account gets no session.
      if (acct->waitlisted) return ApiErr(403, {{"error", "waitlisted"}, {"waitlisted", true}});
      return LoginAnswer(state, d, *acct);
    });
  });

  cloud.Route("api", "POST", "/auth/google/login", [](const HttpRequest& req, State& state) {
    auto in = JsonBody(req);
    if (in.refusal) return *in.refusal;
    json user = in.body.value("user", json::object());
    if (!user.is_object()) return ApiErr(400, {{"error", "bad_user"}});
    // Left out, this is false, and an unknown user is given an account.
    bool signin_only = in.body.value("signin_only", false);
    std::string uid = Str(user, "uid"), id_token = Str(user, "idToken"), google_id = Str(user, "google_id"),
                email = Str(user, "email");
    return state.With([&](Data& d) {
      auto tok = d.identity_tokens.find(id_token);
      if (tok == d.identity_tokens.end() || tok->second != uid)
        return ApiErr(401, {{"error", "invalid_id_token"}});
      Account* acct = nullptr;
      for (auto& [id, a] : d.accounts) {
        // Either the Google id or the email is enough, so an account that holds only an email is
        // found too. Empty values are skipped so that they do not match accounts lacking them.
        if ((!google_id.empty() && a.google_sub == google_id) || (!email.empty() && a.email == email))
          acct = &a;
      }
      if (!acct) {
        // With signin_only nothing is created. The caller gets 409 and a masked form of the
        // address it sent.
        if (signin_only) {
          return ApiErr(409, {{"error", "no_such_sanctuary"},
                              {"code", "no_such_sanctuary"},
                              {"masked_email", MaskEmail(email)}});
        }
        // The profile is copied from the sign-in only when the account is made. Later sign-ins
        // leave the stored names and picture as they are.
        acct = &NewAccount(d);
        acct->google_sub = google_id;
        acct->email = email;
        acct->first_name = Str(user, "given_name");
        acct->display_name = Str(user, "displayName");
        acct->avatar = Str(user, "photoURL");
      }
      if (acct->waitlisted) return ApiErr(403, {{"error", "waitlisted"}, {"waitlisted", true}});
      return LoginAnswer(state, d, *acct);
    });
  });

  cloud.Route("api", "POST", "/auth/logout", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid, token;
      if (auto refusal = Authorize(d, req, &uid, &token)) return *refusal;
      // Only this session ends. Other sessions of the account and the device record remain.
      d.sessions.erase(token);
      return HttpResponse::Json(200, {{"sessionEnded", true}});
    });
  });

  cloud.Route("api", "POST", "/auth/refresh-token", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid, token;
      if (auto refusal = Authorize(d, req, &uid, &token)) return *refusal;
      // Copied before the old entry is erased, so the new token keeps the user and the registered
      // device. The old token answers 401 from then on.
      Session s = d.sessions[token];
      d.sessions.erase(token);
      std::string fresh = state.NewSessionToken(d, s.user_id);
      d.sessions[fresh] = s;
      return HttpResponse::Json(200, {{"token", fresh}});
    });
  });

  cloud.Route("api", "GET", "/api/wallet/allowance", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      return HttpResponse::Json(200, {{"allowance", {{"used", 0}, {"limit", 100}}}});
    });
  });

  // The sealed health archive, oldest first, paged by offset and limit (capped at the scripted page).
  cloud.Route("api", "GET", "/api/health-data", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      // The id has to be given and has to be the caller's own: a missing userId reads as "" and is
      // refused too.
      if (req.Query("userId") != uid) return ApiErr(403, {{"error", "not_your_archive"}});
      // Anything but one to nine digits falls back to the default, so "-5", "abc" and a ten-digit
      // number do not fail the request, and stoll stays in range.
      auto num = [&](const char* name, std::int64_t dflt) {
        const std::string v = req.Query(name);
        if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) return dflt;
        return static_cast<std::int64_t>(std::stoll(v));
      };
      const auto total = static_cast<std::int64_t>(d.health_records.size());
      // An offset beyond the end is pulled back to the total, which gives an empty last page.
      const std::int64_t offset = std::min(num("offset", 0), total);
      const std::int64_t limit = std::min(num("limit", 100), d.health_page);
      // With 250 records and a page of 100, offset 100 ends at 200 and has more, while offset 200
      // ends at 250 and has not.
      const std::int64_t end = std::min(total, offset + limit);
      json rows = json::array();
      for (std::int64_t i = offset; i < end; ++i)
        rows.push_back(d.health_records[static_cast<std::size_t>(i)]);
      return HttpResponse::Json(200, {{"records", rows}, {"hasMore", end < total}});
    });
  });

  cloud.Route("api", "GET", "/api/user-context", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      // Authorize has just found this account, so the lookup by [] does not create one.
      const Account& a = d.accounts[uid];
      // Only an unset blob is a 404. One that is set to an empty text would still be returned.
      if (!a.context_blob) return ApiErr(404, {{"error", "not_found"}});
      return HttpResponse::Json(200, {{"encrypted_blob", *a.context_blob}, {"version", a.context_version}});
    });
  });

  cloud.Route("api", "GET", "/droplet/status", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      if (req.Query("userId") != uid) return ApiErr(403, {{"error", "not_your_droplet"}});
      // A droplet that is not active still answers 200 with success true, so a client has to read
      // "active" and "status".
      const Droplet& dr = d.accounts[uid].droplet;
      // The droplet's own credentials ride along, as the service sends them: the daemon must never
      // hand them to a client.
      return HttpResponse::Json(
          200, {{"success", true},
                {"active", dr.active},
                {"status", dr.status},
                {"ip", dr.ip},
                {"endpoints", {{"companion", dr.companion}}},
                {"https", dr.https},
                {"nodeHost", dr.node_host},
                {"Token", "droplet-secret-" + uid},
                {"services",
                 json::array({{{"name", "gateway"}, {"authorization", "Basic droplet-gateway-" + uid}}})}});
    });
  });

  cloud.Route("api", "GET", "/api/keys/state", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      const Account& a = d.accounts[uid];
      json out = {{"amk_generation", a.amk_generation}};
      // Key and keyring go out as null while they are empty, so that "none yet" cannot be mistaken
      // for a value.
      out["sign_public_key"] = a.sign_public_key_b64.empty() ? json(nullptr) : json(a.sign_public_key_b64);
      out["keyring"] = a.keyring.empty() ? json(nullptr) : json(a.keyring);
      return HttpResponse::Json(200, out);
    });
  });

  cloud.Route("api", "GET", "/auth/encryption-key/*", [](const HttpRequest& req, State& state) {
    std::string who = Tail(req.path, "/auth/encryption-key/");
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      // Looks up the account named in the path, not the caller's: a signed-in user may read the
      // public key of any account. Unknown accounts and those without a published key answer
      // alike.
      auto it = d.accounts.find(who);
      if (it == d.accounts.end() || it->second.encryption_key_b64.empty())
        return ApiErr(404, {{"error", "not_found"}});
      return HttpResponse::Json(200, {{"publicKey", it->second.encryption_key_b64},
                                      {"version", it->second.encryption_key_version}});
    });
  });

  cloud.Route("api", "POST", "/api/keys/handoff", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      std::string id = MailboxId();
      // The entry is created empty by []. GET answers 202 as long as nothing sealed has been put
      // into it.
      KeyHandoff& h = d.handoffs[id];
      h.user_id = uid;
      // Hand-offs run on the real system clock, so this deadline passes in real time.
      h.expires = std::chrono::system_clock::now() + std::chrono::minutes(10);
      return HttpResponse::Json(201, {{"handoff_id", id}, {"expires_at", FormatTime(h.expires)}});
    });
  });

  cloud.Route("api", "GET", "/api/keys/handoff/*", [](const HttpRequest& req, State& state) {
    std::string id = Tail(req.path, "/api/keys/handoff/");
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      auto it = d.handoffs.find(id);
      // Another account's mailbox answers like one that does not exist.
      if (it == d.handoffs.end() || it->second.user_id != uid) return ApiErr(404, {{"error", "not_found"}});
      KeyHandoff& h = it->second;
      // Tested before the deadline, so a mailbox already emptied keeps reporting "used" after it
      // has run out.
      if (h.taken) return ApiErr(410, {{"code", "handoff_used"}});
      if (std::chrono::system_clock::now() >= h.expires) return ApiErr(410, {{"code", "handoff_expired"}});
      if (h.sealed_b64.empty()) return HttpResponse::Json(202, {{"expires_at", FormatTime(h.expires)}});
      // The sealed key goes out once. The entry stays, so a second poll hears 410 and not 404.
      h.taken = true;
      return HttpResponse::Json(200, {{"sealed", h.sealed_b64}});
    });
  });

  cloud.Route("api", "DELETE", "/api/keys/handoff/*", [](const HttpRequest& req, State& state) {
    std::string id = Tail(req.path, "/api/keys/handoff/");
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      auto it = d.handoffs.find(id);
      // Only the owner's entry is erased, but the answer is the same either way, so deleting twice
      // does no harm.
      if (it != d.handoffs.end() && it->second.user_id == uid) d.handoffs.erase(it);
      return HttpResponse::Json(200, {{"ok", true}});
    });
  });

  // No session is asked for here, nor by the take and delete routes below.
  cloud.Route("api", "POST", "/auth/device-handoff", [](const HttpRequest& req, State& state) {
    auto in = JsonBody(req);
    if (in.refusal) return *in.refusal;
    std::string eph = Str(in.body, "eph_pub");
    if (eph.empty()) return ApiErr(400, {{"error", "eph_pub_missing"}});
    return state.With([&](Data& d) {
      std::string id = MailboxId();
      DeviceHandoff& h = d.device_handoffs[id];
      h.eph_pub = eph;
      h.label = Str(in.body, "label");
      // Any atom_id that is not a whole number is ignored and the field keeps its default. The
      // request still succeeds.
      if (auto a = in.body.find("atom_id"); a != in.body.end() && a->is_number_integer())
        h.atom_id = a->get<std::int64_t>();
      // The lifetime comes from the entry itself and is repeated in the answer, so ttl_s and
      // expires_at agree.
      h.expires = std::chrono::system_clock::now() + std::chrono::seconds(h.ttl_s);
      return HttpResponse::Json(201, {{"id", id}, {"expires_at", FormatTime(h.expires)}, {"ttl_s", h.ttl_s}});
    });
  });

  cloud.Route("api", "POST", "/auth/device-handoff/*", [](const HttpRequest& req, State& state) {
    // A path that does not end in "/take" gives "" and so a 404.
    std::string id = Tail(req.path, "/auth/device-handoff/", "/take");
    return state.With([&](Data& d) {
      auto it = d.device_handoffs.find(id);
      if (id.empty() || it == d.device_handoffs.end()) return ApiErr(404, {{"error", "not_found"}});
      DeviceHandoff& h = it->second;
      if (h.done) return ApiErr(410, {{"code", "handoff_used"}});
      if (std::chrono::system_clock::now() >= h.expires) return ApiErr(410, {{"code", "handoff_expired"}});
      // The sealed session goes out once, then the key (or the phone's word that none comes);
      // between the two the laptop hears that the session was taken and the key is awaited.
      bool give_session = h.approved && !h.session_b64.empty() && !h.session_taken;
      // A skipped key counts as ready, or the laptop would poll until the deadline for a key that
      // is not coming.
      bool give_key = h.approved && (!h.key_b64.empty() || h.key_skipped);
      // A usual run: 202 until approved, 200 with the session and done false, 202 with
      // session_taken true, 200 with the key and done true, then 410.
      if (!give_session && !give_key) {
        return HttpResponse::Json(202, {{"approved", h.approved},
                                        {"key_deposited", !h.key_b64.empty()},
                                        {"session_taken", h.session_taken},
                                        {"expires_at", FormatTime(h.expires)}});
      }
      // When session and key are both ready, one answer carries both and done is already true.
      json out = {{"done", give_key}, {"expires_at", FormatTime(h.expires)}};
      if (give_session) {
        out["session"] = h.session_b64;
        h.session_taken = true;
      }
      if (give_key) {
        // After a skip the answer says done but has no "key" member. That absence is how the
        // laptop learns of it.
        if (!h.key_b64.empty()) out["key"] = h.key_b64;
        h.done = true;
      }
      return HttpResponse::Json(200, out);
    });
  });

  cloud.Route("api", "DELETE", "/auth/device-handoff/*", [](const HttpRequest& req, State& state) {
    std::string id = Tail(req.path, "/auth/device-handoff/");
    state.With([&](Data& d) { d.device_handoffs.erase(id); });
    return HttpResponse::Json(200, {{"ok", true}});
  });

  cloud.Route("api", "POST", "/api/keys/devices", [](const HttpRequest& req, State& state) {
    auto in = JsonBody(req);
    if (in.refusal) return *in.refusal;
    std::string device_id = Str(in.body, "device_id");
    // Only laptops register by this route, and the device chooses its own id, which may not be
    // empty.
    if (device_id.empty() || Str(in.body, "kind") != "laptop") return ApiErr(400, {{"error", "bad_device"}});
    return state.With([&](Data& d) {
      std::string uid, token;
      if (auto refusal = Authorize(d, req, &uid, &token)) return *refusal;
      auto dev = d.devices.find(device_id);
      // A removed id cannot be registered again, even from a new session that is not bound to it.
      if (dev != d.devices.end() && dev->second.removed) return ApiErr(403, {{"code", "device_removed"}});
      Device& device = d.devices[device_id];
      // Has to be read before user_id is set below: an empty owner is what marks an entry that []
      // has just made.
      bool created = device.user_id.empty();
      device.user_id = uid;
      device.label = Str(in.body, "label");
      device.platform = Str(in.body, "platform");
      // Registering again updates owner, label and platform but keeps the place in the list and
      // the creation time.
      if (created) {
        device.kind = "laptop";
        device.seq = d.next_device++;
        device.created_at = base::FormatRFC3339Millis(std::chrono::system_clock::now());
      }
      // Ties the session to the device. Authorize relies on this to refuse removed devices, and
      // the list relies on it to mark the current one.
      d.sessions[token].device_id = device_id;
      return HttpResponse::Json(created ? 201 : 200, {{"ok", true}});
    });
  });

  // The account's devices in the order they came; the one the session registered is "current".
  cloud.Route("api", "GET", "/api/keys/devices", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid, token;
      if (auto refusal = Authorize(d, req, &uid, &token)) return *refusal;
      // Empty when the session registered no device, in which case no row is marked current.
      const std::string& own = d.sessions[token].device_id;
      std::vector<std::pair<std::int64_t, json>> rows;
      for (const auto& [id, dev] : d.devices) {
        if (dev.user_id != uid || dev.removed) continue;
        // A push-only entry hides its id, is not marked current and is refused by DELETE.
        // can_remove has three states: true, false, or null when it was not set.
        json row = {{"device_id", dev.push_only ? "" : id},
                    {"kind", dev.kind},
                    {"label", dev.label},
                    {"platform", dev.platform},
                    {"current", !dev.push_only && id == own},
                    {"can_remove", dev.can_remove ? json(*dev.can_remove) : json(nullptr)}};
        // Unknown times are left out of the row instead of being sent as empty text.
        if (!dev.created_at.empty()) row["created_at"] = dev.created_at;
        if (!dev.last_seen_at.empty()) row["last_seen_at"] = dev.last_seen_at;
        rows.emplace_back(dev.seq, std::move(row));
      }
      // seq was given at registration, so sorting by it restores the order of arrival. Rows with
      // equal numbers keep the order in which they were collected.
      std::stable_sort(rows.begin(), rows.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      json list = json::array();
      for (auto& [seq, row] : rows) list.push_back(std::move(row));
      return HttpResponse::Json(200, {{"devices", list}});
    });
  });

  // Removes another device of the account: its sessions answer device_removed from then on. The
  // device the call comes from is refused (409): it leaves by signing out.
  cloud.Route("api", "DELETE", "/api/keys/devices/*", [](const HttpRequest& req, State& state) {
    const std::string id = Tail(req.path, "/api/keys/devices/");
    return state.With([&](Data& d) {
      std::string uid, token;
      if (auto refusal = Authorize(d, req, &uid, &token)) return *refusal;
      auto dev = d.devices.find(id);
      // Unknown, foreign, already removed and push-only devices all answer the same 404.
      if (id.empty() || dev == d.devices.end() || dev->second.user_id != uid || dev->second.removed ||
          dev->second.push_only)
        return ApiErr(404, {{"error", "not_found"}});
      // Compared with the device bound to this session, so a session that has registered none can
      // remove any device of its account.
      if (id == d.sessions[token].device_id) return ApiErr(409, {{"error", "current_device"}});
      // The entry is flagged, not erased: Authorize and the registration route both look for the
      // flag. Without the entry, old sessions would work again and the id could come back.
      dev->second.removed = true;
      return HttpResponse::Json(200, {{"ok", true}});
    });
  });

  cloud.Route("api", "GET", "/user/profile", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      // The profile of any account can be read, not just the caller's. The session only has to be
      // valid.
      auto it = d.accounts.find(req.Query("userId"));
      if (it == d.accounts.end()) return ApiErr(404, {{"error", "not_found"}});
      return HttpResponse::Json(200, {{"user", UserJson(it->second)}});
    });
  });

  // The account's tasks: two fixed ones per account, named so that an update can tell whose a task
  // is without state of its own.
  cloud.Route("api", "GET", "/users/*", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      // A path without "/tasks" at the end gives "", which is no user's id, so it is refused here
      // too.
      if (Tail(req.path, "/users/", "/tasks") != uid) return ApiErr(403, {{"error", "not_your_tasks"}});
      json tasks = json::array();
      // The ids carry the owner, as in "t-42-1". The second title holds "<", ">" and "&", which a
      // client has to escape before showing it as HTML. The count in the answer is fixed at 2 and
      // must follow this bound.
      for (int i = 1; i <= 2; ++i) {
        tasks.push_back({{"task_id", "t-" + uid + "-" + std::to_string(i)},
                         {"title", i == 1 ? "Call the bank" : "Water <the> plants & herbs"},
                         {"status", "open"}});
      }
      return HttpResponse::Json(200, {{"tasks", tasks}, {"count", 2}});
    });
  });
  cloud.Route("api", "PUT", "/tasks/update/*", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      std::string id = Tail(req.path, "/tasks/update/");
      // Checks that the id starts with the caller's prefix. The closing dash matters: without it
      // user 4 would match "t-42-1". The number behind it is not checked, so "t-42-9" is accepted.
      if (id.rfind("t-" + uid + "-", 0) != 0) return ApiErr(404, {{"error", "no_such_task"}});
      json body = req.Json();
      if (!body.is_object()) return ApiErr(400, {{"error", "body_not_json"}});
      // The id from the path wins over any in the body. The body is echoed as the updated task but
      // not stored, so the list still shows the task as open.
      body["task_id"] = id;
      return HttpResponse::Json(200, {{"success", true}, {"task", body}});
    });
  });

  cloud.Route("api", "POST", "/api/ai/proxy/transcribe", [](const HttpRequest& req, State& state) {
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      std::string type = req.Header("content-type").value_or("");
      // Only the start of the header is compared. The boundary is not used to split the body,
      // which is merely searched for a part named "file".
      if (type.rfind("multipart/form-data; boundary=", 0) != 0)
        return ApiErr(400, {{"error", "not_multipart"}});
      if (req.body.find("name=\"file\"") == std::string::npos) return ApiErr(400, {{"error", "no_file"}});
      // The text is the scripted transcript, whatever audio was sent.
      return HttpResponse::Json(200, {{"text", d.transcript}});
    });
  });

  cloud.Route("api", "POST", "/api/ai/proxy/speech", [](const HttpRequest& req, State& state) {
    auto in = JsonBody(req);
    if (in.refusal) return *in.refusal;
    std::string text = Str(in.body, "text");
    return state.With([&](Data& d) {
      std::string uid;
      if (auto refusal = Authorize(d, req, &uid)) return *refusal;
      if (text.empty()) return ApiErr(400, {{"error", "no_text"}});
      // A request that names no voice is looked up as "", so it passes unless that is among the
      // refused ones.
      if (d.refused_voices.count(Str(in.body, "voice")))
        return ApiErr(422, {{"error", "voice_not_available"}});
      // The body is raw WAV, not JSON. Its length and level follow from the text alone, so the
      // same text gives the same bytes each time.
      return HttpResponse::Text(200, SpeechWav(text), "audio/wav");
    });
  });
}

}  // namespace quiv::testcloud
