// The on-device engine of local talks: a started engine is kept and reused by later talks while it is
// alive and the model file is the same; a dead one, or one for another file, is closed and a new one
// opened over the model file the store verified.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "internal/talk/models.h"
#include "internal/talk/talk.h"

namespace quiv::talk {

inline const base::Error kErrNoOnDevice =
    base::Error::Sentinel("talk: this build has no on-device speech engine");

class Local {
 public:
  // Opens an engine over a model file (the speech child, started and given the file).
  using Opener = std::function<base::Result<std::shared_ptr<LocalEngine>>(const std::string& path)>;
  // open absent: no on-device engine in this build. available: whether the engine can run here.
  Local(std::shared_ptr<Models> models, Opener open, std::function<bool()> available);

  // The engine for the current verified model, or the refusal (model_missing, voice_unavailable).
  base::Result<std::shared_ptr<LocalEngine>> Engine();
  // Forgets and closes the held engine.
  void Drop();
  bool Available() const;

 private:
  std::shared_ptr<Models> models_;
  Opener open_;
  std::function<bool()> available_;
  std::mutex mu_;  // held while an engine starts, so two talks never start two
  std::string path_;
  std::shared_ptr<LocalEngine> eng_;
};

}  // namespace quiv::talk
