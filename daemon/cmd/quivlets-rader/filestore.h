// A secret store in one private file, for test builds only: black-box tests point the daemon at it
// with --session-file so that a test never reaches the user's real keyring. A release build never
// makes one.
#pragma once

#include <mutex>
#include <string>

#include "internal/secrets/secrets.h"

namespace quiv::rader {

class FileStore final : public secrets::Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}
  base::Result<secrets::SecretBytes> Get(std::string_view name) override;
  base::Status Set(std::string_view name, std::string_view value) override;
  base::Status Delete(std::string_view name) override;

 private:
  std::mutex mu_;
  std::string path_;
};

}  // namespace quiv::rader
