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

// A friend's candidate ("candidate:…" or "a=candidate:…") whose address no peer can have: the
// unspecified address (0.0.0.0/8, ::), broadcast (255.255.255.255), multicast (224.0.0.0/4,
// ff00::/8) or link-local (169.254.0.0/16, fe80::/10). Linux delivers 0.0.0.0 to this machine, so
// such a candidate would have the call's checks sent here. A name (mDNS's "….local") or an outside
// address is not unreachable by this rule: ICE tries it.
bool UnreachableCandidate(std::string_view candidate);

// The description without its a=candidate lines at addresses no peer has (as above); `dropped`, when
// given, is told how many went.
std::string WithoutUnreachableCandidates(std::string_view sdp, int* dropped = nullptr);

// The session's ICE credentials: the first a=ice-ufrag and a=ice-pwd (session or media level); empty
// when a line is missing.
struct IceCredentials {
  std::string ufrag, pwd;
  bool operator==(const IceCredentials&) const = default;
};
IceCredentials IceCredentialsOf(std::string_view sdp);
// A re-offer restarts ICE when its credentials differ from the ones the friend gave before (RFC 8839
// §4.4.1.1.1): a new ufrag or a new pwd. A re-offer without credentials is no restart.
bool IceRestart(const IceCredentials& before, const IceCredentials& now);

}  // namespace quiv::callrtc
