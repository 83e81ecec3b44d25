/*
 * Writes files for four tools in two stages. Prepare changes nothing: it checks the arguments
 * against the target and returns a preview diff and a fingerprint of what it saw. Run takes the
 * same arguments and that fingerprint, looks at the target again, refuses if the two no longer
 * agree, and fills a WritePlan that Commit carries out through PutAtomicMarked. SaveBytes stands
 * apart from both stages: it takes bytes directly and looks for an unused name instead of
 * replacing a file.
 */
#include <sys/stat.h>

#include <functional>
#include <mutex>

#include "internal/base/text.h"
#include "internal/hands/writehands/diff.h"
#include "internal/hands/writehands/ops.h"
#include "internal/hands/writehands/writehands.h"

namespace quiv::writehands {

namespace {

struct WriteArgs {
  std::string path, content, old_text, new_text, base_hash, attachment_id;
};

// Both Prepare and Run parse the raw arguments through here. A missing or null key leaves its
// field empty, so later checks see no difference between absent and empty; unknown keys are
// ignored.
base::Result<WriteArgs> ParseArgs(const std::string& raw) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, which the next
  // line turns into a refusal.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail(Bad("the arguments are not an object"));
  WriteArgs a;
  std::pair<const char*, std::string*> keys[] = {
      {"path", &a.path},         {"content", &a.content},     {"old_text", &a.old_text},
      {"new_text", &a.new_text}, {"base_hash", &a.base_hash}, {"attachment_id", &a.attachment_id},
  };
  for (auto& [key, field] : keys) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return base::Fail(Bad("the arguments are not an object"));
    *field = it->get<std::string>();
  }
  if (a.path.empty()) return base::Fail(Bad("a path is required"));
  return a;
}

base::Status OkText(std::string_view s) {
  // Size is tested first, so oversized text is refused before IsText scans it.
  if (static_cast<int64_t>(s.size()) > kTextMax) {
    return base::Fail(hands::Refuse("too_large", "too much text for one call"));
  }
  if (!IsText(s)) return base::Fail(Bad("text only"));
  return {};
}

// The first place of `passage` in `text`, and whether it is there once (non-overlapping places counted).
std::pair<size_t, size_t> Occurrences(std::string_view text, std::string_view passage) {
  size_t first = text.find(passage);
  if (first == std::string_view::npos) return {first, 0};
  // The search resumes after the whole first match: "aa" in "aaaa" gives 2, in "aaa" gives 1. A
  // count of 2 means two or more. An empty passage would match at its own place again and also
  // count 2, so callers refuse it themselves.
  size_t second = text.find(passage, first + passage.size());
  return {first, second == std::string_view::npos ? 1 : 2};
}

// The range must lie inside the text: substr throws when `at` + `len` is past the end. Callers
// pass the place and length of a match just found.
std::string Replaced(std::string_view text, size_t at, size_t len, std::string_view with) {
  std::string out;
  out.reserve(text.size() - len + with.size());
  out.append(text.substr(0, at)).append(with).append(text.substr(at + len));
  return out;
}

// What Run decides and Commit carries out. `reader` is borrowed, so whatever it points to must
// outlive the Commit call. `sig` stays "new" when Run found no file at the target.
struct WritePlan {
  Reader* reader = nullptr;
  mode_t mode = 0644;
  bool keep = false;
  std::string sig = "new";
  // Set when the content is in memory and can be hashed ahead. A streamed save sets `hash`
  // instead, because its sum is known only once the stream has been read.
  std::string sha;
  std::function<std::string()> hash;
  std::function<base::Status()> final_check;
};

std::string ShownPath(const hands::Resolved& r) {
  return r.rel.empty() || r.rel == "." ? r.grant.path : r.grant.path + "/" + r.rel;
}

