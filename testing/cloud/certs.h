// The test cloud's own PKI: a CA and a certificate for 127.0.0.1, ::1 and localhost signed by it,
// made fresh in memory at every start, valid for a week.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace quiv::testcloud {

struct TestPki {
  std::string ca_pem;
  std::string leaf_pem;
  std::string leaf_key_pem;
};

base::Result<TestPki> MakeTestPki();

}  // namespace quiv::testcloud
