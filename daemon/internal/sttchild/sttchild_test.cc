/*
 * Checks the frame format on plain strings, then drives Child against live processes. ChildTest
 * makes its fixtures once for the suite, gives each test a home folder of its own and skips where
 * the sandbox cannot run. Two tests use the real quivlets-stt; the others write small Python
 * scripts that speak the same frames, so a stall, an ignored Q, a wrong hello or a probe of the
 * sandbox can be produced at will. Whether a child is really gone is asked of the kernel by
 * process id.
 */
#include "internal/sttchild/sttchild.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/childbox/childbox.h"
#include "internal/clock/executor.h"

namespace quiv::sttchild {
namespace {

using namespace std::chrono_literals;

const std::string kBin = std::string(QUIV_BIN_DIR) + "/quivlets-stt";
const std::string kFixtures = std::string(QUIV_STT_SHARE) + "/stt-en-us-fixtures.tar";
const std::string kGeneral = std::string(QUIV_STT_SHARE) + "/stt-en-us.tar";

// Writes the length it is told, not the size of rest, so a case can announce more than it
// delivers.
std::string Frame4(std::uint32_t len, std::string rest) {
  std::string out;
  for (int s : {24, 16, 8, 0}) out.push_back(static_cast<char>((len >> s) & 0xff));
  return out + rest;
}

base::Result<sttchild::Frame> ReadFrom(const std::string& bytes) {
  std::size_t at = 0;
  return ReadFrame([&](char* out, std::size_t n) -> long {
    // Once the bytes run out this gives 0, which ReadFrame takes as the end of input.
    std::size_t k = std::min(n, bytes.size() - at);
    std::memcpy(out, bytes.data() + at, k);
    at += k;
    return static_cast<long>(k);
  });
}

TEST(FrameTest, Limits) {
  // An empty want marks the case that must succeed. The cut header is built with an explicit
  // length because its two bytes are NULs, and the cut body promises five bytes but holds three.
  struct Case {
    std::string name, bytes, want;
  } cases[] = {
      {"zero length", Frame4(0, ""), "sttchild: bad frame: length 0"},
      {"over 16 MiB", Frame4(kMaxFrame + 1, "K"), "sttchild: bad frame: length 16777217"},
      {"no bytes", "", "sttchild: EOF"},
      {"cut header", std::string("\0\0", 2), "sttchild: unexpected EOF"},
      {"cut body", Frame4(5, "Kab"), "sttchild: unexpected EOF"},
      {"empty payload", Frame4(1, "T"), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto f = ReadFrom(tc.bytes);
    if (tc.want.empty()) {
      ASSERT_TRUE(f) << f.error().Text();
      EXPECT_EQ(f->kind, 'T');
      EXPECT_EQ(f->payload, "");
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().Text(), tc.want);
    }
  }
  // Exactly 16 MiB of length is a frame; one byte more is refused before anything is written.
  std::string big = Frame4(kMaxFrame, "K" + std::string(kMaxFrame - 1, 'x'));
  auto f = ReadFrom(big);
  ASSERT_TRUE(f);
  // One less than the length, because the kind byte is counted in it.
  EXPECT_EQ(f->payload.size(), kMaxFrame - 1);
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // With the kind byte this is one over the limit. Nobody reads the pipe, so a write of this size
  // would block; that the call comes back shows the check ran first.
  auto st = WriteFrame(p[1], 'T', std::string(kMaxFrame, 'x'));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrBadFrame));
  ::close(p[0]);
  ::close(p[1]);
}

class ChildTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps two runs on the same machine out of each other's files.
    fixtures_ = ::testing::TempDir() + "stt-fixtures-" + std::to_string(::getpid());
    ASSERT_EQ(
        std::system((std::string(QUIV_SOURCE_DIR) + "/testing/voice/make-fixtures " + fixtures_).c_str()), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(fixtures_); }
  void SetUp() override {
    // Applies to the tests with unsandboxed scripts as well, since they share this fixture.
    if (!childbox::Check()) GTEST_SKIP() << "bubblewrap does not run here";
    home_ = std::filesystem::temp_directory_path() /
            ("sttchild-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "config");
    std::ofstream(home_ / "config" / "settings.json") << "{\"secret\":true}";
  }
  void TearDown() override { std::filesystem::remove_all(home_); }
  // The settings folder and the run folder are walled, yet run/stt inside the latter is the
  // child's own writable folder. The model must be named in read_files, as the child opens it from
  // inside the sandbox.
  Config Conf(const std::string& model) {
    Config c;
    c.bin = kBin;
    c.dir = (home_ / "config").string();
    c.socket_dir = (home_ / "run" / "stt").string();
    c.extra_walls = {(home_ / "run").string()};
    c.read_files = {model};
    c.clock = clock::Real();
    c.executor = ex_;
    return c;
  }
  static talk::Samples Raw(const std::string& name) {
    std::ifstream f(fixtures_ + "/" + name, std::ios::binary);
    std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return talk::SamplesOf(b);
  }
  // Signal 0 just asks whether the process exists. An unreaped child still does, so ESRCH shows
  // that it was waited for, not merely killed.
  static bool Gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  static std::string fixtures_;
  std::filesystem::path home_;
  std::shared_ptr<clock::PoolExecutor> ex_ = std::make_shared<clock::PoolExecutor>();
};
std::string ChildTest::fixtures_;

// The real child in the sandbox: hello, the fixtures' model, each phrase word for word, silence empty.
TEST_F(ChildTest, TranscribesTheFixtures) {
  auto child = Start(base::Context(), Conf(kFixtures));
  ASSERT_TRUE(child) << child.error().Text();
  // A model has to be opened before the first phrase; the hello alone does not load one.
  ASSERT_TRUE((*child)->OpenModel(base::Context(), kFixtures));
  for (int n = 1; n <= 7; ++n) {
    std::ifstream t(fixtures_ + "/phrase-" + std::to_string(n) + ".txt");
    std::string want;
    std::getline(t, want);
    auto text = (*child)->Transcribe(base::Context(), Raw("phrase-" + std::to_string(n) + ".raw"));
    ASSERT_TRUE(text) << text.error().Text();
    // The same child answers all seven phrases in turn, so this also shows that answers stay in
    // step with requests.
    EXPECT_EQ(*text, want);
  }
  auto quiet = (*child)->Transcribe(base::Context(), Raw("silence-2.raw"));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "");
  // An archive the child cannot read is its E answer; the child stays usable.
  std::string bogus = (home_ / "run" / "stt" / "bogus.tar").string();
  // Two blocks of 512 zero bytes are a tar's end mark, so this is an archive with nothing in it.
  // It lies in the child's own folder, where the sandboxed process can reach it.
  std::ofstream(bogus) << std::string(1024, '\0');
  auto bad = (*child)->OpenModel(base::Context(), bogus);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "sttchild: archive: it holds no member");
  // An E must not mark the child dead, unlike a bad frame or a cancel.
  EXPECT_TRUE((*child)->Alive());
  pid_t pid = (*child)->Pid();
  (*child)->Close();
  EXPECT_TRUE(Gone(pid));
  // Q removed the child's model folder: its writable folder is empty again.
  std::size_t left = 0;
  // The test put bogus.tar there itself, so it does not count as something the child left behind.
  for (const auto& e : std::filesystem::directory_iterator(home_ / "run" / "stt"))
    if (e.path().filename() != "bogus.tar") ++left;
  EXPECT_EQ(left, 0u);
}