base::Status Commit(const base::Context& ctx, const Deps& d, const hands::Folder& root,
                    const hands::Resolved& r, WritePlan& plan, hands::Output& out) {
  bool had = plan.sig != "new";
  Keeper keeper(d.trash, NowOf(d));
  std::optional<Kept> kept;
  // Handed to PutAtomicMarked as the last say on the write: a failure returned here makes Commit
  // fail without a result or a journal row.
  LastLook look = [&]() -> base::Status {
    if (plan.final_check) {
      if (auto st = plan.final_check(); !st) return st;
    }
    auto now = LstatRegular(root, r.rel);
    if (!now) return base::Fail(now.error());
    // The target must be as Run found it: still absent if it was absent, still present with the
    // same signature if it was there. A file that appeared, vanished or changed in between is
    // refused.
    if (now->has_value() != had || (had && SigOf(**now) != plan.sig)) return base::Fail(Changed());
    if (!plan.keep || !had) return {};
    auto k = keeper.KeepOld(ctx, root, r.grant.real_path, r.rel, **now);
    if (!k) return base::Fail(k.error());
    // Keeping the old file takes time, so the signature is compared once more. Without this, an
    // edit made meanwhile could be replaced while the kept copy lacks it. `kept` is set only after
    // this passes.
    auto again = LstatRegular(root, r.rel);
    if (!again || !again->has_value() || SigOf(**again) != plan.sig) return base::Fail(Changed());
    kept = *k;
    return {};
  };
  // The `!had` argument asks for a name that must still be unused; SaveBytes passes true for the
  // same reason.
  auto n = PutAtomicMarked(root, r.rel, *plan.reader, plan.mode, !had, look, nullptr);
  if (!n) return base::Fail(n.error());
  // Must follow the write: for a save, `hash` reads the sum gathered while the stream was
  // consumed.
  std::string sha = plan.hash ? plan.hash() : plan.sha;
  out.data = {{"path", ShownPath(r)}, {"written", true}, {"bytes", *n}, {"replaced", had}, {"sha256", sha}};
  if (kept) out.data["kept"] = kept->where;
  out.tainting = false;
  out.bytes = *n;
  out.objects = 1;
  // The journal row comes after the write has succeeded, so a refused replacement leaves none.
  if (kept) {
    base::Time now = NowOf(d);
    AppendJournal(root, {JournalRow{RandHex(6), RandHex(6), now, "replace", r.rel, "", kept, false}});
  }
  return {};
}

// The name with its stem shortened until it fits both the 255 UTF-16 units other systems allow and
// the 255 bytes this one does.
std::string FitName(std::string stem, const std::string& suffix, const std::string& ext) {
  auto units = [](std::string_view s) {
    size_t n = 0;
    // DecodeRune sets `len` to the bytes it consumed, which moves the loop on. Code points from
    // 0x10000 up take a surrogate pair in UTF-16, hence 2.
    for (size_t i = 0, len = 1; i < s.size(); i += len) n += base::DecodeRune(s, i, len) >= 0x10000 ? 2 : 1;
    return n;
  };
  auto too_long = [&] {
    std::string all = stem + suffix + ext;
    return units(all) >= 256 || all.size() > 255;
  };
  while (!stem.empty() && too_long()) {
    // Steps back over continuation bytes (10xxxxxx) so that a whole code point is dropped: for C3
    // A9 both bytes go, never just the second.
    size_t i = stem.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(stem[i]) & 0xC0) == 0x80) --i;
    stem.resize(i);
    // A cut can leave a dot, space or joiner at the end of the stem, so these go too. A name that
    // already fits is not trimmed.
    while (!stem.empty()) {
      if (stem.back() == '.' || stem.back() == ' ') {
        stem.pop_back();
      } else if (stem.size() >= 3 && stem.compare(stem.size() - 3, 2, "\xE2\x80") == 0 &&
                 (stem.back() == '\x8C' || stem.back() == '\x8D')) {
        stem.resize(stem.size() - 3);  // a zero-width joiner or non-joiner
      } else {
        break;
      }
    }
  }
  return stem + suffix + ext;
}

}  // namespace

