/*
 * Reads and filters session descriptions as plain text, line by line, without a full SDP parser.
 * CheckRemote accepts or refuses a peer's description and returns its digest and m-line positions;
 * CertFingerprint writes a certificate's digest in the same form, so SameDigest can compare the
 * two. The other functions drop candidates whose address cannot be reached and tell from the ICE
 * credentials whether a description restarts ICE. Nothing here keeps state between calls, and the
 * line and word helpers return views into their input, which must outlive them.
 */
#include "internal/callrtc/sdp.h"

#include <arpa/inet.h>
#include <glib.h>

#include <algorithm>
#include <cctype>

namespace quiv::callrtc {

namespace {

// Splits at newlines and leaves any carriage return on the line for the callers to deal with. Text
// ending in a newline yields one empty last line: "a\nb\n" gives "a", "b" and "".
std::vector<std::string_view> SdpLines(std::string_view sdp) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= sdp.size()) {
    size_t end = sdp.find('\n', at);
    if (end == std::string_view::npos) end = sdp.size();
    out.push_back(sdp.substr(at, end - at));
    if (end == sdp.size()) break;
    at = end + 1;
  }
  return out;
}

bool NonSpace(char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Runs of blanks count as one separator and blanks at either end give no empty word, so a trailing
// carriage return or newline vanishes too.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && !NonSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && NonSpace(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// 32 bytes as two hex digits each, separated by colons.
bool Sha256Digest(std::string_view v) {
  // 64 digits and 31 colons make 95 characters, with a colon at every third place: 2, 5, 8 and so
  // on.
  if (v.size() != 32 * 3 - 1) return false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i % 3 == 2) {
      if (v[i] != ':') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(v[i]))) {
      return false;
    }
  }
  return true;
}

std::string UpperText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// Returns "<hash> <value>" from the first line of exactly that shape, its letter case kept, or an
// empty string when there is none. Lines of another shape are passed over, not reported.
std::string FingerprintLine(std::string_view sdp) {
  constexpr std::string_view kHead = "a=fingerprint:";
  for (std::string_view line : SdpLines(sdp)) {
    if (!line.starts_with(kHead)) continue;
    std::string_view rest = line.substr(kHead.size());
    size_t i = 0;
    while (i < rest.size() && NonSpace(rest[i])) ++i;
    // The hash name must be there and be followed by a space; a tab or the end of the line
    // disqualifies it.
    if (i == 0 || i >= rest.size() || rest[i] != ' ') continue;
    size_t j = i + 1;
    while (j < rest.size() && NonSpace(rest[j])) ++j;
    // A second space in a row leaves the value empty, so the line is skipped.
    if (j == i + 1) continue;
    // Only spaces or tabs may follow, then an optional carriage return.
    size_t k = j;
    while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
    if (k < rest.size() && rest[k] == '\r') ++k;
    if (k != rest.size()) continue;
    // Cut at the value's end, which leaves out trailing blanks and the carriage return.
    return std::string(rest.substr(0, j));
  }
  return "";
}