TEST_F(ChildTest, GeneralModelOnARecording) {
  auto child = Start(base::Context(), Conf(kGeneral));
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_TRUE((*child)->OpenModel(base::Context(), kGeneral));
  // Comes from the recogniser's own test data and must be installed at this path; an absent file
  // would simply read as no samples.
  std::ifstream f("/usr/share/pocketsphinx/test/data/goforward.raw", std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto text = (*child)->Transcribe(base::Context(), talk::SamplesOf(b));
  ASSERT_TRUE(text) << text.error().Text();
  EXPECT_EQ(*text, "go forward ten meters");
}

// A cancelled request kills the child mid-T; a scripted child that ignores Q is killed at Close.
TEST_F(ChildTest, CancelAndStubbornChild) {
  // A child that tells through a fifo that it took the request, then never answers.
  std::string fifo = (home_ / "took").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string slow = (home_ / "slow.py").string();
  // The hello's length 0x0f is 15: H and 14 characters. The script then reads the request's length
  // and its whole body before it touches the fifo, so the daemon's write has finished by then.
  std::ofstream(slow)
      << "#!/usr/bin/python3\nimport sys,time,struct\n"
         "sys.stdout.buffer.write(b'\\x00\\x00\\x00\\x0fHquivlets-stt/1')\nsys.stdout.flush()\n"
         "n=struct.unpack('>I',sys.stdin.buffer.read(4))[0]\nsys.stdin.buffer.read(n)\n"
         "open('"
      << fifo << "','w').write('x')\nwhile True: time.sleep(1)\n";
  ::chmod(slow.c_str(), 0755);
  Config sc = Conf(kFixtures);
  sc.bin = slow;
  // Without the sandbox the script can open the fifo, which lies in the home folder and not in the
  // child's own.
  sc.unsandboxed = true;
  auto child = Start(base::Context(), sc);
  ASSERT_TRUE(child) << child.error().Text();
  auto ctx = base::Context::WithCancel(base::Context());
  // Opening a fifo to read blocks until the script opens it to write, so the cancel arrives while
  // Transcribe waits for its answer, with no sleep to tune.
  std::thread cancel([ctx, fifo] {
    std::ifstream took(fifo);
    took.get();
    ctx.Cancel();
  });
  auto r = (*child)->Transcribe(ctx, Raw("silence-2.raw"));
  cancel.join();
  ASSERT_FALSE(r);
  // The kill marks the child dead at once, before anyone has called Close.
  EXPECT_FALSE((*child)->Alive());
  pid_t pid = (*child)->Pid();
  (*child)->Close();
  EXPECT_TRUE(Gone(pid));
  // Close has already given up the input pipe, so this also shows that dead_ is looked at before
  // anything is written.
  EXPECT_EQ((*child)->Transcribe(base::Context(), {}).error().Text(), "sttchild: the child is gone");

  std::string script = (home_ / "stubborn.py").string();
  // This script does not read its input, so neither Q nor the closed pipe reaches it; Close has to
  // sit out its 300 ms and kill.
  std::ofstream(script) << "#!/usr/bin/python3\nimport sys,time\n"
                           "sys.stdout.buffer.write(b'\\x00\\x00\\x00\\x0fHquivlets-stt/1')\n"
                           "sys.stdout.flush()\nwhile True: time.sleep(1)\n";
  ::chmod(script.c_str(), 0755);
  Config c = Conf(kFixtures);
  c.bin = script;
  c.unsandboxed = true;
  auto stub = Start(base::Context(), c);
  ASSERT_TRUE(stub) << stub.error().Text();
  pid_t spid = (*stub)->Pid();
  (*stub)->Close();
  EXPECT_TRUE(Gone(spid));

  // A wrong hello fails the start and names the kind.
  std::ofstream(script)
      << "#!/usr/bin/python3\nimport sys\nsys.stdout.buffer.write(b'\\x00\\x00\\x00\\x02Kx')\n"
         "sys.stdout.flush()\nsys.stdin.read()\n";
  // The frame is well formed: length 2, kind K, payload x. The script then waits on its input, so
  // it is the hello that fails the start and not an early exit. Start closes such a child itself,
  // so there is nothing to clean up here.
  auto wrong = Start(base::Context(), c);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "sttchild: the child did not start: sttchild: bad frame: first frame 'K'");
}