base::Result<std::shared_ptr<Writer>> NewWriter(const std::string& tool, Deps d) {
  static const std::pair<const char*, const char*> kKinds[] = {
      {"laptop_files_write", "file_write"},
      {"laptop_files_edit", "file_edit"},
      {"laptop_files_append", "file_append"},
      {"laptop_files_save", "file_save"},
  };
  std::string kind;
  for (const auto& [t, k] : kKinds) {
    if (tool == t) kind = k;
  }
  if (kind.empty()) return base::Failf("writehands: {} is not a write tool", tool);
  // Only saving reads attachments, so the other kinds can be built without that route.
  if (kind == "file_save" && !d.attachments) return base::Fail("writehands: save needs the attachment route");
  if (!d.grants) return base::Fail("writehands: grants are required");
  return std::shared_ptr<Writer>(new Writer(std::move(kind), std::move(d)));
}

base::Result<hands::Prepared> Writer::Prepare(const base::Context& ctx, const hands::Call& call,
                                              const hands::Env&) {
  auto a = ParseArgs(call.args);
  if (!a) return base::Fail(a.error());
  auto t = FindTarget(d_.grants, a->path);
  if (!t) return base::Fail(t.error());
  hands::Prepared p;
  p.kind = kind_;
  p.paths.push_back(hands::PathUse{a->path, true, !t->st, false});
  const hands::Folder& root = t->root;
  const std::string& rel = t->res.rel;
  if (kind_ == "file_edit") {
    if (!t->st) return base::Fail(hands::Refuse("not_found", "that file is not there"));
    if (a->old_text.empty()) return base::Fail(Bad("the passage to change is required"));
    if (a->old_text == a->new_text) return base::Fail(Bad("nothing to change"));
    if (auto st = OkText(a->old_text); !st) return base::Fail(st.error());
    if (auto st = OkText(a->new_text); !st) return base::Fail(st.error());
    auto f = ReadFileBelow(root, rel, kReadMax);
    if (!f) return base::Fail(f.error());
    if (!IsText(f->bytes)) return base::Fail(Bad("that file is not text"));
    std::string h = Sha(f->bytes);
    auto [at, count] = Occurrences(f->bytes, a->old_text);
    // The caller's hash is optional and compared in lower case. A hash that differs and a passage
    // that is gone get the same answer, since both mean the caller worked from other content.
    if ((!a->base_hash.empty() && AsciiLower(a->base_hash) != h) || count == 0) return base::Fail(Changed());
    if (count > 1) return base::Fail(Bad("that passage is in the file more than once; name more of it"));
    p.bytes = static_cast<int64_t>(a->new_text.size());
    // The hash covers the whole file, so Run refuses after a change anywhere in it, not just in
    // the passage.
    p.fingerprint = h;
    p.diff = PreviewDiff(f->bytes, Replaced(f->bytes, at, a->old_text.size(), a->new_text));
    if (p.diff.empty()) p.diff = PassageDiff(a->old_text, a->new_text);
    return p;
  }
  if (kind_ == "file_save") {
    if (a->attachment_id.empty() || a->attachment_id.size() > 200) {
      return base::Fail(Bad("an attachment is required"));
    }
    auto meta = d_.attachments->Meta(ctx, a->attachment_id);
    if (!meta) return base::Fail(Bad("that attachment is not available"));
    if (meta->size > kAttachMax) {
      return base::Fail(hands::Refuse("too_large", "that attachment is too large to save here"));
    }
    p.bytes = meta->size;
    // Ties the approval to the target's state, the attachment's id and its promised hash; Run
    // splits the three apart again.
    p.fingerprint = (t->st ? SigOf(*t->st) : "new") + "|" + a->attachment_id + "|" + meta->sha256;
    return p;
  }
  if (kind_ == "file_write") {
    if (auto st = OkText(a->content); !st) return base::Fail(st.error());
    p.bytes = static_cast<int64_t>(a->content.size());
    std::optional<std::string> current;
    if (t->st) {
      p.fingerprint = SigOf(*t->st);
      auto f = ReadFileBelow(root, rel, kReadMax);
      // A file that can't be read here or isn't text may still be replaced; it only leaves
      // `current` unset, which affects the preview alone.
      if (f && IsText(f->bytes)) current = std::move(f->bytes);
    } else {
      p.fingerprint = "new";
    }
    // Comparing with an empty text would show a non-empty file as if it had nothing in it, so the
    // new content is listed plainly instead.
    if (t->st && t->st->st_size > 0 && !current && !a->content.empty()) {
      p.diff = PlainLines(a->content);
    } else {
      p.diff = PreviewDiff(current.value_or(""), a->content);
    }
    return p;
  }
  // file_append
  if (a->content.empty()) return base::Fail(Bad("nothing to add"));
  if (auto st = OkText(a->content); !st) return base::Fail(st.error());
  p.bytes = static_cast<int64_t>(a->content.size());
  if (t->st) {
    auto f = ReadFileBelow(root, rel, kReadMax);
    if (!f) return base::Fail(f.error());
    if (!IsText(f->bytes)) return base::Fail(Bad("that file is not text"));
    // Run writes the old content back together with the addition, so the fingerprint is taken from
    // the content itself rather than from the file's signature.
    p.fingerprint = Sha(f->bytes);
  } else {
    p.fingerprint = "new";
  }
  p.diff = PreviewDiff("", a->content);
  return p;
}

