// The session descriptions of a call as this app trusts them: the fingerprint line the daemon's seal
// binds, the checks a friend's description passes before any media is set up for it, and the
// fingerprint of the certificate the friend's DTLS actually presented. Pure text work (GLib's
// digest and base64 only), so every rule is tested without a media graph.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace quiv::callrtc {

// A description longer than this is refused before it is read.
inline constexpr size_t kMaxSdp = 65536;

// The value of the first line of the form "a=fingerprint:<hash> <value>" (exactly one space between
// two runs of non-space characters, optional trailing spaces, tabs or carriage return); "" when there
// is none.
std::string FingerprintLine(std::string_view sdp);

// What a friend's description holds, once it passed.
struct RemoteSdp {
  std::string fingerprint;        // the first fingerprint line's value: "sha-256 AB:CD:..."
  std::string digest;             // its colon-separated hex, upper case
  int audio_mline = -1;           // the index of the one audio m-line
  std::vector<int> video_mlines;  // answered inactive
};

// One audio m-line over UDP/TLS/RTP/SAVPF offering opus/48000/2, any video m-lines (answered
// inactive), no other media, and a sha-256 fingerprint of 32 bytes first; anything else is refused
// with a text that names the rule, never the description.
base::Result<RemoteSdp> CheckRemote(std::string_view sdp);

// The SHA-256 of a certificate's DER (the first PEM block), "AB:CD:..." in upper case.
base::Result<std::string> CertFingerprint(std::string_view pem);

// Whether a certificate digest is the one a description names (letter case aside).
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace quiv::callrtc