// What the child's sandbox lets it reach, answered by a probe child speaking the frames: the
// daemon's settings, its socket's token, its socket, a loopback port, and its own working folder.
// The folders lie outside /tmp, so the walls themselves are what hide them.
TEST_F(ChildTest, ProbeChildReachesOnlyItsOwnFolder) {
  namespace fs = std::filesystem;
  const fs::path base = fs::path(QUIV_BIN_DIR).parent_path() / ("sttprobe-" + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path config = base / "config", run = base / "run";
  fs::create_directories(config);
  fs::create_directories(run);
  std::ofstream(config / "settings.json") << "{\"secret\":true}";
  std::ofstream(run / "node.token") << "token";
  // The daemon's socket and a loopback port, both listening.
  int unix_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  const std::string sock = (run / "node.sock").string();
  // ua is zeroed and the last byte is left out of the copy, so the path ends in a NUL.
  std::strncpy(ua.sun_path, sock.c_str(), sizeof ua.sun_path - 1);
  ASSERT_EQ(::bind(unix_fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  // The socket has to be listening, or a failed connect would say nothing about the sandbox.
  ASSERT_EQ(::listen(unix_fd, 1), 0);
  int tcp_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in ta{};
  ta.sin_family = AF_INET;
  ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one; getsockname then reads it back for the
  // script.
  ASSERT_EQ(::bind(tcp_fd, reinterpret_cast<sockaddr*>(&ta), sizeof ta), 0);
  socklen_t len = sizeof ta;
  ::getsockname(tcp_fd, reinterpret_cast<sockaddr*>(&ta), &len);
  ASSERT_EQ(::listen(tcp_fd, 1), 0);
  // Not made here: Start creates it, inside the walled run folder.
  const fs::path work = run / "stt";
  const std::string probe = (base / "probe.py").string();
  // The probe says hello, takes one request without looking at its content, and answers with a K
  // listing each target and what happened. Its last read keeps it alive until Close shuts its
  // input.
  std::ofstream(probe)
      << "#!/usr/bin/python3\nimport os,socket,struct,sys\n"
         "def say(k,b):\n  sys.stdout.buffer.write(struct.pack('>I',len(b)+1)+k+b); sys.stdout.flush()\n"
         "def reads(p):\n  try:\n    open(p).read(); return 'ok'\n  except OSError: return 'denied'\n"
         "def reaches(fam,addr):\n  s=socket.socket(fam)\n  try:\n    s.connect(addr); return 'ok'\n"
         "  except OSError: return 'refused'\n"
         "def writes(p):\n  try:\n    open(p,'w').write('x'); return 'ok'\n  except OSError: return "
         "'denied'\n"
         "say(b'H',b'quivlets-stt/1')\n"
         "n=struct.unpack('>I',sys.stdin.buffer.read(4))[0]; sys.stdin.buffer.read(n)\n"
         "say(b'K',' '.join(['settings',reads('"
      << (config / "settings.json").string() << "'),'token',reads('" << (run / "node.token").string()
      << "'),'socket',reaches(socket.AF_UNIX,'" << sock
      << "'),'loopback',reaches(socket.AF_INET,('127.0.0.1'," << ntohs(ta.sin_port) << ")),'work',writes('"
      << (work / "w").string() << "')]).encode())\n"
      << "sys.stdin.buffer.read()\n";
  ::chmod(probe.c_str(), 0755);
  Config c = Conf(kFixtures);
  c.bin = probe;
  c.dir = config.string();
  c.socket_dir = work.string();
  c.extra_walls = {run.string()};
  // No model is opened in this test, so the child is granted no extra file to read.
  c.read_files = {};
  auto child = Start(base::Context(), c);
  ASSERT_TRUE(child) << child.error().Text();
  // No samples still make a valid request: a T frame of length 1, enough to set the probe going.
  auto seen = (*child)->Transcribe(base::Context(), {});
  ASSERT_TRUE(seen) << seen.error().Text();
  // "denied" and "refused" are the script's words for any OSError, so a hidden path and a rejected
  // one look alike. The last pair shows that the child's own folder stays writable though its
  // parent is walled.
  EXPECT_EQ(*seen, "settings denied token denied socket refused loopback refused work ok");
  (*child)->Close();
  ::close(unix_fd);
  ::close(tcp_fd);
  fs::remove_all(base);
}

TEST(FindBinTest, Candidates) {
  auto dir = std::filesystem::temp_directory_path() / ("findbin-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "libexec");
  // This file is not created: FindBin uses the folder part of the path and does not ask whether
  // the executable exists.
  std::string exe = (dir / "bin" / "quivlets-rader").string();
  EXPECT_EQ(FindBin(exe, false), "");
  std::filesystem::create_directories(dir / "bin" / "quivlets-stt");  // a folder is skipped
  // A newly written file has no execute bit, so the next call must pass it over until the chmod.
  // The folder of the same name stays in bin, so the later finds also show the search going on
  // past it.
  std::ofstream(dir / "libexec" / "quivlets-stt") << "x";
  EXPECT_EQ(FindBin(exe, false), "");  // no execute bit
  ::chmod((dir / "libexec" / "quivlets-stt").c_str(), 0755);
  EXPECT_EQ(FindBin(exe, false), (dir / "libexec" / "quivlets-stt").string());
  ::setenv("QUIVLETS_NODE_STT_BIN", "/nowhere/stt", 1);
  // Nothing exists at this path, which shows that the override is handed back unchecked.
  EXPECT_EQ(FindBin(exe, true), "/nowhere/stt");
  // The variable is still set here and must have no effect without honour_env.
  EXPECT_EQ(FindBin(exe, false), (dir / "libexec" / "quivlets-stt").string());
  ::unsetenv("QUIVLETS_NODE_STT_BIN");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quiv::sttchild
