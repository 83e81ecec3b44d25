/*
 * Tests the link rules, the file rules, the process runner and the opener with fixed tables, real
 * files and real shell scripts. The link tables hold exact refusal texts and exact lists of notes,
 * so the order in which CheckLink tests things and adds notes is part of what they pin down. The
 * runner cases start /bin/sh and look at output, exit, timeout and the process group. The opener
 * cases use a small script as the system opener; it writes its arguments and environment into the
 * test folder, where the test reads them back.
 */
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/hands/acthand/link.h"
#include "internal/hands/acthand/run.h"
#include "internal/hands/oshands/oshands.h"
#include "internal/hands/testdir.h"

namespace quiv::acthand {
namespace {

// Joins a refusal as "reason|msg". An error that is no refusal gets a prefix no table row has, so
// the comparison fails and still shows the error's text.
std::string ReasonMsg(const base::Error& e) {
  const auto* r = hands::AsRefusal(e);
  return r ? r->reason + "|" + r->msg : "(not a refusal) " + e.Text();
}

// The note keys of a check, each with its arguments as "k=v".
std::vector<std::string> Notes(const LinkCheck& c) {
  std::vector<std::string> out;
  for (const auto& it : c.prep.note_items) {
    std::string s = it.copy_key.substr(std::string("node.hands.card.").size());
    // Arguments come in the container's order, not that of the call: CheckMailto passes domain
    // before ascii, yet MailNotes expects ascii first.
    for (const auto& [k, v] : it.args) s += " " + k + "=" + v;
    out.push_back(s);
  }
  return out;
}

// The rows roughly follow the order of the checks in CheckLink, then those in CheckMailto. A link
// that breaks several rules gets the refusal of the first one, so moving a check can change the
// text a row expects.
TEST(Link, RefusalsInOrder) {
  struct Case {
    std::string link, want;
  };
  // Some literals are split after a hex escape because a following b or c would be read as one
  // more hex digit. The part up to the path is 20 characters long, so 2001 - 20 letters make 2001,
  // one past the longest link that opens.
  const std::vector<Case> cases = {
      {"", "bad_args|the link is empty, not text, or too long to show in full"},
      {"https://a.com/\xff", "bad_args|the link is empty, not text, or too long to show in full"},
      {"https://example.com/" + std::string(2001 - 20, 'a'),
       "bad_args|the link is empty, not text, or too long to show in full"},
      {"example.com/x", "bad_link|the link has no scheme"},
      {"1http://a.com", "bad_link|the link has no scheme"},
      {"ftp://a.com/", "scheme_not_allowed|only http, https and mailto links open"},
      {"javascript:alert(1)", "scheme_not_allowed|only http, https and mailto links open"},
      {"https://a.com/x\xe2\x80\x8b", "bad_link|the link holds a space, a control character or a backslash"},
      {"https://a.com/\xe2\x80\xae"
       "gpj.exe",
       "bad_link|the link holds a space, a control character or a backslash"},
      {"https://a.com/a\xc2\xa0"
       "b",
       "bad_link|the link holds a space, a control character or a backslash"},
      {"https://a.com\\@b.com", "bad_link|the link holds a space, a control character or a backslash"},
      {"https:a.com", "bad_link|the link does not name a site"},
      {"https:///path", "bad_link|the link does not name a site"},
      {"https://a.com:8x/", "bad_link|the link does not name a site"},
      {"https://a.com/%zz", "bad_link|the link does not name a site"},
      {"https://user:pw@a.com/",
       "link_has_credentials|a name and password before the site hide where it goes"},
      {"https://a.com@evil.com/",
       "link_has_credentials|a name and password before the site hide where it goes"},
      {"https://:443/", "bad_link|the site's name is not usable"},
      {"https://.a.com/", "bad_link|the site's name is not usable"},
      {"https://a..com/", "bad_link|the site's name is not usable"},
      {"https://a%2ecom/", "bad_link|the site's name is not usable"},
      {"https://a\xe3\x80\x82"
       "com/",
       "bad_link|the site's name has full-width letters or dots that a browser would "
       "read as other characters"},
      {"https://\xef\xbd\x81.com/",
       "bad_link|the site's name has full-width letters or dots that a browser would "
       "read as other characters"},
      {"http://127.1/",
       "bad_link|the site is a number written in a short form a browser reads as another address"},
      {"http://1.2.3/",
       "bad_link|the site is a number written in a short form a browser reads as another address"},
      {"http://0x7f000001/",
       "bad_link|the site is a number written in a short form a browser reads as another address"},
      {"http://2130706433/",
       "bad_link|the site is a number written in a short form a browser reads as another address"},
      {"mailto://a@b.com", "bad_link|a mailto link has no site part"},
      {"mailto:a@b.com?subject=%zz", "bad_link|the mail link's fields do not read"},
      {"mailto:a@b.com?a=1;b=2", "bad_link|the mail link's fields do not read"},
      {"mailto:a@b.com?Attachment=/etc/passwd", "bad_link|a mail link can not attach a file"},
      {"mailto:%zz", "bad_link|the mail address does not read"},
      {"mailto:%22Ada%22%3Cada@b.com%3E", "bad_link|a mail address is not name@site"},
      {"mailto:a@b@c.com", "bad_link|a mail address is not name@site"},
      {"mailto:x@y.com?cc=nobody", "bad_link|a mail address is not name@site"},
  };
  for (const auto& c : cases) {
    auto got = CheckLink(c.link);
    ASSERT_FALSE(got) << c.link;
    EXPECT_EQ(ReasonMsg(got.error()), c.want) << c.link;
  }
}

// The host keeps the case as typed, ascii_host is lowered and encoded, and the notes must match in
// order. Example.COM gets no ascii note, since example.com is just its lower case.
TEST(Link, NotesOfOpenableLinks) {
  struct Case {
    std::string link, scheme, host, ascii;
    std::vector<std::string> notes;
  };
  // The bad escape in ?q=%zz passes because the query is not decoded, whereas the same %zz in a
  // path is refused above. The last row is exactly 2000 characters long.
  const std::vector<Case> cases = {
      {"HTTPS://Example.COM/Path",
       "https",
       "Example.COM",
       "example.com",
       {"note_site_exact host=Example.COM", "note_browser"}},
      {"http://example.com:8080/x?q=%zz",
       "http",
       "example.com",
       "example.com",
       {"note_site_exact host=example.com:8080", "note_http", "note_browser"}},
      {"https://b\xc3\xbc"
       "cher.de/",
       "https",
       "b\xc3\xbc"
       "cher.de",
       "xn--bcher-kva.de",
       {"note_site_exact host=b\xc3\xbc"
        "cher.de",
        "note_site_ascii ascii=xn--bcher-kva.de", "note_browser"}},
      {"http://127.0.0.1/",
       "http",
       "127.0.0.1",
       "127.0.0.1",
       {"note_site_exact host=127.0.0.1", "note_http", "note_local", "note_browser"}},
      {"https://[::1]:9/",
       "https",
       "::1",
       "::1",
       {"note_site_exact host=::1:9", "note_local", "note_browser"}},
      {"https://printer/",
       "https",
       "printer",
       "printer",
       {"note_site_exact host=printer", "note_local", "note_browser"}},
      {"https://nas.lan/",
       "https",
       "nas.lan",
       "nas.lan",
       {"note_site_exact host=nas.lan", "note_local", "note_browser"}},
      {"https://example.com/" + std::string(2000 - 20, 'a'),
       "https",
       "example.com",
       "example.com",
       {"note_site_exact host=example.com", "note_browser"}},
  };
  for (const auto& c : cases) {
    auto got = CheckLink(c.link);
    ASSERT_TRUE(got) << c.link << ": " << got.error().Text();
    EXPECT_EQ(got->scheme, c.scheme) << c.link;
    EXPECT_EQ(got->host, c.host) << c.link;
    EXPECT_EQ(got->ascii_host, c.ascii) << c.link;
    EXPECT_EQ(Notes(*got), c.notes) << c.link;
  }
}

TEST(Link, MailNotes) {
  // The %20 after the comma gets past the check for spaces, becomes a space when decoded and is
  // then trimmed off the second address.
  auto two = CheckLink("mailto:?to=a@x.com,%20b@y.com&cc=c@z.com&subject=hi");
  ASSERT_TRUE(two) << two.error().Text();
  EXPECT_EQ(Notes(*two),
            (std::vector<std::string>{"note_mail_new", "note_mail_to addr=a@x.com",
                                      "note_mail_to addr=b@y.com", "note_mail_cc addr=c@z.com"}));
  EXPECT_EQ(two->scheme, "mailto");
  EXPECT_TRUE(two->host.empty());

  auto empty = CheckLink("mailto:?subject=hello&body=x");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(Notes(*empty), std::vector<std::string>{"note_mail_empty"});

  // The address is plain ASCII in the link and turns into UTF-8 on decoding. Field names match in
  // any case, so BCC counts, and e.com gets no site note because it has nothing to encode.
  auto intl = CheckLink("mailto:ada@b%C3%BCcher.de?BCC=eve@e.com");
  ASSERT_TRUE(intl) << intl.error().Text();
  EXPECT_EQ(Notes(*intl), (std::vector<std::string>{"note_mail_new",
                                                    "note_mail_to addr=ada@b\xc3\xbc"
                                                    "cher.de",
                                                    "note_mail_bcc addr=eve@e.com",
                                                    "note_mail_site ascii=xn--bcher-kva.de domain=b\xc3\xbc"
                                                    "cher.de"}));
}

TEST(Link, PunycodeVectors) {
  // RFC 3492 section 7.1 samples, and names a browser shows.
  EXPECT_EQ(PunyEncode("b\xc3\xbc"
                       "cher"),
            "bcher-kva");
  EXPECT_EQ(PunyEncode(
                "\xe4\xbb\x96\xe4\xbb\xac\xe4\xb8\xba\xe4\xbb\x80\xe4\xb9\x88\xe4\xb8\x8d\xe8\xaf\xb4\xe4\xb8"
                "\xad\xe6\x96\x87"),
            "ihqwcrb4cv8a8dqg056pqjye");
  EXPECT_EQ(PunyEncode(
                "\xd0\xbf\xd0\xbe\xd1\x87\xd0\xb5\xd0\xbc\xd1\x83\xd0\xb6\xd0\xb5\xd0\xbe\xd0\xbd\xd0\xb8\xd0"
                "\xbd\xd0\xb5\xd0\xb3\xd0\xbe\xd0\xb2\xd0\xbe\xd1\x80\xd1\x8f\xd1\x82\xd0\xbf\xd0\xbe\xd1\x80"
                "\xd1\x83\xd1\x81\xd1\x81\xd0\xba\xd0\xb8"),
            "b1abfaaepdrnnbgefbadotcwatmq2g4l");
  // PunyEncode copies the ASCII characters 3 and B to the front and leaves the capital alone;
  // lowering the case is done in PunyHost.
  EXPECT_EQ(PunyEncode("3\xe5\xb9\xb4"
                       "B\xe7\xb5\x84\xe9\x87\x91\xe5\x85\xab\xe5\x85\x88\xe7\x94\x9f"),
            "3B-ww4c5e180e575a65lsy2b");
  // Lowering comes before encoding: the name becomes münchen, whose ASCII letters mnchen are
  // followed by -3ya for the ü and its place.
  EXPECT_EQ(PunyHost("M\xc3\x9cNCHEN.example"), "xn--mnchen-3ya.example");
  EXPECT_EQ(PunyHost("plain.COM"), "plain.com");
}

TEST(Link, HostFacts) {
  for (const char* h : {"localhost", "10.1.2.3", "172.20.0.1", "192.168.1.1", "169.254.0.9", "0.0.0.0", "::",
                        "fd00::1", "fe80::1", "::ffff:127.0.0.1", "box.home.arpa", "x.corp.", "a.INTERNAL"})
    EXPECT_TRUE(IsLocalHost(h)) << h;
  for (const char* h : {"example.com", "8.8.8.8", "172.32.0.1", "2001:db8::1", "lan.example.com"})
    EXPECT_FALSE(IsLocalHost(h)) << h;
  EXPECT_FALSE(OddNumericHost("127.0.0.1"));
  EXPECT_FALSE(OddNumericHost("::1"));
  EXPECT_TRUE(OddNumericHost("example.0x1."));
  EXPECT_FALSE(OddNumericHost("example.com"));
  EXPECT_EQ(SanitizeLine("a\nb\xe2\x80\x8e"
                         "c\xff"),
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd");
}

TEST(Openable, FilesAndFolders) {
  hands::TestDir d;
  auto touch = [&](const std::string& name, mode_t mode) {
    // The stream is a temporary that closes at the end of this statement, so the file is written
    // before chmod. chmod then sets the exact mode, whatever the umask is.
    std::ofstream(d / name) << "x";
    ::chmod((d / name).c_str(), mode);
  };
  // A folder, not a file: it shows that the extension is tested before folders are let through.
  std::filesystem::create_directory(d / "Tools.app");
  std::filesystem::create_directory(d / "plain");
  touch("notes.TXT", 0644);
  // A document extension with the run bits set, so it is the mode that gets it refused.
  touch("run.txt", 0755);
  touch("script.py", 0644);
  touch("install.sh", 0644);
  touch("noext", 0644);
  std::filesystem::create_symlink(d / "notes.TXT", d / "link.txt");
  ::mkfifo((d / "pipe.txt").c_str(), 0644);
  struct Case {
    std::string name, want;  // want empty: opens
  };
  const std::vector<Case> cases = {
      {"missing.txt", "not_openable|it is not there"},
      {"link.txt", "not_openable|a link to a file does not open"},
      {"Tools.app", "not_openable|a program, a script, an installer or a bundle does not open"},
      {"install.sh", "not_openable|a program, a script, an installer or a bundle does not open"},
      {"plain", ""},
      {"pipe.txt", "not_openable|only a file or a folder opens"},
      {"run.txt", "not_openable|a file that can run does not open"},
      {"script.py", "not_openable|only a document, a picture, a sound or a video opens"},
      {"noext", "not_openable|only a document, a picture, a sound or a video opens"},
      {"notes.TXT", ""},
  };
  for (const auto& c : cases) {
    auto st = CheckOpenable(d / c.name);
    EXPECT_EQ(st ? "" : ReasonMsg(st.error()), c.want) << c.name;
  }
  // An attribute that names its own app, where the file system keeps user attributes.
  touch("own.pdf", 0644);
  // Extended attributes depend on the file system behind the test folder, so a failed call skips
  // the case and does not fail the test. The name has capitals because the search must ignore
  // case.
  if (::setxattr((d / "own.pdf").c_str(), "user.com.example.OpenWith", "x", 1, 0) == 0) {
    auto st = CheckOpenable(d / "own.pdf");
    ASSERT_FALSE(st);
    EXPECT_EQ(ReasonMsg(st.error()), "not_openable|a file that names its own app does not open");
  } else {
    GTEST_LOG_(INFO) << "no user attributes here; the open-with case is not run";
  }
}

// ---- the runner ----

std::string Sh() { return "/bin/sh"; }

Spec Shell(std::string script) {
  Spec s;
  s.argv = {Sh(), "-c", std::move(script)};
  s.env = {"PATH=/usr/bin:/bin"};
  return s;
}

TEST(Runner, OutputCapOrderAndExit) {
  ExecRunner r;
  auto big = r.Run(base::Context::Background(), Shell("head -c 100000 /dev/zero | tr '\\0' a; exit 3"));
  ASSERT_TRUE(big) << big.error().Text();
  // The cap limits what is kept, while output_bytes goes on counting to 100000. So the runner has
  // to keep reading past the cap, and the exit code still arrives.
  EXPECT_EQ(big->output.size(), 65536u);
  EXPECT_EQ(big->output_bytes, 100000);
  EXPECT_TRUE(big->truncated);
  EXPECT_EQ(big->exit_code, 3);

  auto both = r.Run(base::Context::Background(), Shell("echo one; echo two >&2; echo three"));
  ASSERT_TRUE(both);
  // The order holds only if both streams go into one pipe; with two, it would be lost which line
  // came first.
  EXPECT_EQ(both->output, "one\ntwo\nthree\n");
  EXPECT_FALSE(both->truncated);
  auto j = ToJson(*both);
  EXPECT_FALSE(j.contains("truncated"));
  EXPECT_FALSE(j.contains("signal"));

  // Only the given environment reaches the child, and stdin is empty.
  Spec env = Shell("env | sort; cat");
  env.argv[0] = "sh";  // looked up on the daemon's PATH
  env.env = {};
  auto e = r.Run(base::Context::Background(), env);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->output.find("HOME="), std::string::npos) << e->output;
  EXPECT_EQ(e->output.find("QUIV"), std::string::npos);

  // A character cut by the cap ends in one replacement character.
  Spec cut = Shell("printf 'ab\\342\\202\\254'");
  // The script prints five bytes, "ab" and the three of U+20AC. Four are kept, so e2 82 is left
  // over and becomes a single U+FFFD. The text is then five bytes long, more than the cap, because
  // the replacement comes after the cut.
  cut.max_output = 4;
  auto c = r.Run(base::Context::Background(), cut);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->output, "ab\xef\xbf\xbd");
  EXPECT_TRUE(c->truncated);

