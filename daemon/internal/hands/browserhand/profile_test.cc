// The profile's folders and preferences, the launch flags and walls, the sign-in window's arguments,
// the finder, and the cleaners of what the Companion sees.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/hands/browserhand/cdp/cdp.h"
#include "internal/hands/browserhand/session.h"
#include "internal/hands/testdir.h"

namespace quiv::browserhand {
namespace {

TEST(Profile, RealProfilesAreRefusedInAnyCase) {
  for (std::string p :
       {"/Users/ada/Library/Application Support/Google/Chrome", "/home/ada/.CONFIG/Chromium/x",
        "/home/ada/snap/chromium/common", "/x/.config/BraveSoftware/y"}) {
    auto st = CheckProfile(p);
    ASSERT_FALSE(st) << p;
    EXPECT_TRUE(st.error().Is(kErrUnsafeProfile));
    EXPECT_EQ(st.error().Text(), "browserhand: refusing a profile at " + p);
  }
  EXPECT_TRUE(CheckProfile("/home/ada/.config/quivlets/browser/profile"));
  hands::TestDir t;
  Dirs d = DirsFor(t.path() + "/.config/google-chrome/state");
  EXPECT_FALSE(Prepare(d));
  EXPECT_FALSE(std::filesystem::exists(t.path() + "/.config"));
}

TEST(Profile, PrepareMergesAndReplacesABrokenFile) {
  hands::TestDir t;
  Dirs d = DirsFor(t.path());
  EXPECT_EQ(d.profile, t.path() + "/browser/profile");
  EXPECT_EQ(d.tmp, t.path() + "/browser/tmp");
  std::filesystem::create_directories(d.profile + "/Default");
  std::string prefs = d.profile + "/Default/Preferences";
  {
    std::ofstream(prefs) << R"({"mine": 1, "translate": {"enabled": true}, "profile": {"name": "Ada",
                               "password_manager_enabled": true}, "signin": 5})";
  }
  ASSERT_TRUE(Prepare(d));
  auto j = nlohmann::json::parse(*base::ReadFile(prefs));
  EXPECT_EQ(j["mine"], 1);
  EXPECT_EQ(j["translate"]["enabled"], false);
  EXPECT_EQ(j["profile"]["name"], "Ada");
  EXPECT_EQ(j["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(j["profile"]["default_content_setting_values"]["popups"], 2);
  EXPECT_EQ(j["signin"]["allowed"], false);
  EXPECT_EQ(j["download"]["default_directory"], d.downloads);
  struct stat st {};
  ASSERT_EQ(::stat(prefs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d.home.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  { std::ofstream(prefs) << "not json {"; }
  ASSERT_TRUE(Prepare(d));
  j = nlohmann::json::parse(*base::ReadFile(prefs));
  EXPECT_FALSE(j.contains("mine"));
  EXPECT_EQ(j["credentials_enable_service"], false);
}

TEST(Flags, WallsAndOrder) {
  LaunchConfig lc;
  lc.dirs = DirsFor("/s");
  lc.hosts = {"shop.example.test", "pay.example.test"};
  lc.dns_wall = true;
  EXPECT_EQ(lc.ResolverRules(), "MAP * ~NOTFOUND, EXCLUDE *.shop.example.test, EXCLUDE *.pay.example.test");
  lc.resolve = {{"shop.example.test", "127.0.0.1"},
                {"cdn.other.test", "127.0.0.1"},
                {"a.pay.example.test", "10.0.0.1"}};
  EXPECT_EQ(lc.ResolverRules(),
            "MAP a.pay.example.test 10.0.0.1, MAP shop.example.test 127.0.0.1, MAP * ~NOTFOUND, "
            "EXCLUDE *.pay.example.test");
  lc.dns_wall = false;
  EXPECT_EQ(lc.ResolverRules(),
            "MAP a.pay.example.test 10.0.0.1, MAP cdn.other.test 127.0.0.1, MAP shop.example.test 127.0.0.1");

  LaunchConfig off;
  off.dirs = lc.dirs;
  off.hosts = lc.hosts;
  auto f = off.Flags();
  EXPECT_EQ(f[0], "--user-data-dir=/s/browser/profile");
  EXPECT_EQ(f[1], "--disk-cache-dir=/s/browser/profile/Cache");
  EXPECT_NE(std::find(f.begin(), f.end(), "--no-proxy-server"), f.end());
  EXPECT_NE(std::find(f.begin(), f.end(), "--window-size=1280,800"), f.end());
  for (const auto& x : f) {
    EXPECT_NE(x.rfind("--host-resolver-rules=", 0), 0u) << x;
    EXPECT_NE(x, "--no-sandbox");
    EXPECT_NE(x, "--headless");
  }

  LaunchConfig on = lc;
  on.dns_wall = true;
  on.proxy_wall = true;
  on.headless = true;
  on.no_sandbox = true;
  on.width = 800;
  on.height = 600;
  on.extra_flags = {"--window-size=1,1", "--disable-gpu"};
  f = on.Flags();
  EXPECT_EQ(f[0], "--window-size=1,1");
  EXPECT_EQ(f[1], "--disable-gpu");
  size_t n = f.size();
  EXPECT_EQ(f[n - 1], "--host-resolver-rules=" + on.ResolverRules());
  EXPECT_EQ(f[n - 2], "--no-sandbox");
  EXPECT_EQ(f[n - 3], "--hide-scrollbars");
  EXPECT_EQ(f[n - 4], "--headless");
  EXPECT_EQ(f[n - 5],
            "--proxy-bypass-list=<-loopback>;shop.example.test;*.shop.example.test;pay.example.test;*.pay."
            "example.test");
  EXPECT_EQ(f[n - 6], "--proxy-server=http://127.0.0.1:9");
  // Handed to the launcher by name, the fixed flag wins over an extra one of the same name.
  auto split = cdp::SplitFlags(f);
  for (const auto& fl : split) {
    if (fl.name == "window-size") EXPECT_EQ(fl.value, "800,600");
    if (fl.name == "headless") EXPECT_FALSE(fl.value);
  }
}

TEST(Login, Args) {
  Dirs d = DirsFor("/s");
  auto a = LoginArgs(d, "");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 17u);
  EXPECT_EQ(a->front(), "--user-data-dir=/s/browser/profile");
  EXPECT_EQ(a->back(), "about:blank");
  EXPECT_EQ((*LoginArgs(d, "https://shop.example.test/login")).back(), "https://shop.example.test/login");
  for (std::string bad : {"file:///etc/passwd", "javascript:alert(1)", "chrome://settings",
                          "https://ada@shop.example.test/", "https://shop example/", "shop.example.test"}) {
    auto r = LoginArgs(d, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(kErrLoginURL)) << bad;
  }
}

TEST(Finder, TablesByPlatform) {
  std::set<std::string> present;
  auto fake = [&](const std::string& p, struct stat* st) {
    if (!present.count(p)) return -1;
    st->st_mode = S_IFREG | (p.find("noexec") != std::string::npos ? 0644 : 0755);
    return 0;
  };
  ChromeFinder f{"linux", "/home/ada", fake};
  EXPECT_FALSE(f.Find().found);
  present = {"/usr/bin/chromium", "/opt/google/chrome/chrome"};
  auto got = f.Find();
  EXPECT_EQ(got.path, "/opt/google/chrome/chrome");
  EXPECT_EQ(got.kind, "chrome");
  ChromeFinder mac{"darwin", "/Users/ada", fake};
  present = {"/Users/ada/Applications/Chromium.app/Contents/MacOS/Chromium"};
  EXPECT_EQ(mac.Find().kind, "chromium");
  mac.home.clear();
  EXPECT_FALSE(mac.Find().found);
  ChromeFinder other{"plan9", "", fake};
  EXPECT_FALSE(other.Find().found);
  EXPECT_EQ(PlatformWord(), "linux");
}

TEST(Script, CarriesTheSecretPattern) {
  std::string s = InitScript();
  EXPECT_EQ(s.find("__SECRET_PATTERN__"), std::string::npos);
  EXPECT_NE(s.find(nlohmann::json(SecretPattern()).dump()), std::string::npos);
  EXPECT_EQ(SecretPattern().rfind("(?i)", 0), std::string::npos);
}

TEST(Clean, TextAndURLs) {
  EXPECT_EQ(Clean("  two\n\nwords  "), "two words");
  EXPECT_EQ(Clean("a\xE2\x80\x8D"
                  "b\xC2\xAD"
                  "c"),
            "abc");
  EXPECT_EQ(Clean("say \"hi\" \\"), "say \\\"hi\\\" \\\\");
  EXPECT_EQ(Clean("bad\xFFutf"), "badutf");
  EXPECT_EQ(Clean(std::string(250, 't')), std::string(200, 't') + "\xE2\x80\xA6");
  EXPECT_EQ(Clean(std::string(200, 't')), std::string(200, 't') + "\xE2\x80\xA6");
  EXPECT_EQ(Clean(std::string(199, 't')), std::string(199, 't'));
  EXPECT_EQ(CleanURL(" https://a.test/x\ty\xC2\xA0z "), "https://a.test/xyz");
  std::string long_url = "https://a.test/" + std::string(385, 'p');
  EXPECT_EQ(CleanURL(long_url), long_url.substr(0, 300) + "\xE2\x80\xA6");
  // A cut that would split a character stops before it.
  std::string multi = "https://a.test/" + std::string(284, 'p') + "\xC3\xA9\xC3\xA9";
  std::string cut = CleanURL(multi);
  EXPECT_EQ(cut, multi.substr(0, 299) + "\xE2\x80\xA6");
  EXPECT_EQ(HostForNote("data:text/html,x"), "data:");
  EXPECT_EQ(HostForNote("BLOB:https://x"), "blob:");
  EXPECT_EQ(HostForNote("no colon here"), "");
  EXPECT_EQ(HostForNote("abcdefghijklmnopqrstu:x"), "");
  EXPECT_EQ(HostForNote("https://Shop.Example.test/x"), "shop.example.test");
}

TEST(Process, GroupsAndLaunchFailures) {
  EXPECT_FALSE(GroupAlive(0));
  EXPECT_FALSE(GroupAlive(1));
  auto pid = cdp::Spawn("/bin/sleep", {"30"}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_TRUE(GroupAlive(*pid));
  KillGroup(*pid);
  cdp::WaitExit(*pid);
  EXPECT_FALSE(GroupAlive(*pid));
  EXPECT_FALSE(cdp::Spawn("/nonexistent/chrome", {}, {}));

  hands::TestDir t;
  LaunchConfig lc;
  lc.dirs = DirsFor(t.path());
  lc.hosts = {"shop.example.test"};
  EXPECT_EQ(Launch({}, {}, lc).error().Text(), "browserhand: no browser binary configured");
  lc.chrome_path = "/bin/true";
  lc.hosts.clear();
  EXPECT_EQ(Launch({}, {}, lc).error().Text(), "browserhand: an empty allowlist launches nothing");
  EXPECT_FALSE(std::filesystem::exists(t.path() + "/browser"));
  lc.hosts = {"shop.example.test"};
  auto r = Launch({}, {}, lc);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("browserhand: start: ", 0), 0u) << r.error();
}

// Chrome refuses to start when its lock socket's path is over a unix address's size, which a long
// home folder reaches; its temporary folder then moves to a short private one.
TEST(Profile, ChromeTmpStaysShortEnoughForTheLockSocket) {
  Dirs near{"/p", "/d", "/h", "/" + std::string(61, 'a')};  // 62 + 45 bytes of lock path: fits
  EXPECT_EQ(ChromeTmp(near), near.tmp);
  Dirs over = near;
  over.tmp += "b";
  const std::string short_tmp = ChromeTmp(over);
  EXPECT_EQ(short_tmp, "/tmp/quivlets-browser-" + std::to_string(::geteuid()));
  struct stat st {};
  ASSERT_EQ(::lstat(short_tmp.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto env = ChromeEnv(over, false);
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + short_tmp), env.end());
}

}  // namespace
}  // namespace quiv::browserhand
