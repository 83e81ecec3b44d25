// The two voice proxies: speech to text and text to speech.
#include "internal/apivell/apivell.h"
#include "internal/apivell/decode.h"
#include "internal/base/random.h"
#include "internal/base/text.h"

namespace quiv::apivell {

using nlohmann::json;

namespace {

// 32 MiB, the largest audio answer SpeechAs accepts.
constexpr std::size_t kSpeechCap = 32u << 20;
// Counted in runes, not bytes: 2000 letters of two bytes each still fit.
constexpr std::size_t kSpeechMaxRunes = 2000;

base::Error Voice(std::string reason, std::string message, bool retryable, bool refused = false) {
  VoiceError v;
  v.reason = std::move(reason);
  v.message = std::move(message);
  v.retryable = retryable;
  v.refused = refused;
  return MakeVoiceError(std::move(v));
}

// A cancelled or expired context passes through unchanged, so callers can tell it from an outage;
// any other failure becomes a retryable voice error.
base::Error VoiceTransport(const base::Error& e) {
  if (base::IsContextEnd(e)) return e;
  return Voice("voice_unavailable", "the speech proxy is unreachable", true);
}

// An integer member that fits 64 bits, or nullopt (missing, null or of another type).
std::optional<std::int64_t> IntOrNull(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  // A larger unsigned value would turn negative in the conversion below: 9223372036854775808 is
  // one too many and gives nullopt.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

// Sorts a refusal by status, and a 429 further by its body: a media unit means the daily voice
// limit, an integer daily_limit means the general one, and neither means too many requests at
// once. Only the last of these is retryable.
base::Error VoiceErr(const char* kind, int status, std::string_view body) {
  if (status == 401) return kErrUnauthorized;
  if (status == 429) {
    json j = json::parse(body, nullptr, false);
    // A body that is not a JSON object becomes an empty one, so the lookups find nothing and the
    // answer ends as voice_busy.
    if (!j.is_object()) j = json::object();
    std::string unit;
    if (auto it = j.find("media_unit"); it != j.end() && it->is_string()) unit = it->get<std::string>();
    if (!unit.empty()) {
      VoiceError v{"quota_exhausted", "daily voice limit reached", false, std::nullopt, false};
      nodeapi::Quota q;
      // The caller's "stt" or "tts" names the exhausted quota here; the general limit below is
      // "ai" for both.
      q.kind = nodeapi::QuotaKind(std::string(kind));
      q.used = IntOrNull(j, "media_daily_used");
      q.limit = IntOrNull(j, "media_daily_limit");
      q.unit = unit;
      v.quota = q;
      return MakeVoiceError(std::move(v));
    }
    if (IntOrNull(j, "daily_limit")) {
      VoiceError v{"quota_exhausted", "daily limit reached", false, std::nullopt, false};
      nodeapi::Quota q;
      q.kind = nodeapi::QuotaKind(std::string("ai"));
      q.used = IntOrNull(j, "daily_used");
      q.limit = IntOrNull(j, "daily_limit");
      v.quota = q;
      return MakeVoiceError(std::move(v));
    }
    return Voice("voice_busy", "too many voice requests at once", true);
  }
  std::string message = fmt::format("the speech proxy answered {}", status);
  // Retryable and refused are separate: a 422 is refused and final, a 502 is refused yet
  // retryable, a 503 is only retryable, and a 403 is neither.
  if (status < 500)
    return Voice("voice_unavailable", message, false, status == 400 || status == 404 || status == 422);
  return Voice("voice_unavailable", message, true, status == 502);
}

}  // namespace

base::Error MakeVoiceError(VoiceError e) {
  std::string text = e.reason + ": " + e.message;
  return base::Error::WithPayload(std::move(text), std::move(e));
}

const VoiceError* AsVoiceError(const base::Error& e) { return e.As<VoiceError>(); }

bool VoiceRefused(const base::Error& e) {
  const VoiceError* v = AsVoiceError(e);
  return v && v->refused;
}

nodeapi::Problem VoiceError::Problem() const {
  nodeapi::Problem p;
  p.reason = nodeapi::Reason(reason);
  p.message = message;
  p.retryable = retryable;
  p.quota = quota;
  return p;
}

json SpeechBody(std::string_view text, const std::optional<SpeechVoice>& voice) {
  json body = {{"provider", "sarvam"}, {"text", std::string(text)}};
  if (voice) {
    body["provider"] = voice->provider;
    if (!voice->voice.empty()) {
      body["voice"] = voice->voice;
      if (voice->provider == "google") {
        std::vector<std::string> parts;
        size_t start = 0;
        // Splits the voice name at its dashes to get the language: "en-US-Neural2-C" gives four
        // parts and "en-US". A name with fewer than three parts sends no language.
        for (;;) {
          size_t dash = voice->voice.find('-', start);
          // On the last part dash is npos, and substr cuts the huge length down to what remains.
          parts.push_back(voice->voice.substr(start, dash - start));
          if (dash == std::string::npos) break;
          start = dash + 1;
        }
        if (parts.size() >= 3) body["language"] = parts[0] + "-" + parts[1];
      }
    }
  }
  return body;
}

base::Result<std::string> Client::Transcribe(const base::Context& ctx, const std::string& token,
                                             std::string_view wav, int segment) const {
  // The audio is not escaped, so the boundary is random to make it very unlikely that it occurs in
  // the sound data.
  std::string boundary = base::RandomHex(16);
  std::string body;
  body.reserve(wav.size() + 512);
  body += "--" + boundary + "\r\n";
  body += fmt::format("Content-Disposition: form-data; name=\"file\"; filename=\"seg-{}.wav\"\r\n", segment);
  body += "Content-Type: audio/wav\r\n\r\n";
  body.append(wav);
  // The CRLF before the boundary belongs to the delimiter, not to the audio, and the multipart
  // format requires it.
  body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"provider\"\r\n\r\nsarvam\r\n";
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"language\"\r\n\r\nen\r\n";
  body += "--" + boundary + "--\r\n";
  egress::Request req;
  req.method = "POST";
  req.url = base() + "/api/ai/proxy/transcribe";
  req.body = std::move(body);
  req.headers.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
  Secret(token);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  auto a = Do(ctx, std::move(req));
  if (!a) return base::Fail(VoiceTransport(a.error()));
  if (a->status != 200) return base::Fail(VoiceErr("stt", a->status, a->body));
  json j = json::parse(a->body, nullptr, false);
  Obj o(j);
  std::string text = o.Str("text");
  // Only an answer that does not decode fails; an empty transcription is returned as an empty
  // string.
  if (!o.ok) return base::Fail(Voice("voice_unavailable", "the transcription answer is not JSON", true));
  return TrimSpace(text);
}

base::Result<std::string> Client::SpeechAs(const base::Context& ctx, const std::string& token,
                                           std::string_view text,
                                           const std::optional<SpeechVoice>& voice) const {
  size_t runes = base::RuneCount(text);
  // Checked before anything is sent, so an empty or overlong text costs no request.
  if (runes < 1 || runes > kSpeechMaxRunes) {
    return base::Failf("apivell: speech text must be 1..{} runes, got {}", kSpeechMaxRunes, runes);
  }
  egress::Request req;
  req.method = "POST";
  req.url = base() + "/api/ai/proxy/speech";
  // dump() throws on invalid UTF-8, so the text is made valid first.
  req.body = SpeechBody(base::ToValidUtf8(text), voice).dump();
  req.headers.emplace_back("Content-Type", "application/json");
  Secret(token);
  req.headers.emplace_back("Authorization", "Bearer " + token);
  req.max_body = kSpeechCap;
  // Sent with the HTTP client directly: no wipe hook on the voice client's audio.
  auto res = http_->Do(ctx, req);
  if (!res) {
    if (base::IsContextEnd(res.error())) return base::Fail(res.error());
    return base::Fail(VoiceTransport(WrapCause(kErrUnreachable, res.error())));
  }
  // The status arrived but the body broke off. Tested before the status, so cut-off audio is never
  // returned as a whole.
  if (res->body_error) {
    if (base::IsContextEnd(*res->body_error)) return base::Fail(*res->body_error);
    return base::Fail(Voice("voice_unavailable", "the audio did not arrive", true));
  }
  if (res->status != 200) {
    // Only the first 64 KiB are looked at. A longer JSON body no longer parses, so a 429 with one
    // reads as voice_busy.
    return base::Fail(VoiceErr("tts", res->status, std::string_view(res->body).substr(0, 65536)));
  }
  return std::move(res->body);
}

}  // namespace quiv::apivell
