// Trust-on-first-use pins of friends' call keys. The first key the directory gives for a friend is
// pinned and kept in call-pins.json; a different key later is held in memory as a pending change that
// blocks calls with that friend until the user accepts it with a gesture. A directory that swaps a
// key therefore cannot silently take over a friend's calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "pkg/nodeapi/types.h"

namespace quiv::calls {

using PinLog = std::function<void(const std::string& msg, const std::vector<std::string>& kv)>;

struct KeyCheck {
  bool changed = false;
  std::string old_fp, new_fp;
};

struct PendingPin {
  std::string key, old_fp, new_fp;
};

class PinStore {
 public:
  // An empty path keeps the pins in memory only. A file that cannot be read is an error; one that
  // does not parse, or of another version, is set aside as "<path>.corrupt-<unix s>".
  static base::Result<std::shared_ptr<PinStore>> Open(const std::string& path,
                                                      std::shared_ptr<clock::Clock> clk, PinLog log);

  void ForAtom(const std::string& atom);
  std::optional<std::string> Get(const std::string& peer);
  KeyCheck Check(const std::string& peer, std::string_view key);
  bool Blocked(const std::string& peer);
  std::optional<PendingPin> Pending(const std::string& peer);
  base::Result<nodeapi::CallPin> Accept(const std::string& peer, const std::string& fingerprint);
  std::vector<nodeapi::CallPin> List(const std::function<std::string(const std::string&)>& name = {});
  std::string Atom();

 private:
  struct Rec {
    std::string key;  // standard base64 of 32 bytes
    std::int64_t first = 0, accepted = 0;
  };
  struct Change {
    std::string key;
    clock::Time at;
  };
  PinStore(std::string path, std::shared_ptr<clock::Clock> clk, PinLog log)
      : path_(std::move(path)), clk_(std::move(clk)), log_(std::move(log)) {}
  void WriteLocked();
  nodeapi::CallPin ShownLocked(const std::string& peer, const Rec& r);
  std::int64_t NowS();

  const std::string path_;
  const std::shared_ptr<clock::Clock> clk_;
  const PinLog log_;
  std::mutex mu_;
  std::string atom_;
  std::map<std::string, Rec> pins_;
  std::map<std::string, Change> pending_;
};

// Opens pins at `path`; exposed for the daemon's start-up, which stops on the error.
inline base::Result<std::shared_ptr<PinStore>> OpenPins(const std::string& path,
                                                        std::shared_ptr<clock::Clock> clk, PinLog log) {
  return PinStore::Open(path, std::move(clk), std::move(log));
}

}  // namespace quiv::calls
