// The fast redaction against its first form: the same bytes and kinds for tricky inputs and for
// random texts built from the pieces secrets and their neighbours are made of.
#include <random>

#include <gtest/gtest.h>

#include "internal/consent/redact_reference.h"
#include "internal/consent/sanitize.h"

namespace quiv::consent {
namespace {

void ExpectSame(const std::string& in, const std::string& name) {
  auto want = reference::Redact(in);
  auto got = Redact(in);
  ASSERT_EQ(got.first, want.first) << name;
  ASSERT_EQ(got.second, want.second) << name;
  // The form that rewrites the text it is given in place.
  auto owned = RedactOwned(in);
  ASSERT_EQ(owned.first, want.first) << name;
  ASSERT_EQ(owned.second, want.second) << name;
}

TEST(RedactFast, SameAsWholeTextReplaceOnTrickyInputs) {
  const std::vector<std::string> cases = {
      "",
      "Authorization: Bearer abcdefghijklmnop",
      "Proxy-Authorization:\n\n  Basic dXNlcjpwYXNz",
      "x-api-key=\"k1k2k3k4\"; api-key: zz",
      "AUTHORIZATION : token\tabc,def",
      "Cookie: a=b; c=d\nSet-Cookie:x",
      "cookie\n:\nvalue",
      "bearer\n\nabcdefghijklmnopq bearer short",
      "see https://user:hunter2@host.test/x and ftp://a:b@c s3+x.y-z://:p@q",
      "http://a:b:c@d http://u:p/q@x ://:x@y",
      "GET /x?token=abc&key=def&sig=1 ?password=&x=1 &&apikey=zz",
      "AKIAABCDEFGHIJKLMNOP ASIAABCDEFGHIJKLMNO1x xAKIAABCDEFGHIJKLMNOP",
      "sk-proj-abcdefghijklmnop1234 sk_live_abcdefghij rk_test_0123456789 pk_live_short",
      "__live_abcdefghijkl x_live_ sk_live_",
      "ghp_abcdefghijklmnopqrst1234 gho_x github_pat_abcdefghijklmnopqrstuvwxyz",
      "xoxb-1234567890-abc AIzaabcdefghijklmnopqrstuvwxyz012345678 glpat-abcdefghijklmnopqrst",
      "npm_abcdefghijklmnopqrstuvwxyz01234 pypi-abcdefghijklmnopqrstuvwxyz01234",
      "SG.abcdefghijklmnop.abcdefghijklmnopqr https://hooks.slack.com/services/T0/B1/xyz",
      "fc-0123456789abcdef01234567 dop_v1_0123456789abcdef0123456789abcdef01234567",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijklmnop",
      "password=hunter22 PASSWORD : 'abc def' my.db_token=\"x1234\" api_key:[abc] key=]abcd",
      "token=password=abcdef token=xx,password= abcdef a.b-c.secret\n=\n  'valuevalue'",
      "-secret=abcd .token=abcd _pwd=abcd x-credentials: abcdefg credential=abc",
      "passphrase='correct horse' client-secret=abcdef private_key=abcdef access-key=abcd",
      "password=[redacted:secret] token=[redacted:token] key=[abc]",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----\nafter",
      "-----BEGIN PRIVATE KEY----- unterminated\nabc",
      "-----BEGIN nothing----- -----BEGIN OPENSSH PRIVATE KEY-----x",
      "4111 1111 1111 1111 and 4111-1111-1111-1112 and 12345678901234567890123",
      "0123456789abcdef0123456789abcdef0123456789abcdef 3f786850e387550fdab836ed7e6dc881de23001b",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY src/internal/consent/ConsentStateMachineTest",
      "abc_DEF-ghi_JKL-mno_PQR-stu_VWX-yz0_123-456_789-abc=",
      "export A_B=1\nexport CCC=2\nDDD=3\nEEE = [redacted:env]\nFFF=\n",
      "Authorization:  \"Bearer abcdef\" api-key = 'abc' x-auth-token:\n\t\"tok\"en\" API-KEY=\"\"x",
      "authorization:: x authorization=\n\nbasic\n\nabc authorization: bearer\n",
      "password:\n\t\"abcd\" token='\"abcd' secret=\"\"abcd pwd =  'ab' key='abcdef",
      "my_password  :  [abcd] db.password=ab]cd password=a\tb token=='abcdef'",
      "pa\xc5\xbfsword=abcdef token=abcdef",
      "to\xe2\x84\xaa"
      "en=abcdef authorization: x",
      "\xff\xfetoken=abcd\xc3\xa9 x\xe2\x8e\xbfpassword=\xe2\x8e\xbf\xe2\x8e\xbf\xe2\x8e\xbf\xe2\x8e\xbf",
      "\xc3"
      "authorization:x \xe2\x94"
      "bearer abcdefghijklmn",
      // A keyword of the assignment alone, with and without a sign after its name, also where an
      // earlier rule's replacement stands between them.
      "The tests pass; 33 of 33. password: x password\n\n = abcd password\"=abcd passwd-x.y_z = 'abcd'",
      "pwd'=abcd secret\" \n= abcd credentials\"\t:\"abcd\" secret'\"=abcd pwd \"=abcd",
      "password Bearer abcdefghijklmnop= abcd password Bearer abcdefghijklmnop",
      "pass-sk-abcdefghijklmnopqrstuv=abcd pass-sk-abcdefghijklmnopqrstuv abcd",
      // Rewritten in place: markers shorter than their secrets, then longer ones until the text has
      // grown past where it stood; and longer ones first.
      "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\nplain\npassword=abcd\nplain\n"
      "password=bcde\nplain\npassword=cdef\nplain\nAuthorization: Bearer abcdefghijklmnopqrstuvwxyz\nend",
      "password=abcd\nplain\nAuthorization: Bearer "
      "abcdefghijklmnopqrstuvwxyz0123456789\nplain\npassword=bcde",
      "secret-bearer abcdefghijklmnop: abcd secret https://u:p@h: abcd pwd ?token=abc= abcd",
      "credential\n\"\n=abcd credentials credential-Authorization: Bearer abcdefghijklm = x",
      "pwd eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijklmnop = abcd",
      "AAA=1\nBBB=2\npassword\nCCC=pass\nDDD=4 secret",
      // Matches that cross line feeds, and lines that only look as if they might.
      "plain\nAuthorization\n\n  :\n\tBearer\n  abcdefghijklmnop\nplain",
      "a token\nplain line\npassword \n 'hunter22'\nsecrets\n=abcd\nkeys\n\n",
      "cookie \n: a=b\nplain\nx-api-key\n\"\n= 'abcd'\nplain",
      "KEY=1\nplain\nexport AAA=1\nBBB=2\nCCC=3\nplain\nDDD=4\nEEE=5",
      "x\n-----BEGIN RSA PRIVATE KEY-----\nA=1\nB=2\nC=-----END RSA PRIVATE KEY-----\nbody\n-----END RSA "
      "PRIVATE KEY-----\nafter",
      "MIIEowIBAAKCAQEAabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX\nabcd\n-----END RSA PRIVATE "
      "KEY-----",
      "[redacted:key_body]\nMIIE\n-----END EC PRIVATE KEY-----\nplain\n",
      "0123456789abcdef0123456789abcdef01234567//bearer abcdefghijklmnopq\nplain",
      "pa\xc5\xbfsword\n=abcdef\nplain\nto\xe2\x84\xaa"
      "en\n: abcdef",
      // A keyword spelt with a folding character and no plain keyword anywhere: the rules that
      // ignore case must still run.
      "pa\xc5\xbfsword=abcdefgh",
      "to\xe2\x84\xaa"
      "en: abcdefgh",
      "x-api-\xe2\x84\xaa"
      "ey=abcdefgh coo\xe2\x84\xaa"
      "ie: sid=1",
      "\xe2\x84\xaa"
      "ey=abcdefgh a\xc5\xbf"
      "ecret=abcdefgh \xc5\xbf"
      "ecret=abcdefgh",
      "plain\naccess_\xe2\x84\xaa"
      "ey=abcdefgh\nplain\nBearer abcdefghijkl\xc5\xbfmn",
  };
  for (size_t i = 0; i < cases.size(); i++) ExpectSame(cases[i], "case " + std::to_string(i));
}

TEST(RedactFast, SameAsWholeTextReplaceOnRandomTexts) {
  // The halves of keywords at the end let a folding character fall between them.
  const std::vector<std::string> pieces = {" ",
                                           "\n",
                                           "\t",
                                           "\r\n",
                                           "=",
                                           ":",
                                           ": ",
                                           "\"",
                                           "'",
                                           ",",
                                           ";",
                                           "?",
                                           "&",
                                           "/",
                                           "//",
                                           "://",
                                           "@",
                                           "-",
                                           "_",
                                           ".",
                                           "[",
                                           "]",
                                           "(",
                                           ")",
                                           "}",
                                           "a",
                                           "Z",
                                           "9",
                                           "0",
                                           "token",
                                           "TOKEN",
                                           "password",
                                           "Passwd",
                                           "pwd",
                                           "secret",
                                           "api_key",
                                           "api-key",
                                           "apikey",
                                           "access_key",
                                           "key",
                                           "credentials",
                                           "authorization",
                                           "Proxy-",
                                           "x-",
                                           "cookie",
                                           "set-",
                                           "bearer ",
                                           "Basic ",
                                           "export ",
                                           "ABC",
                                           "DEF_1",
                                           "https",
                                           "user",
                                           "sk-",
                                           "sk_live_",
                                           "_test_",
                                           "ghp_",
                                           "github_pat_",
                                           "xoxb-",
                                           "AIza",
                                           "glpat-",
                                           "npm_",
                                           "pypi-",
                                           "SG.",
                                           "eyJ",
                                           "AKIA",
                                           "hooks.slack.com/services/",
                                           "fc-",
                                           "dop_v1_",
                                           "-----BEGIN ",
                                           "RSA PRIVATE KEY-----",
                                           "-----END ",
                                           "4111 1111 1111 1111",
                                           "0123456789abcdef0123456789abcdef",
                                           "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEX",
                                           "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ",
                                           "[redacted:secret]",
                                           "\xc3\xa9",
                                           "\xe2\x8e\xbf",
                                           "\xc5\xbf",
                                           "\xe2\x84\xaa",
                                           "\xff",
                                           "pa",
                                           "sword",
                                           "to",
                                           "en",
                                           "ey",
                                           "ecret",
                                           "coo",
                                           "ie"};
  std::mt19937 rng(51);
  for (int round = 0; round < 3000; round++) {
    std::string s;
    size_t n = rng() % 40;
    for (size_t k = 0; k < n; k++) s += pieces[rng() % pieces.size()];
    ExpectSame(s, "random " + std::to_string(round) + ": " + s);
  }
}

// Long texts of many lines, most of them plain: the lines a stage may change are taken apart from
// the rest, so what stands around them (plain lines, blank lines, the text's ends) must not matter.
TEST(RedactFast, SameAsWholeTextReplaceOnManyLines) {
  const std::vector<std::string> plain = {"The tests pass; 33 of 33 in 12.4 s.",
                                          "  \xe2\x8e\xbf  Read 212 lines (ctrl+r to expand)",
                                          "",
                                          "   ",
                                          "see the key ideas below:",
                                          "ends with a word",
                                          "x = y",
                                          "A_B=1"};
  const std::vector<std::string> dirty = {
      "Authorization:",
      "Authorization",
      ": Bearer",
      "abcdefghijklmnopqrstuvwx",
      "password",
      "= 'hunter22'",
      "token=abcdefgh",
      "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "export CCC=3",
      "DDD_EE=4",
      "cookie",
      ": a=b",
      "bearer",
      "-----BEGIN RSA PRIVATE KEY-----",
      "MIIEowIBAAKCAQEAabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX",
      "MIIEow==",
      "-----END RSA PRIVATE KEY-----",
      "[redacted:key_body]",
      "4111 1111 1111 1111",
      "0123456789abcdef0123456789abcdef0123456789abcdef",
      "https://user:hunter2@host.test/x?token=abc",
      "ghp_abcdefghijklmnopqrst1234",
      "pa\xc5\xbfsword:",
      "secrets"};
  std::mt19937 rng(161);
  for (int round = 0; round < 400; round++) {
    std::string s;
    size_t lines = 1 + rng() % 60;
    for (size_t k = 0; k < lines; k++) {
      if (k) s += rng() % 8 ? "\n" : "\r\n";
      const auto& pool = rng() % 4 ? plain : dirty;
      s += pool[rng() % pool.size()];
      if (rng() % 6 == 0) s += rng() % 2 ? " " : "\t";
    }
    ExpectSame(s, "lines " + std::to_string(round) + ": " + s);
  }
}

// The scans read the text in blocks (of 32 and 64 bytes, and 4 KiB of 64-byte blocks): a run of a
// blob's, a hex run's or a card's bytes of each length around its stage's least, and a secret's
// trigger, at every place around those blocks' edges, in plain words and in a long text.
TEST(RedactFast, SameAsWholeTextReplaceAtEveryBlockEdge) {
  auto run = [](size_t len, std::string_view alphabet) {
    std::string s;
    for (size_t k = 0; k < len; k++) s += alphabet[k * 7 % alphabet.size()];
    return s;
  };
  const std::string b64 = "aB3+/zQ9xY=", hex = "0123456789abcdef", digits = "4111 1111 1111 1111 1";
  std::vector<std::string> shapes;
  for (size_t len : {12, 13, 14, 39, 40, 41, 47, 48, 49, 64, 65, 129})
    for (const auto* alphabet : {&b64, &hex}) shapes.push_back(run(len, *alphabet));
  for (size_t len : {12, 13, 14, 21}) shapes.push_back(digits.substr(0, len));
  for (const char* s : {"token=abcdefgh", "Authorization: Bearer abcdefghijklmnop", "?key=abc",
                        "ghp_abcdefghijklmnopqrst1234", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"})
    shapes.emplace_back(s);
  const std::string words = "see the plain words of a line; ";
  for (const auto& shape : shapes) {
    std::vector<size_t> places;
    for (size_t edge : {0, 32, 64, 128})
      for (size_t at = edge < 8 ? 0 : edge - 8; at <= edge + 8; at++) places.push_back(at);
    for (size_t at : places) {
      std::string s;
      while (s.size() < at) s += words;
      s.resize(at);
      if (!s.empty()) s.back() = ' ';  // the shape's run starts where it does
      ExpectSame(s + shape + " tail", "at " + std::to_string(at) + ": " + shape);
      ExpectSame(s + shape + " " + words + words + words + words + words,
                 "at " + std::to_string(at) + ", words after: " + shape);
      ExpectSame(s + shape, "at the end, " + std::to_string(at) + ": " + shape);
      if (::testing::Test::HasFailure()) return;
    }
    // Around the end of the first 4 KiB of blocks.
    for (size_t at = 4096 - 70; at < 4096 + 4; at += 15) {
      std::string s;
      while (s.size() < at) s += words;
      s.resize(at);
      s.back() = ' ';
      ExpectSame(s + shape + "\n" + s, "far, at " + std::to_string(at) + ": " + shape);
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Terminal output as an agent writes it: secret shapes, whole and split, among colour and cursor
// codes, invisible characters and bytes that are no UTF-8, as lines of the bench's kind and as runs
// with no line feed. Redact and its in-place form against the first form, and Sanitize against the
// steps it folds into one reading with the first form's redaction last.
TEST(RedactFast, SameAsWholeTextReplaceOnTerminalMixes) {
  const std::string zw = "\xe2\x80\x8b", bom = "\xef\xbb\xbf", shy = "\xc2\xad", rlo = "\xe2\x80\xae";
  const std::vector<std::string> pieces = {
      " ",
      "  ",
      "\n",
      "\n",
      "\n",
      "\r\n",
      "\r",
      "\t",
      "\b",
      "=",
      ": ",
      "'",
      "\"",
      ";",
      "?",
      "&",
      "/",
      "-",
      "_",
      "[",
      "]",
      "abc",
      "Z9",
      "word ",
      "3f786850e387550fdab836ed7e6dc881de23001b",
      "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ",
      "0123456789abcdef0123456789abcdef0123456789abcdef",
      "MIIEowIBAAKCAQEAabcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX",
      "4111 1111 1111 1111",
      "export ",
      "AWS_SECRET_ACCESS_KEY=",
      "GITHUB_TOKEN=",
      "CCC=3",
      "password",
      "passwd=",
      "token",
      "secret",
      "api_key",
      "key",
      "credentials",
      "Authorization: ",
      "authorization",
      "Bearer ",
      "bearer",
      "Basic ",
      "Cookie: ",
      "set-cookie",
      "x-api-key",
      "https://",
      "user:hunter2@host.test",
      "?token=abc",
      "&key=",
      "ghp_abcdefghijklmnopqrst1234",
      "sk-proj-abcdefghijklmnop1234",
      "AKIAABCDEFGHIJKLMNOP",
      "xoxb-1234567890-abc",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghijklmnop",
      "AIza",
      "npm_",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----",
      "[redacted:secret]",
      "[redacted:key_body]",
      "\x1b[1;32m",
      "\x1b[0m",
      "\x1b[m",
      "\x1b[31;41m",
      "\x1b[8m",
      "\x1b[28m",
      "\x1b[2K",
      "\x1b[3A",
      "\x1b(B",
      "\x1b]8;;https://x.test/\x07",
      "\x1b]52;c;aGk=\x07",
      "\x1b]0;title\x1b\\",
      "\x1bP1$r\x1b\\",
      "\x1b",
      "\x07",
      "\x7f",
      "\x01",
      zw,
      bom,
      shy,
      rlo,
      "\xe2\x80\xa8",
      "\xf3\xa0\x80\x81",
      "\xe2\x97\x8f",
      "\xe2\x8e\xbf",
      "\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "\xc5\xbf",
      "\xe2\x84\xaa",
      "\xff",
      "\x80",
      "\xe2\x82",
      "\xc3",
      "\xed\xa0\x80",
      "pa",
      "sword",
      "to",
      "en",
      "ey"};
  std::mt19937 rng(2212);
  for (int round = 0; round < 3000; round++) {
    std::string s;
    const size_t n = 1 + rng() % 48;
    for (size_t k = 0; k < n; k++) s += pieces[rng() % pieces.size()];
    const std::string name = "mix " + std::to_string(round) + ": " + s;
    ExpectSame(s, name);
    // The screen's text, as Sanitize redacts it.
    SanitizeStats st;
    auto [clean, invisible] = RemoveInvisible(StripTerminal(s, &st));
    ExpectSame(clean, name + " (its screen text)");
    const auto want = reference::Redact(clean);
    auto [got, gs] = Sanitize(s);
    ASSERT_EQ(got, want.first) << name;
    ASSERT_EQ(gs.kinds, want.second) << name;
    ASSERT_EQ(gs.invisible, invisible) << name;
    ASSERT_EQ(gs.hidden, st.hidden) << name;
  }
}

}  // namespace
}  // namespace quiv::consent
