// The fingerprint check the app asks before it lifts a guard (the canvas unguards itself with it).
// `Available` says whether a biometric check can be used at all; `Evaluate` runs one with a reason
// the prompt shows and blocks until the user answers, the system gives up or 60 s pass; `Cancel`
// ends the evaluation in progress. Every outcome is one of four words.
//
// This build has no biometric service it can count on, so `Real` is the unavailable seam: not
// available, every evaluation answers "unavailable" at once, and there is nothing to cancel.
#pragma once

#include <string>

namespace quiv::touchid {

inline constexpr const char* kOK = "ok";
inline constexpr const char* kCancelled = "cancelled";
inline constexpr const char* kUnavailable = "unavailable";
inline constexpr const char* kDenied = "denied";

class Seam {
 public:
  virtual ~Seam() = default;
  virtual bool Available() = 0;
  virtual std::string Evaluate(const std::string& reason) = 0;
};

class Canceller {
 public:
  virtual ~Canceller() = default;
  virtual void Cancel() = 0;
};

// The native answer (1 ok, 2 cancelled, 3 unavailable, anything else denied) as its word.
std::string Word(int native);

class Real final : public Seam, public Canceller {
 public:
  bool Available() override { return false; }
  std::string Evaluate(const std::string&) override { return kUnavailable; }
  void Cancel() override {}
};

}  // namespace quiv::touchid