// Requires a sha-256 fingerprint and exactly one audio m-line, over UDP/TLS/RTP/SAVPF with Opus.
// Video m-lines are allowed and only noted; any other kind of media refuses the whole description.
base::Result<RemoteSdp> CheckRemote(std::string_view sdp) {
  if (sdp.empty() || sdp.size() > kMaxSdp) return base::Fail("callrtc: the description is empty or too long");
  RemoteSdp out;
  out.fingerprint = FingerprintLine(sdp);
  if (out.fingerprint.empty()) return base::Fail("callrtc: the description names no fingerprint");
  {
    // FingerprintLine puts exactly one space between hash and value, so the find cannot miss.
    const size_t sp = out.fingerprint.find(' ');
    const std::string hash = LowerText(out.fingerprint.substr(0, sp));
    const std::string value = out.fingerprint.substr(sp + 1);
    if (hash != "sha-256" || !Sha256Digest(value))
      return base::Fail("callrtc: the description's fingerprint is not sha-256");
    // Upper case is the form CertFingerprint writes.
    out.digest = UpperText(value);
  }
  // The m-lines, each with its formats and the rtpmap lines under it.
  struct MLine {
    std::string media, proto;
    std::vector<std::string> formats;
    std::vector<std::string> rtpmaps;  // "<pt> <encoding>", lower case
  };
  std::vector<MLine> mlines;
  for (std::string_view line : SdpLines(sdp)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      auto w = Words(line.substr(2));
      // Media, port and protocol are required; the formats from the fourth word on may be missing,
      // which for audio fails later at the Opus check.
      if (w.size() < 3) return base::Fail("callrtc: the description has a malformed m-line");
      MLine m;
      m.media = LowerText(w[0]);
      m.proto = UpperText(w[2]);
      for (size_t i = 3; i < w.size(); ++i) m.formats.emplace_back(w[i]);
      mlines.push_back(std::move(m));
    } else if (line.starts_with("a=rtpmap:") && !mlines.empty()) {
      // An rtpmap belongs to the m-line above it; one before the first m-line is ignored.
      // "a=rtpmap:111 OPUS/48000/2" is kept as "111 opus/48000/2".
      mlines.back().rtpmaps.push_back(LowerText(line.substr(9)));
    }
  }
  for (size_t i = 0; i < mlines.size(); ++i) {
    const MLine& m = mlines[i];
    if (m.media == "video") {
      // Positions count all m-lines from 0, whatever their kind: with audio first and video
      // second, audio is 0 and video is 1.
      out.video_mlines.push_back(static_cast<int>(i));
      continue;
    }
    if (m.media != "audio") return base::Fail("callrtc: the description offers media other than sound");
    if (out.audio_mline >= 0) return base::Fail("callrtc: the description has more than one audio m-line");
    if (m.proto != "UDP/TLS/RTP/SAVPF")
      return base::Fail("callrtc: the audio m-line is not UDP/TLS/RTP/SAVPF");
    bool opus = false;
    for (const std::string& map : m.rtpmaps) {
      auto w = Words(map);
      if (w.size() < 2) continue;
      // The mapping counts only if the m-line lists its payload type: "111 opus/48000/2" is no
      // offer when the formats are "0 8".
      const bool listed = std::find(m.formats.begin(), m.formats.end(), std::string(w[0])) != m.formats.end();
      if (listed && w[1] == "opus/48000/2") opus = true;
    }
    if (!opus) return base::Fail("callrtc: the audio m-line offers no opus/48000/2");
    out.audio_mline = static_cast<int>(i);
  }
  if (out.audio_mline < 0) return base::Fail("callrtc: the description has no audio m-line");
  return out;
}

