// The hands that change files in granted folders: write, edit, append and save, tidy and trash. A file
// changes only as approved or not at all, and a version it replaces is kept first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clock/clock.h"
#include "internal/hands/engine.h"

namespace quiv::writehands {

// A source of bytes: up to n bytes into buf, 0 at the end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// An attachment's bytes as the host streams them.
class Stream : public Reader {
 public:
  virtual void Close() {}
};

struct AttachmentMeta {
  int64_t size = 0;
  std::string sha256;  // hex, any case; may be empty
};

class Attachments {
 public:
  virtual ~Attachments() = default;
  virtual base::Result<AttachmentMeta> Meta(const base::Context& ctx, const std::string& id) = 0;
  virtual base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, const std::string& id) = 0;
};

struct TrashRow {
  std::string path;
  bool ok = false;
};

// The way to the system Trash: one row per given absolute path. An error means the whole request failed.
class Trasher {
 public:
  virtual ~Trasher() = default;
  virtual base::Result<std::vector<TrashRow>> Trash(const base::Context& ctx,
                                                    const std::vector<std::string>& paths) = 0;
};

struct Deps {
  hands::GrantStore* grants = nullptr;
  std::shared_ptr<Trasher> trash;
  std::shared_ptr<Attachments> attachments;
  std::shared_ptr<clock::Clock> clock;
};

class Writer : public hands::Hand {
 public:
  base::Result<hands::Prepared> Prepare(const base::Context& ctx, const hands::Call& call,
                                        const hands::Env& env) override;
  base::Status Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) override;

 private:
  friend base::Result<std::shared_ptr<Writer>> NewWriter(const std::string& tool, Deps d);
  Writer(std::string kind, Deps d) : kind_(std::move(kind)), d_(std::move(d)) {}

  std::string kind_;
  Deps d_;
};

base::Result<std::shared_ptr<Writer>> NewWriter(const std::string& tool, Deps d);

class Tidy : public hands::Hand {
 public:
  explicit Tidy(Deps d) : d_(std::move(d)) {}
  base::Result<hands::Prepared> Prepare(const base::Context& ctx, const hands::Call& call,
                                        const hands::Env& env) override;
  base::Status Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) override;

  // One planned file: the path as the call wrote it, its resolution and its signature ("new": none).
  struct Item;

 private:
  friend class TrashHand;
  struct Plan;
  struct Batch;
  base::Result<Item> Look(const std::string& raw, bool must_exist) const;
  base::Result<Plan> Read(const std::string& args) const;
  base::Status Move(Batch& b, const Item& s, const Item& d) const;

  Deps d_;
};

class TrashHand : public hands::Hand {
 public:
  explicit TrashHand(Deps d) : d_(d), t_(d) {}
  base::Result<hands::Prepared> Prepare(const base::Context& ctx, const hands::Call& call,
                                        const hands::Env& env) override;
  base::Status Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) override;

 private:
  struct Items;
  base::Result<Items> List(const std::string& args) const;

  Deps d_;
  Tidy t_;
};

// Puts the write hands on the engine, always on the engine's own grant store: write, edit, append and
// tidy; save only with attachments, trash only with a way to the Trash.
base::Status Register(hands::Engine* engine, Deps d);

// Saves received bytes under the resolved name, or the first free "name (n).ext" after it, marked as
// downloaded; gives the base name it used.
base::Result<std::string> SaveBytes(std::string_view bytes, const hands::Resolved& r);
// For tests: runs between SaveBytes' look at a free name and its rename onto it, with the name.
void SetSaveRaceHook(std::function<void(const std::string& rel)> hook);

}  // namespace quiv::writehands