  // Descriptors of the daemon are not inherited.
  auto fds = r.Run(base::Context::Background(), Shell("ls /proc/self/fd | wc -l"));
  ASSERT_TRUE(fds);
  // ls has 0, 1, 2 and the folder it is listing, which makes four; the limit leaves room for one
  // more.
  EXPECT_LE(std::stoi(fds->output), 5) << fds->output;

  EXPECT_EQ(r.Run(base::Context::Background(), Spec{}).error().Text(), "acthand: empty argv");
  EXPECT_FALSE(r.Run(base::Context::Background(), Spec{{"/nonexistent/prog"}}));
}

TEST(Runner, TimeoutCancelAndTheGroup) {
  std::vector<std::string> registered;
  int removed = 0;
  // The hook gets the run's name and a callback, unused here, and returns a function for the
  // runner to call when the run is over. Counting those calls shows that the entry is taken away
  // again.
  ExecRunner r([&](const std::string& name, std::function<void()>) {
    registered.push_back(name);
    return [&] { ++removed; };
  });
  Spec slow = Shell("exec sleep 30");
  slow.timeout = std::chrono::milliseconds(100);
  slow.name = "nap";
  auto t = r.Run(base::Context::Background(), slow);
  ASSERT_TRUE(t) << t.error().Text();
  // A timeout is a result, with exit_code -1 and the signal's name, while the cancelled run below
  // is an error.
  EXPECT_TRUE(t->timed_out);
  EXPECT_EQ(t->exit_code, -1);
  EXPECT_EQ(t->signal, "killed");
  EXPECT_EQ(registered, std::vector<std::string>{"nap"});
  EXPECT_EQ(removed, 1);

  auto ctx = base::Context::WithCancel(base::Context::Background());
  // Cancelled before Run starts, so the outcome does not depend on timing.
  ctx.Cancel();
  auto c = r.Run(ctx, Shell("exec sleep 30"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::kErrCanceled));

  // A background child that keeps the pipe open does not hold the run past the wait delay, and dies
  // with the group.
  hands::TestDir d;
  std::string pidfile = d / "bg.pid";
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits the output pipe, so end of file would come only after 30
  // seconds. The shell itself exits at once, which gives exit code 0 and the one line of output.
  auto bg = r.Run(base::Context::Background(), Shell("sleep 30 & echo $! > " + pidfile + "; echo started"));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(bg);
  EXPECT_EQ(bg->output, "started\n");
  EXPECT_EQ(bg->exit_code, 0);
  EXPECT_LT(took, std::chrono::seconds(10));
  std::ifstream in(pidfile);
  pid_t bgpid = 0;
  in >> bgpid;
  // Needed for the check below: /proc/0/stat does not exist, so a pid of 0 would count as dead and
  // prove nothing.
  ASSERT_GT(bgpid, 0);
  // Killed by the group kill (delivered asynchronously): wait until it is gone or a zombie.
  auto dead = [&] {
    // The state letter follows the name in parentheses, as in "1234 (sleep) Z". A zombie has been
    // killed and waits for its parent to collect it; when no line can be read, the process is
    // gone.
    std::ifstream stat("/proc/" + std::to_string(bgpid) + "/stat");
    std::string line;
    return !std::getline(stat, line) || line.find(") Z") != std::string::npos;
  };
  // Ten seconds here and less than ten for the run stay below the 30 of sleep, so the check can
  // not pass because sleep ended by itself.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!dead() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(dead());
}

// ---- the opener ----

class OpenerTest : public ::testing::Test {
 protected:
  // Writes a script that puts its arguments, one to a line, into args and its environment into
  // env. Both paths are written out in full, so it does not matter in which folder the script is
  // started.
  void SetUp() override {
    bin_ = d_ / "opener";
    std::ofstream(bin_) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (d_ / "args") << "\nenv > "
                        << (d_ / "env") << "\nexit ${OPENER_EXIT:-0}\n";
    ::chmod(bin_.c_str(), 0755);
    std::ofstream(d_ / "doc.pdf") << "%PDF";
  }
  std::string Read(const std::string& name) {
    std::ifstream in(d_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  hands::TestDir d_;
  std::string bin_;
};

TEST_F(OpenerTest, ArgumentsEnvironmentAndRefusals) {
  std::vector<std::string> shown;
  ArgvOpener o(std::make_shared<ExecRunner>(), bin_, [&](const base::Context&, const std::string& uri) {
    shown.push_back(uri);
    return base::Status(base::Fail("acthand: no file manager"));
  });
  auto bg = base::Context::Background();
  // The space shows that the link arrives as one argument: had it been split, args would hold two
  // lines. CheckLink would refuse this link, so the opener does not repeat that rule.
  ASSERT_TRUE(o.OpenURI(bg, "link", "https://example.com/a b"));
  EXPECT_EQ(Read("args"), "https://example.com/a b\n");
  std::string env = Read("env");
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos);
  EXPECT_NE(env.find("LANG=en_US.UTF-8\n"), std::string::npos);

  ASSERT_TRUE(o.OpenFile(bg, "file", d_ / "doc.pdf"));
  EXPECT_EQ(Read("args"), d_ / "doc.pdf\n");
  // The file manager did not answer: the folder opens instead.
  ASSERT_TRUE(o.Reveal(bg, "file", d_ / "doc.pdf"));
  // The callback was tried first, with a file URI, and failed; after that the parent folder went
  // to the opener program.
  EXPECT_EQ(shown, std::vector<std::string>{"file://" + d_.path() + "/doc.pdf"});
  EXPECT_EQ(Read("args"), d_.path() + "\n");

  auto missing = o.OpenFile(bg, "file", d_ / "gone.pdf");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(oshands::kErrBadInput));
  EXPECT_EQ(missing.error().Text(), "oshands: bad input: not there");
  // A leading "-" could be read by the program as an option and not as a link, and a relative path
  // would depend on the folder it runs in.
  EXPECT_TRUE(o.OpenURI(bg, "link", "-oProxyCommand=x").error().Is(oshands::kErrBadInput));
  EXPECT_TRUE(o.OpenFile(bg, "file", "relative.pdf").error().Is(oshands::kErrBadInput));

  ArgvOpener none(nullptr, bin_);
  EXPECT_TRUE(none.OpenURI(bg, "link", "https://a.com").error().Is(oshands::kErrUnsupported));
  ArgvOpener bad(std::make_shared<ExecRunner>(), d_ / "no-such-opener");
  auto b = bad.OpenURI(bg, "link", "https://a.com");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Is(oshands::kErrUnsupported));
  EXPECT_EQ(b.error().Text().rfind("open: ", 0), 0u);
}

TEST_F(OpenerTest, ExitCodeIsFailure) {
  // Writing over the file keeps its 0755 mode, so the script still runs.
  std::ofstream(bin_) << "#!/bin/sh\nexit 4\n";
  ArgvOpener o(std::make_shared<ExecRunner>(), bin_);
  auto st = o.OpenURI(base::Context::Background(), "link", "https://a.com");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "open: the system could not open it");
  // Slashes stay, the space becomes %20, and ü, two bytes in UTF-8, becomes %C3%BC.
  EXPECT_EQ(ArgvOpener::FileURI("/a b/ü"), "file:///a%20b/%C3%BC");
}

}  // namespace
}  // namespace quiv::acthand
