// The file line that opens a file message's body ("📄 report.pdf · 1.5 MB"), the file-name rules
// and the extension tables that uploads, received media and saving share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quiv::media {

struct FileLine {
  std::string name;
  std::string caption;
  int64_t size = 0;
  bool ok = false;  // the first line is a file line
};

std::string EncodeFileBody(std::string_view name, int64_t size, std::string_view caption);
FileLine DecodeFileBodySize(std::string_view body);

// Control and direction marks become spaces, white space collapses, at most 120 code points
// keeping the extension, "file" for nothing.
std::string CleanFileName(std::string_view name);
// "512 B", "1.5 KB", "1 MB", "100 MB", "1024 KB".
std::string HumanFileSize(int64_t size);
// The size of a file line's size text ("1.5 MB"); 0 for anything else or above 2^40.
int64_t ParseFileSize(std::string_view text);
// The lower-cased extension of a name's base ("" when it has none).
std::string FileExt(std::string_view name);
// Extensions only ever shared, never sent or saved from this laptop.
bool IsBlockedExt(std::string_view ext);
// The type a received plain file gets from its extension; "" when the table has none.
std::string MimeForExt(std::string_view ext);
// The object extension (with its dot) for an upload's type; ".bin" for anything else.
std::string ExtForMime(std::string_view mime);

}  // namespace quiv::media