base::Status Writer::Run(const base::Context& ctx, const hands::Job& job, hands::Output& out) {
  if (job.resolved.size() != 1) return base::Fail("no path");
  auto a = ParseArgs(job.call.args);
  if (!a) return base::Fail(a.error());
  const hands::Resolved& r = job.resolved[0];
  auto root = OpenRoot(r.grant);
  if (!root) return base::Fail(root.error());
  auto st = LstatRegular(*root, r.rel);
  if (!st) return base::Fail(st.error());
  WritePlan plan;
  if (*st) {
    // A replaced file keeps its permission bits, without set-id or sticky bits; a new one gets the
    // plan's 0644.
    plan.mode = (*st)->st_mode & 0777;
    plan.sig = SigOf(**st);
  }
  const std::string& fp = job.prep.fingerprint;
  std::string content;
  StringReader text("");
  std::unique_ptr<Stream> stream;
  std::optional<LimitReader> limit;
  std::optional<HashReader> hashed;
  // Declared after `stream` and so destroyed before it: the stream is closed while it still
  // exists, on early returns as well.
  struct Closer {
    std::unique_ptr<Stream>& s;
    ~Closer() {
      if (s) s->Close();
    }
  } closer{stream};
  if (kind_ == "file_edit") {
    if (!*st) return base::Fail(Changed());
    auto f = ReadFileBelow(*root, r.rel, kReadMax, **st);
    if (!f) return base::Fail(f.error());
    auto [at, count] = Occurrences(f->bytes, a->old_text);
    // Occurrences is run again because the offset isn't carried over from Prepare; the hash shows
    // that the offset belongs to the content that was previewed.
    if (Sha(f->bytes) != fp || a->old_text.empty() || count != 1) return base::Fail(Changed());
    content = Replaced(f->bytes, at, a->old_text.size(), a->new_text);
    plan.keep = true;
  } else if (kind_ == "file_save") {
    // The signature comes first and the promised hash last; the id between may hold any character.
    size_t first = fp.find('|'), last = fp.rfind('|');
    // For "S|a|b|h" the bars used are at 1 and 5, which gives signature "S", id "a|b" and hash
    // "h". A single bar makes `first` equal `last` and is refused.
    if (first == std::string::npos || last == first || fp.substr(0, first) != plan.sig ||
        fp.substr(first + 1, last - first - 1) != a->attachment_id) {
      return base::Fail(Changed());
    }
    auto s = d_.attachments->Open(ctx, a->attachment_id);
    if (!s || !*s) return base::Fail("attachment unavailable");
    stream = std::move(*s);
    // One byte above the largest size Prepare accepts, so an attachment of exactly that size isn't
    // cut short.
    limit.emplace(stream.get(), kAttachMax + 1);
    hashed.emplace(&*limit, fp.substr(last + 1));
    plan.reader = &*hashed;
    plan.final_check = [&] { return hashed->FinalCheck(); };
    plan.hash = [&] { return hashed->Sum(); };
    plan.keep = static_cast<bool>(*st);
  } else if (kind_ == "file_write") {
    // The first test catches a file that appeared since Prepare said "new" and one that has since
    // gone; the second catches a file that is there both times but differs.
    if (static_cast<bool>(*st) != (fp != "new") || (*st && plan.sig != fp)) return base::Fail(Changed());
    content = a->content;
    plan.keep = static_cast<bool>(*st);
  } else {
    if (*st) {
      auto f = ReadFileBelow(*root, r.rel, kReadMax, **st);
      if (!f) return base::Fail(f.error());
      if (Sha(f->bytes) != fp) return base::Fail(Changed());
      content = std::move(f->bytes);
    } else if (fp != "new") {
      return base::Fail(Changed());
    }
    // Checked before joining, and for a new file too, where `content` is still empty.
    if (static_cast<int64_t>(content.size() + a->content.size()) > kAppendMax) {
      return base::Fail(hands::Refuse("too_large", "the file would be too large"));
    }
    content += a->content;
    plan.keep = false;  // the old content stays inside the new file
  }
  // Only a save has set its reader by now. For the other kinds `content` is final here, so it can
  // be hashed before the write.
  if (!plan.reader) {
    text = StringReader(content);
    plan.reader = &text;
    plan.sha = Sha(content);
  }
  return Commit(ctx, d_, *root, r, plan, out);
}