// Hashes the DER bytes inside the PEM block, not the text, so line breaks in the PEM do not change
// the result. Only the first certificate in the text is used.
base::Result<std::string> CertFingerprint(std::string_view pem) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  const size_t b = pem.find(kBegin);
  if (b == std::string_view::npos) return base::Fail("callrtc: no certificate in the PEM text");
  const size_t e = pem.find(kEnd, b + kBegin.size());
  if (e == std::string_view::npos) return base::Fail("callrtc: the certificate's PEM block has no end");
  std::string body;
  for (char c : pem.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') {
      body.push_back(c);
    } else if (c != '\r' && c != '\n' && c != ' ' && c != '\t') {
      // Checked here because GLib's decoder skips characters it does not know instead of failing.
      return base::Fail("callrtc: the certificate's PEM block is not base64");
    }
  }
  // Base64 comes in groups of four, padding included; the decoder would not report a short last
  // group.
  if (body.empty() || body.size() % 4 != 0)
    return base::Fail("callrtc: the certificate's PEM block is not base64");
  gsize len = 0;
  guchar* der = g_base64_decode(body.c_str(), &len);
  if (!der || len == 0) {
    g_free(der);
    return base::Fail("callrtc: the certificate's PEM block is not base64");
  }
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, der, len);
  guint8 digest[32];
  gsize dlen = sizeof(digest);
  g_checksum_get_digest(sum, digest, &dlen);
  g_checksum_free(sum);
  g_free(der);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (gsize i = 0; i < dlen; ++i) {
    if (i) out.push_back(':');
    // High half of the byte first: 0xAF is written "AF".
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// Hex case does not matter, but an empty digest matches nothing, not even another empty one, so a
// missing value cannot pass as equal.
bool SameDigest(std::string_view a, std::string_view b) {
  return !a.empty() && a.size() == b.size() && UpperText(a) == UpperText(b);
}

namespace {

// Takes the four address bytes in network order, as inet_pton writes them.
bool UnreachableV4(const unsigned char* b) {
  if (b[0] == 0) return true;                                                 // this network, 0.0.0.0/8
  if (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255) return true;  // broadcast
  // The top four bits 1110 cover first bytes 224 to 239.
  if ((b[0] & 0xf0) == 0xe0) return true;                                     // multicast, 224.0.0.0/4
  return b[0] == 169 && b[1] == 254;                                          // link-local
}

}  // namespace

// True only for an address that parses and falls in one of the ranges below. Lines that are too
// short and host names, such as mDNS ones, give false and so are kept by the filter.
bool UnreachableCandidate(std::string_view candidate) {
  if (candidate.starts_with("a=")) candidate.remove_prefix(2);
  // candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type> …
  const auto w = Words(candidate);
  if (w.size() < 6) return false;
  std::string address(w[4]);
  // inet_pton takes neither brackets nor a zone, so "[fe80::1%eth0]" becomes "fe80::1" in these
  // two steps.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']')
    address = address.substr(1, address.size() - 2);
  if (const size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
  unsigned char b[16];
  if (inet_pton(AF_INET, address.c_str(), b) == 1) return UnreachableV4(b);
  if (inet_pton(AF_INET6, address.c_str(), b) != 1) return false;
  if (std::all_of(b, b + 16, [](unsigned char x) { return x == 0; })) return true;  // ::
  if (b[0] == 0xff) return true;                                                    // multicast
  // The mask looks at the first ten bits only, so fe80 to febf all match.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;                           // fe80::/10
  // An IPv4 address written as IPv6 (::ffff:a.b.c.d) is judged as that address.
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped, kMapped + 12, b) && UnreachableV4(b + 12);
}

// Copies the description without its unreachable candidates and, when `dropped` is not null,
// writes their number there, 0 included.
std::string WithoutUnreachableCandidates(std::string_view sdp, int* dropped) {
  std::string out;
  out.reserve(sdp.size());
  int n = 0;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t end = sdp.find('\n', at);
    // The newline stays part of the line, so kept lines are copied byte for byte with their own
    // endings, and a last line without one gains none.
    end = end == std::string_view::npos ? sdp.size() : end + 1;
    const std::string_view line = sdp.substr(at, end - at);
    if (line.starts_with("a=candidate:") && UnreachableCandidate(line)) {
      ++n;
    } else {
      out.append(line);
    }
    at = end;
  }
  if (dropped) *dropped = n;
  return out;
}

// The first non-empty value of each kind wins, whether it stands above the m-lines or under one; a
// value not found stays empty.
IceCredentials IceCredentialsOf(std::string_view sdp) {
  IceCredentials out;
  for (std::string_view line : SdpLines(sdp)) {
    // A carriage return left on would make equal credentials look changed between CRLF and LF
    // texts.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.remove_suffix(1);
    if (out.ufrag.empty() && line.starts_with("a=ice-ufrag:")) out.ufrag = line.substr(12);
    if (out.pwd.empty() && line.starts_with("a=ice-pwd:")) out.pwd = line.substr(10);
  }
  return out;
}

// A change in either value is enough. With `before` still empty, any credentials count as a
// change.
bool IceRestart(const IceCredentials& before, const IceCredentials& now) {
  // A description without credentials says nothing about ICE, so it is not taken for a restart.
  if (now.ufrag.empty() && now.pwd.empty()) return false;
  return now.ufrag != before.ufrag || now.pwd != before.pwd;
}

}  // namespace quiv::callrtc
