/*
 * Checks the path rules against hand-built Env values, so both the macOS and the Linux scheme run
 * on whatever system builds the tests. Small builders supply a plain environment, the cases change
 * the few fields they are about, and Resolve's folders or its error text are compared. The macOS
 * cases centre on the socket length limit, the Linux ones on a table of XDG combinations. FromEnv
 * gets its variables from a lookup function, so the real environment does not influence the
 * results.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "internal/paths/paths.h"

namespace quiv::paths {
namespace {

// The default tmp ends in a slash, so a fallback path also shows that Join removes the doubled
// separator. The XDG fields and the overrides stay empty.
Env Mac(std::string home, std::string tmp = "/var/folders/xy/T/") {
  Env e;
  e.os = "darwin";
  e.home = std::move(home);
  e.tmp_dir = std::move(tmp);
  e.app_name = std::string(kAppName);
  e.slug = std::string(kSlug);
  return e;
}

// Only the system and the temporary folder differ from Mac, and Resolve's Linux branch does not
// read tmp_dir.
Env Linux(std::string home) {
  Env e = Mac(std::move(home), "/tmp");
  e.os = "linux";
  return e;
}

// A home that makes "<home>/Library/Application Support/Quivlets Node/run/node.sock" exactly n bytes.
std::string HomeForSocketLength(size_t n) {
  // The suffix is 56 bytes and "/Users/" is 7, so n = 100 gives 37 letters: 7 + 37 + 56 = 100. n
  // must be at least 63, or the unsigned subtraction wraps.
  const size_t rest = std::string("/Library/Application Support/Quivlets Node/run/node.sock").size();
  return "/Users/" + std::string(n - rest - 7, 'a');
}

TEST(Resolve, MacLayout) {
  auto p = Resolve(Mac("/Users/ana"));
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->socket_dir, "/Users/ana/Library/Application Support/Quivlets Node/run");
  EXPECT_EQ(p->socket, "/Users/ana/Library/Application Support/Quivlets Node/run/node.sock");
  EXPECT_EQ(p->token, "/Users/ana/Library/Application Support/Quivlets Node/run/node.token");
  EXPECT_EQ(p->lock, "/Users/ana/Library/Application Support/Quivlets Node/run/node.lock");
  EXPECT_EQ(p->config_dir, "/Users/ana/Library/Application Support/Quivlets Node");
  EXPECT_EQ(p->cache_dir, "/Users/ana/Library/Caches/Quivlets Node");
}

TEST(Resolve, MacShortPathFallbackAtTheLimit) {
  auto exact = Resolve(Mac(HomeForSocketLength(100)));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->socket.size(), 100u);
  EXPECT_EQ(exact->socket_dir, HomeForSocketLength(100) + "/Library/Application Support/Quivlets Node/run");

  // One byte over the limit moves only the socket folder; config_dir keeps its long Library path
  // because no limit applies to it.
  auto over = Resolve(Mac(HomeForSocketLength(101)));
  ASSERT_TRUE(over);
  EXPECT_EQ(over->socket_dir, "/var/folders/xy/T/quivlets-node");
  EXPECT_EQ(over->socket, "/var/folders/xy/T/quivlets-node/node.sock");
  EXPECT_EQ(over->config_dir, HomeForSocketLength(101) + "/Library/Application Support/Quivlets Node");

  // TMPDIR unset: FromEnv gives /tmp.
  Env e = FromEnv([&](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return HomeForSocketLength(150);
    return std::nullopt;
  });
  // Forces the macOS scheme wherever the test was built, since FromEnv sets os from the build
  // target.
  e.os = "darwin";
  EXPECT_EQ(e.tmp_dir, "/tmp");
  auto tmp = Resolve(e);
  ASSERT_TRUE(tmp);
  EXPECT_EQ(tmp->socket_dir, "/tmp/quivlets-node");

  auto none = Resolve(Mac(HomeForSocketLength(101), ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "paths: socket path is too long for a unix socket (and no TMPDIR for the fallback)");
  EXPECT_TRUE(none.error().Is(kErrSocketPathTooLong));
  // Wrapping changes the text but must keep the mark that Is looks for.
  EXPECT_TRUE(none.error().Wrap("core: start").Is(kErrSocketPathTooLong));

  // The fallback is measured too: 91 bytes of TMPDIR, 14 for "/quivlets-node" and 10 for
  // "/node.sock" make 115.
  auto long_tmp = Resolve(Mac(HomeForSocketLength(101), "/" + std::string(90, 't')));
  ASSERT_FALSE(long_tmp);
  EXPECT_EQ(long_tmp.error().Text(),
            "paths: socket path is too long for a unix socket: 115 bytes, limit 100");
  EXPECT_TRUE(long_tmp.error().Is(kErrSocketPathTooLong));
}

TEST(Resolve, Overrides) {
  // This home alone would trigger the TMPDIR fallback. The error counts 96 + 10 = 106 bytes, which
  // shows that the override was measured and not replaced.
  Env e = Mac(HomeForSocketLength(120));
  e.socket_dir = "/" + std::string(95, 's');  // the fallback is never taken with an override
  auto too_long = Resolve(e);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Text(),
            "paths: socket path is too long for a unix socket: 106 bytes, limit 100");
  EXPECT_TRUE(too_long.error().Is(kErrSocketPathTooLong));

  Env m = Mac("/Users/ana");
  m.socket_dir = "/tmp/s";
  m.token_file = "/etc/tok";
  m.config_dir = "/cfg";
  auto p = Resolve(m);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->socket, "/tmp/s/node.sock");
  EXPECT_EQ(p->token, "/etc/tok");
  EXPECT_EQ(p->lock, "/tmp/s/node.lock");
  EXPECT_EQ(p->config_dir, "/cfg");
  EXPECT_EQ(p->cache_dir, "/cfg/cache");

  // Without a socket override the run folder still hangs off the scheme's own config folder, so
  // moving config_dir moves the cache but not the socket.
  Env m2 = Mac("/Users/ana");
  m2.config_dir = "/cfg";
  auto p2 = Resolve(m2);
  ASSERT_TRUE(p2);
  EXPECT_EQ(p2->socket_dir,
            "/Users/ana/Library/Application Support/Quivlets Node/run");  // computed, not override
  EXPECT_EQ(p2->cache_dir, "/cfg/cache");

  Env l = Linux("/home/ana");
  l.config_dir = "/cfg";
  auto pl = Resolve(l);
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->cache_dir, "/cfg/cache");
  l.cache_dir = "/c2";
  EXPECT_EQ(Resolve(l)->cache_dir, "/c2");
}

TEST(Resolve, LinuxTable) {
  struct Case {
    std::string name, home, runtime, config, cache;
    std::string socket_dir, config_dir, cache_dir, error;
  };
  // Two of the rows without a home show an asymmetry: an ignored relative cache setting leaves
  // cache_dir empty and still succeeds, while a missing config folder fails the whole call. Rows
  // with an error text leave their expected folders empty because those are not compared.
  const Case cases[] = {
      {"xdg runtime", "/home/ana", "/run/user/1000", "", "", "/run/user/1000/quivlets-node",
       "/home/ana/.config/quivlets-node", "/home/ana/.cache/quivlets-node", ""},
      {"no runtime", "/home/ana", "", "", "", "/home/ana/.local/state/quivlets-node/run",
       "/home/ana/.config/quivlets-node", "/home/ana/.cache/quivlets-node", ""},
      {"all xdg", "/home/ana", "/run/user/1000/", "/x/conf", "/x/cache", "/run/user/1000/quivlets-node",
       "/x/conf/quivlets-node", "/x/cache/quivlets-node", ""},
      {"relative cache ignored", "/home/ana", "", "", "rel/cache", "/home/ana/.local/state/quivlets-node/run",
       "/home/ana/.config/quivlets-node", "/home/ana/.cache/quivlets-node", ""},
      {"relative config and runtime kept", "/home/ana", "rt", "cf", "", "rt/quivlets-node",
       "cf/quivlets-node", "/home/ana/.cache/quivlets-node", ""},
      {"no home, xdg set", "", "/run/user/1000", "/x/conf", "rel", "/run/user/1000/quivlets-node",
       "/x/conf/quivlets-node", "", ""},
      {"no runtime no home", "", "", "/x/conf", "", "", "", "",
       "paths: no XDG_RUNTIME_DIR and no home directory"},
      {"no config", "", "/run/user/1000", "", "/x/cache", "", "", "", "paths: no config directory (no home)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e = Linux(c.home);
    e.xdg_runtime_dir = c.runtime;
    e.xdg_config_home = c.config;
    e.xdg_cache_home = c.cache;
    auto p = Resolve(e);
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(p->socket_dir, c.socket_dir);
    EXPECT_EQ(p->socket, c.socket_dir + "/node.sock");
    EXPECT_EQ(p->config_dir, c.config_dir);
    EXPECT_EQ(p->cache_dir, c.cache_dir);
  }
}

TEST(Resolve, ErrorsOfTheSchemes) {
  Env other = Mac("/Users/ana");
  other.os = "windows";
  EXPECT_EQ(Resolve(other).error().Text(), "paths: unsupported platform \"windows\"");
  EXPECT_EQ(Resolve(Mac("")).error().Text(), "paths: no home directory");
  Env linux_long = Linux("/home/ana");
  // Linux has no shorter fallback, so 91 + 14 + 10 = 115 bytes goes straight to the length
  // failure.
  linux_long.xdg_runtime_dir = "/" + std::string(90, 'r');
  auto p = Resolve(linux_long);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(kErrSocketPathTooLong));
}

TEST(FromEnv, ReadsTheVariables) {
  // TMPDIR is present but empty, a different lookup result from an absent name; FromEnv must treat
  // both alike.
  std::map<std::string, std::string> vars = {{"HOME", "/home/ana"},
                                             {"TMPDIR", ""},
                                             {"XDG_RUNTIME_DIR", "/run/u"},
                                             {"XDG_CONFIG_HOME", "/c"},
                                             {"XDG_CACHE_HOME", "/k"}};
  Env e = FromEnv([&](const char* n) -> std::optional<std::string> {
    auto it = vars.find(n);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(e.os, BuildOS());
  EXPECT_EQ(e.home, "/home/ana");
  EXPECT_EQ(e.tmp_dir, "/tmp");  // empty counts as unset
  EXPECT_EQ(e.xdg_runtime_dir, "/run/u");
  EXPECT_EQ(e.xdg_config_home, "/c");
  EXPECT_EQ(e.xdg_cache_home, "/k");
  EXPECT_EQ(e.app_name, "Quivlets Node");
  EXPECT_EQ(e.slug, "quivlets-node");
  EXPECT_TRUE(e.socket_dir.empty() && e.token_file.empty() && e.config_dir.empty() && e.cache_dir.empty());
#if defined(__linux__)
  EXPECT_EQ(BuildOS(), "linux");
#endif
}

TEST(Clean, Lexical) {
  // In "a/../.." the first ".." cancels "a" and the second has nothing left to remove, so it
  // stays; under a root the surplus ".." is dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},         {"/", "/"},
      {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
      {"/../a", "/a"},   {"../../a", "../../a"},
      {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
  // Empty parts add no separator: the joined text is "/x//y/" before cleaning. Parts that are all
  // empty give "", unlike Clean's ".".
  EXPECT_EQ(Join({"", "/x/", "", "y/"}), "/x/y");
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace quiv::paths