namespace {
std::mutex race_mu;
std::function<void(const std::string&)> race_hook;
}  // namespace

// An empty function removes the hook. SaveBytes calls it with the candidate path after finding
// that name free, so a caller can act in the gap before the write.
void SetSaveRaceHook(std::function<void(const std::string& rel)> hook) {
  std::lock_guard l(race_mu);
  race_hook = std::move(hook);
}

// Returns the file name alone, without its folder, since it may differ from the one asked for.
base::Result<std::string> SaveBytes(std::string_view bytes, const hands::Resolved& r) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard l(race_mu);
    // Copied under the lock and called outside it, so a hook may itself call SetSaveRaceHook
    // without deadlock.
    hook = race_hook;
  }
  auto root = OpenRoot(r.grant);
  if (!root) return base::Fail(root.error());
  size_t slash = r.rel.rfind('/');
  std::string folder = slash == std::string::npos ? "" : r.rel.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? r.rel : r.rel.substr(slash + 1);
  // Splits at the last dot: "docs/a.tar.gz" has stem "a.tar" and extension ".gz", so the second
  // try is "docs/a.tar (2).gz".
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  for (int n = 1; n <= 99; ++n) {
    std::string name = FitName(stem, n == 1 ? "" : fmt::format(" ({})", n), ext);
    std::string cand = folder + name;
    auto st = LstatRegular(*root, cand);
    if (!st) return base::Fail(st.error());
    if (*st) continue;
    StringReader in(bytes);
    LastLook look;
    if (hook)
      look = [&] {
        hook(cand);
        return base::Status{};
      };
    auto w = PutAtomicMarked(*root, cand, in, 0644, true, look, MarkDownloaded);
    if (w) return name;
    const auto* f = hands::AsHandFailure(w.error());
    // "changed" means the name was taken after the check above, so the next number is tried. Other
    // failures would not be cured by another name and end the search.
    if (!f || f->status != "changed") return base::Fail(w.error());
  }
  return base::Fail("writehands: no free name");
}

}  // namespace quiv::writehands
