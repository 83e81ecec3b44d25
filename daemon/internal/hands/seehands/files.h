// The read-only file hands: list, read and search inside granted folders.
#pragma once

#include <memory>
#include <string>

#include "internal/hands/engine.h"

namespace quiv::seehands {

inline constexpr size_t kListRead = 20000;
inline constexpr size_t kListReturn = 500;
inline constexpr size_t kReadLimit = 262144;
inline constexpr size_t kQueryMax = 200;
inline constexpr size_t kMaxHits = 50;
inline constexpr int kMaxVisited = 5000;
inline constexpr int kMaxDepth = 12;
inline constexpr int64_t kSearchFileMax = 1 << 20;
inline constexpr size_t kSnippetMax = 160;

class Files : public hands::Hand {
 public:
  Files(std::string tool, std::string kind, hands::GrantStore* grants,
        std::shared_ptr<const hands::Hardline> hl);

  base::Result<hands::Prepared> Prepare(const base::Context& ctx, const hands::Call& call,
                                        const hands::Env& env) override;
  base::Status Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) override;

 private:
  base::Status List(const hands::Resolved& r, const std::string& raw, hands::Output& out);
  base::Status Read(const hands::Resolved& r, const std::string& raw, hands::Output& out);
  base::Status Search(const base::Context& ctx, const hands::Job& job, hands::Output& out);

  std::string tool_;
  std::string kind_;
  hands::GrantStore* grants_;
  std::shared_ptr<const hands::Hardline> hl_;
};

class Screen;
class Clipboard;

// Registers the three file tools on the engine, then the screen look and the clipboard read for
// each source given.
base::Status Register(hands::Engine* engine, std::shared_ptr<Screen> screen = nullptr,
                      std::shared_ptr<Clipboard> clipboard = nullptr);

// The byte run without an incomplete UTF-8 sequence at its end.
std::string CutRune(std::string s);

}  // namespace quiv::seehands
