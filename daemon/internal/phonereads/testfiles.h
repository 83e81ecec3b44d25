// What the phone reads' tests share: writing a file of a made-up repository or projects folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quiv::phonereads {

// Writes text to path, replacing what was there and making the folders on the way.
inline void Put(const std::string& path, std::string_view text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace quiv::phonereads
