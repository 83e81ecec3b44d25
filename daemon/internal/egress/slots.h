// Package-private: reading the replacement roots slot and checking PEM texts.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quiv::egress {

std::shared_ptr<const std::string> ReplacementRoots();
int CountPemCertificates(std::string_view pem);

}  // namespace quiv::egress
