# Writes OUT, one C++ file that holds every file under DIR as quiv::shellmain::EmbeddedAssets(): the
# app serves its pages from memory, never from the disk.
file(GLOB_RECURSE files RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(body "")
foreach(f IN LISTS files)
  file(READ ${DIR}/${f} hex HEX)
  string(LENGTH "${hex}" n)
  math(EXPR bytes "${n} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(APPEND body "  a.emplace(\"${f}\", std::string(\"${escaped}\", ${bytes}));\n")
endforeach()
file(WRITE ${OUT}.tmp "// Made at build time from the assets folder; do not edit.\n#include <map>\n#include <string>\n\nnamespace quiv::shellmain {\nstd::map<std::string, std::string, std::less<>> EmbeddedAssets() {\n  std::map<std::string, std::string, std::less<>> a;\n${body}  return a;\n}\n}  // namespace quiv::shellmain\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
