#include "internal/consent/sanitize.h"

#include <utf8proc.h>

#include <chrono>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/consent/redact_reference.h"
#include "internal/consent/worst_shapes.h"

namespace quiv::consent {
namespace {

using ::testing::ElementsAre;

TEST(Strip, Table) {
  struct Case {
    const char* name;
    std::string in, out;
    int64_t hidden, overwritten, clipboard, links;
  };
  const std::string osc8 = "\x1b]8;;https://x.test/docs\x07";
  std::vector<Case> cases = {
      {"carriage return overwrites", "abc\rX", "Xbc", 0, 1, 0, 0},
      {"backspaces overwrite", "abc\b\bXY", "aXY", 0, 2, 0, 0},
      {"a return overwrites whole characters", "\xc3\xa9\xe2\x82\xac\rX", "X\xe2\x82\xac", 0, 1, 0, 0},
      {"a backspace steps over a whole character", "a\xc3\xa9\bX", "aX", 0, 1, 0, 0},
      {"a hidden character keeps its cell", "\xc3\xa9\x1b[31;41m\xc3\xa9\x1b[0m\xc3\xa9", "\xc3\xa9 \xc3\xa9",
       1, 0, 0, 0},
      {"tab is one space", "a\tb", "a b", 0, 0, 0, 0},
      {"red on red is hidden", "\x1b[31;41msecret\x1b[0m ok", "       ok", 6, 0, 0, 0},
      {"hidden trailing text is cut", "ok \x1b[31;41msecret", "ok", 6, 0, 0, 0},
      {"concealed until 28", "a\x1b[8mbc\x1b[28md", "a  d", 2, 0, 0, 0},
      {"truecolor fg equals bg", "\x1b[38;2;1;2;3;48;2;1;2;3mxy\x1b[m.", "  .", 2, 0, 0, 0},
      {"leading zeros name the same colour", "\x1b[038;5;9;48;5;09mxy\x1b[0m.", "  .", 2, 0, 0, 0},
      {"two codes of one number each", "\x1b[31m\x1b[41mab\x1b[0mc", "  c", 2, 0, 0, 0},
      {"a colour's 38 or 48 alone sets nothing", "\x1b[38m\x1b[48m\x1b[8mab\x1b[28mc", "  c", 2, 0, 0, 0},
      {"bright colours, the background's of three digits", "\x1b[91m\x1b[101mab\x1b[m.", "  .", 2, 0, 0, 0},
      {"nested runs reset by an empty m", "\x1b[1;31m\x1b[41mab\x1b[mc", "  c", 2, 0, 0, 0},
      {"cursor movement is removed", "a\x1b[5Cb", "ab", 0, 0, 0, 0},
      {"hyperlink keeps its text", osc8 + "docs\x1b]8;;\x1b\\", "docs", 0, 0, 0, 1},
      {"clipboard write",
       "a\x1b]52;c;aGVsbG8=\x07"
       "b",
       "ab", 0, 0, 1, 0},
      {"window title", "\x1b]0;title\x07text", "text", 0, 0, 0, 0},
      {"other escapes",
       "a\x1b(Bb\x1b"
       "7c",
       "abc", 0, 0, 0, 0},
      {"a last escape is dropped", "ab\x1b", "ab", 0, 0, 0, 0},
      {"C1 and DEL are dropped", "a\x7f\xc2\x85z", "az", 0, 0, 0, 0},
      {"invalid UTF-8 is skipped",
       "a\xff\xfe"
       "b\xc3",
       "ab", 0, 0, 0, 0},
      {"lines end on line feed", "one  \ntwo\t\n", "one\ntwo\n", 0, 0, 0, 0},
      {"a return that ends its line", "one  \r\ntwo\r\n\r\n", "one\ntwo\n\n", 0, 0, 0, 0},
      {"a return after hidden cells ends their line", "a\x1b[8mbc\r\nd", "a\n", 3, 0, 0, 0},
      {"a return, then a line feed later", "abc\rX\r\n", "Xbc\n", 0, 1, 0, 0},
  };
  for (const auto& k : cases) {
    SanitizeStats st;
    EXPECT_EQ(StripTerminal(k.in, &st), k.out) << k.name;
    EXPECT_EQ(st.hidden, k.hidden) << k.name;
    EXPECT_EQ(st.overwritten, k.overwritten) << k.name;
    EXPECT_EQ(st.clipboard, k.clipboard) << k.name;
    EXPECT_EQ(st.links, k.links) << k.name;
  }
}

// Plain runs are passed over 32 and 8 bytes at a time: what ends a run (a code, a control, a byte
// past ASCII, valid or not) at every place around those blocks' edges, and the run after it.
TEST(Strip, RunEndsAtEveryOffset) {
  const std::vector<std::pair<std::string, std::string>> ends = {{"\x1b[0m", ""},
                                                                 {"\x1b[1;32m", ""},
                                                                 {"\x1b", ""},
                                                                 {"\x1b]0;t\x07", ""},
                                                                 {"\x01", ""},
                                                                 {"\x7f", ""},
                                                                 {"\x1f", ""},
                                                                 {"\t", " "},
                                                                 {"\xc3\xa9", "\xc3\xa9"},
                                                                 {"\xe2\x8e\xbf", "\xe2\x8e\xbf"},
                                                                 {"\xff", ""},
                                                                 {"\xc2\x85", ""},
                                                                 {"\n", "\n"},
                                                                 {"~", "~"},
                                                                 {" ", " "}};
  for (size_t at = 0; at < 72; at++) {
    for (const auto& [end, shown] : ends) {
      for (size_t after : {0, 1, 7, 8, 31, 32, 40}) {
        const std::string in = std::string(at, 'a') + end + std::string(after, 'b');
        std::string want = std::string(at, 'a') + shown + std::string(after, 'b');
        // A line's trailing blanks are cut.
        while (!want.empty() && want.back() == ' ') want.pop_back();
        if (end == "\x1b" && after > 0) want = std::string(at, 'a') + std::string(after - 1, 'b');
        EXPECT_EQ(StripTerminal(in, nullptr), want) << at << " " << after << " " << base::Quote(end);
      }
    }
  }
}

TEST(Strip, UnterminatedCommandDropsItsBoundAndKeepsTheRest) {
  std::string in = "a\x1b]" + std::string(8192, 'x') + "tail";
  EXPECT_EQ(StripTerminal(in, nullptr), "atail");
}

TEST(Invisible, RemovedAndCounted) {
  auto [out, n] = RemoveInvisible("a\u200db\u202ec\ufeffd\u2028e\n\u00adf");
  EXPECT_EQ(out, "abcde\nf");
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(IsInvisibleFormat(0xE0041));
  EXPECT_FALSE(IsInvisibleFormat('\n'));
  EXPECT_FALSE(IsInvisibleFormat(U'é'));
}

// Every code point against the library's own categories: the ranges the check answers without the
// library (the explicit characters, and the stretch with no format character) must agree with it.
TEST(Invisible, EveryCodePointAsTheCategoriesSay) {
  for (char32_t c = 0; c <= 0x10FFFF; c++) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    const bool by_category =
        cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
    const bool listed = c == 0x180E || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0xE0000 && c <= 0xE007F);
    if (c == '\n') continue;
    ASSERT_EQ(IsInvisibleFormat(c), by_category || listed) << std::hex << static_cast<uint32_t>(c);
  }
}

// Every two- and three-byte sequence from every lead byte past ASCII, whole, cut short and at the
// text's end, between plain bytes: what the screen keeps is what the library reads there (a valid
// character is kept but for the C1 controls; an invalid byte goes, and the reading goes on after it).
TEST(Strip, EverySequencePastAsciiAsTheLibraryReadsIt) {
  auto expected = [](const std::string& seq, const std::string& after) {
    std::string out = "a";
    const auto* d = reinterpret_cast<const utf8proc_uint8_t*>(seq.data());
    for (size_t i = 0; i < seq.size();) {
      utf8proc_int32_t cp = 0;
      const auto n = utf8proc_iterate(d + i, static_cast<utf8proc_ssize_t>(seq.size() - i), &cp);
      if (n <= 0) {
        i++;
        continue;
      }
      if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        // a control: dropped
      } else if (cp < 0x80) {
        out += static_cast<char>(cp);
      } else {
        out.append(seq, i, static_cast<size_t>(n));
      }
      i += static_cast<size_t>(n);
    }
    return out + after;
  };
  const unsigned char seconds[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F,
                                   0xA0, 0xBF, 0xC0, 0xC2, 0xE1, 0xFF};
  for (int lead = 0x80; lead <= 0xFF; lead++) {
    for (unsigned char b : seconds) {
      for (unsigned char c : seconds) {
        for (size_t len = 1; len <= 3; len++) {
          std::string seq{static_cast<char>(lead), static_cast<char>(b), static_cast<char>(c)};
          seq.resize(len);
          for (const std::string after : {"b", ""}) {
            const std::string in = "a" + seq + after;
            ASSERT_EQ(StripTerminal(in, nullptr), expected(seq, after))
                << std::hex << lead << " " << int{b} << " " << int{c} << " len " << len << " after '" << after
                << "'";
          }
        }
      }
    }
  }
}

TEST(Sanitize, HiddenWordAndBearerTogether) {
  auto [out, st] = Sanitize("\x1b[8mhidden\x1b[0m curl -H 'x: Bearer abcdefghijklmnop1234'");
  EXPECT_GT(st.hidden, 0);
  EXPECT_THAT(st.kinds, ::testing::Contains("bearer"));
  EXPECT_EQ(st.redactions, static_cast<int64_t>(st.kinds.size()));
  EXPECT_EQ(out.find("abcdefghijklmnop1234"), std::string::npos);
}

// Sanitize reads the text once; what it gives is what the separate steps give one after another:
// the terminal's text, then the invisible characters removed, then the redaction. A table of the
// shapes where the two could part (invisible characters at a line's end, in hidden or overwritten
// cells, beside invalid bytes), then random mixes of those pieces.
TEST(Sanitize, OneReadingGivesWhatTheStepsGive) {
  auto steps = [](std::string_view in) {
    SanitizeStats st;
    std::string s = StripTerminal(in, &st);
    auto [clean, invisible] = RemoveInvisible(s);
    st.invisible = invisible;
    // The first form of the redaction: Sanitize's own, folded into its reading, is checked against it.
    auto [red, kinds] = reference::Redact(clean);
    st.kinds = kinds;
    st.redactions = static_cast<int64_t>(kinds.size());
    return std::make_pair(red, st);
  };
  auto same = [&](const std::string& in, const std::string& name) {
    auto [want, ws] = steps(in);
    auto [got, gs] = Sanitize(in);
    EXPECT_EQ(got, want) << name;
    EXPECT_EQ(gs.hidden, ws.hidden) << name;
    EXPECT_EQ(gs.overwritten, ws.overwritten) << name;
    EXPECT_EQ(gs.clipboard, ws.clipboard) << name;
    EXPECT_EQ(gs.links, ws.links) << name;
    EXPECT_EQ(gs.invisible, ws.invisible) << name;
    EXPECT_EQ(gs.redactions, ws.redactions) << name;
    EXPECT_EQ(gs.kinds, ws.kinds) << name;
  };
  const std::string zw = "\xe2\x80\x8b", bom = "\xef\xbb\xbf", ls = "\xe2\x80\xa8", shy = "\xc2\xad",
                    tag = "\xf3\xa0\x80\x81", e_acute = "\xc3\xa9";
  const std::vector<std::pair<std::string, std::string>> table = {
      {"a space before an invisible end", "abc " + zw + "\nnext"},
      {"invisible at the end of the text", "abc  " + bom},
      {"only invisible", zw + bom + ls},
      {"invisible in a hidden cell", "a\x1b[8m" + zw + "b\x1b[28mc"},
      {"invisible overwritten", zw + zw + "\rXY"},
      {"invisible then overwritten by a return", "ab" + zw + "\r" + e_acute},
      {"backspace over an invisible", "a" + zw + "\bZ"},
      {"invisible beside invalid bytes", "a\xff" + zw + "\x80" + "b"},
      {"soft hyphen and tags", "co" + shy + "op " + tag + "x"},
      {"a line separator between words", "one" + ls + "two"},
      {"a secret split by an invisible",
       "export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI" + zw + "/K7MDENG/bPxRfiCYEXAMPLEKEY"},
      {"a bearer token after an invisible", "Authorization: Bearer " + zw + "abcdefghijklmnopqrstuvwx"},
      {"hidden trailing invisible", "ok \x1b[31;41m" + zw},
      {"tabs around invisible", "\t" + zw + "\t"},
  };
  for (const auto& [name, in] : table) same(in, name);

  const std::vector<std::string> pieces = {"word",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\b",
                                           "\r\n",
                                           zw,
                                           bom,
                                           ls,
                                           shy,
                                           tag,
                                           e_acute,
                                           "\xe2\x97\x8f",
                                           "\xf0\x9f\x98\x80",
                                           "\xff",
                                           "\x80",
                                           "\xe2\x82",
                                           "\x1b[31;41m",
                                           "\x1b[0m",
                                           "\x1b[8m",
                                           "\x1b[28m",
                                           "\x1b[m",
                                           "\x1b[2K",
                                           "\x1b]8;;https://x.test/\x07",
                                           "\x1b]52;c;aGk=\x07",
                                           "\x1b",
                                           "\x07",
                                           "\x7f",
                                           "export GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789",
                                           "password=hunter2hunter2",
                                           "4111 1111 1111 1111",
                                           "Bearer abcdefghijklmnopqrstuvwx",
                                           "-----BEGIN RSA PRIVATE KEY-----"};
  std::mt19937 rng(20261219);
  for (int round = 0; round < 1500; ++round) {
    std::string in;
    const int n = 1 + static_cast<int>(rng() % 24);
    for (int k = 0; k < n; ++k) in += pieces[rng() % pieces.size()];
    same(in, "random mix " + std::to_string(round));
    if (::testing::Test::HasFailure()) break;
  }
}

TEST(Redact, Table) {
  struct Case {
    const char* name;
    std::string in, out;
    std::vector<std::string> kinds;
  };
  std::vector<Case> cases = {
      {"three env lines",
       "API_KEY=abc\nDEBUG=1\nexport HOME_DIR=/x",
       "API_KEY=[redacted:env]\nDEBUG=[redacted:env]\nexport HOME_DIR=[redacted:env]",
       {"env"}},
      {"two env lines stay", "DEBUG=1\nLEVEL=2", "DEBUG=1\nLEVEL=2", {}},
      {"authorization header",
       "Authorization: Bearer abc.def.ghi123456",
       "Authorization: [redacted:auth]",
       {"auth_header"}},
      {"url password",
       "git clone https://ann:hunter22@example.test/r.git",
       "git clone https://ann:[redacted:password]@example.test/r.git",
       {"url_password"}},
      {"card passes Luhn", "pay 4111 1111 1111 1111 now", "pay [redacted:card] now", {"card"}},
      {"card fails Luhn", "pay 4111 1111 1111 1112 now", "pay 4111 1111 1111 1112 now", {}},
      {"lower-case run stays", std::string(40, 'a'), std::string(40, 'a'), {}},
      {"mixed run is a blob", "Ab1" + std::string(37, 'x'), "[redacted:blob]", {"blob"}},
      {"word-like path stays",
       "/usr/share/doc/ThisIsAVeryLongPathName/somethingElseEntirely/README",
       "/usr/share/doc/ThisIsAVeryLongPathName/somethingElseEntirely/README",
       {}},
      {"blob once however many",
       "Ab1" + std::string(37, 'x') + " Cd2" + std::string(37, 'y'),
       "[redacted:blob] [redacted:blob]",
       {"blob"}},
      {"kinds in order of first use",
       "cookie: a=b\nAuthorization: Basic Zm9vOmJhcg==",
       "cookie: [redacted:cookie]\nAuthorization: [redacted:auth]",
       {"auth_header", "cookie"}},
      {"40-hex git hash stays",
       "commit 3f786850e387550fdab836ed7e6dc881de23001b",
       "commit 3f786850e387550fdab836ed7e6dc881de23001b",
       {}},
      {"prose stays",
       "The build passed; see notes.md for details.",
       "The build passed; see notes.md for details.",
       {}},
      // Case folding reads the long s (U+017F) as "s" and the Kelvin sign (U+212A) as "k": a keyword
      // spelt with one is a keyword, whether or not the plain word stands elsewhere in the text.
      {"long s in a keyword, alone",
       "pa\xc5\xbfsword=abcdefgh",
       "pa\xc5\xbfsword=[redacted:secret]",
       {"secret_assign"}},
      {"long s in a keyword, the plain word elsewhere",
       "pa\xc5\xbfsword=abcdefgh\nthe password is in the vault",
       "pa\xc5\xbfsword=[redacted:secret]\nthe password is in the vault",
       {"secret_assign"}},
      {"Kelvin sign in token and key",
       "to\xe2\x84\xaa"
       "en=abcdefgh api_\xe2\x84\xaa"
       "ey: 'ijklmnop'",
       "to\xe2\x84\xaa"
       "en=[redacted:secret] api_\xe2\x84\xaa"
       "ey: '[redacted:secret]'",
       {"secret_assign"}},
      {"Kelvin sign in a header and a cookie",
       "X-Api-\xe2\x84\xaa"
       "ey: abcdefgh\ncoo\xe2\x84\xaa"
       "ie: sid=1",
       "X-Api-\xe2\x84\xaa"
       "ey: [redacted:auth]\ncoo\xe2\x84\xaa"
       "ie: [redacted:cookie]",
       {"auth_header", "cookie"}},
      {"both folding characters",
       "PA\xc5\xbfSWORD : abcdefgh; ACCESS_\xe2\x84\xaa"
       "EY=ijklmnop",
       "PA\xc5\xbfSWORD : [redacted:secret]; ACCESS_\xe2\x84\xaa"
       "EY=[redacted:secret]",
       {"secret_assign"}},
      {"folding characters outside a keyword stay",
       "pa\xc5\xbfs 20 \xe2\x84\xaa, then stop",
       "pa\xc5\xbfs 20 \xe2\x84\xaa, then stop",
       {}},
  };
  for (const auto& k : cases) {
    auto [out, kinds] = Redact(k.in);
    EXPECT_EQ(out, k.out) << k.name;
    EXPECT_EQ(kinds, k.kinds) << k.name;
    // The first form, which the fast one is held to, and the form that rewrites in place.
    auto ref = reference::Redact(k.in);
    EXPECT_EQ(ref.first, k.out) << k.name << " (first form)";
    EXPECT_EQ(ref.second, k.kinds) << k.name << " (first form)";
    EXPECT_EQ(RedactOwned(k.in).first, k.out) << k.name << " (in place)";
  }
}

TEST(Redact, PrivateKeyBlocks) {
  std::string body;
  for (int i = 0; i < 4; i++)
    body += "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj" + std::string("\n");
  std::string pem = "-----BEGIN RSA PRIVATE KEY-----\n" + body + "-----END RSA PRIVATE KEY-----";
  EXPECT_EQ(Redact("k:\n" + pem + "\nafter").first, "k:\n[redacted:private_key]\nafter");
  EXPECT_EQ(Redact("-----BEGIN PGP PRIVATE KEY BLOCK-----\nabc\nrest").first, "[redacted:private_key]");
  // A body shown without its begin marker folds into one marker with its end.
  auto [out, kinds] = Redact(body + "QUJD==\n-----END PRIVATE KEY-----");
  EXPECT_EQ(out, "[redacted:private_key]");
  EXPECT_THAT(kinds, ElementsAre("private_key"));
}

// Real-looking secrets that must all be gone, beside text that must stay.
TEST(Redact, Corpus) {
  const std::vector<std::string> secrets = {
      "AKIAIOSFODNN7EXAMPLE",
      "sk-proj-abcdefghijklmnop1234",
      "sk_live_abcdefghij1234",
      "ghp_abcdefghijklmnopqrstuvwxyz0123",
      "github_pat_11ABCDEFG_abcdefghijklmnopqrstuv",
      "xoxb-1234567890-abcdef",
      "AIzaSyA1234567890abcdefghijklmnopqrstuv",
      "glpat-abcdefghij1234567890",
      "SG.abcdefghijklmnop1234.abcdefghijklmnop5678",
      "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9PlFUP0THsR8U",
      "https://ann:s3cretpass@db.example.test/x",
      "https://api.example.test/v1?access_token=abcdef123456",
      "Authorization: token 0123456789abcdef",
      "password = \"correct-horse-battery\"",
      "client_secret: zyxwvutsrqponm",
      "https://hooks.slack.com/services/T000/B000/XXXX",
  };
  const std::vector<std::string> secret_bits = {"IOSFODNN7",
                                                "abcdefghijklmnop1234",
                                                "abcdefghij1234",
                                                "abcdefghijklmnopqrstuvwxyz0123",
                                                "11ABCDEFG_",
                                                "1234567890-abcdef",
                                                "SyA1234567890",
                                                "abcdefghij1234567890",
                                                "abcdefghijklmnop5678",
                                                "dozjgNryP4J3",
                                                "s3cretpass",
                                                "abcdef123456",
                                                "0123456789abcdef",
                                                "correct-horse-battery",
                                                "zyxwvutsrqponm",
                                                "T000/B000"};
  for (size_t i = 0; i < secrets.size(); i++) {
    std::string text = "before " + secrets[i] + " after";
    auto out = Redact(text).first;
    EXPECT_EQ(out.find(secret_bits[i]), std::string::npos) << secrets[i] << " -> " << out;
    EXPECT_NE(out.find("[redacted:"), std::string::npos) << secrets[i];
  }
  const std::string keep =
      "src/internal/consent/consent_state.cc:42: see /home/ann/projects/Quivlets/README.md\n"
      "commit 3f786850e387550fdab836ed7e6dc881de23001b\nThe tests pass on every run.";
  EXPECT_EQ(Redact(keep).first, keep);
}

TEST(Redact, LuhnAndPathShape) {
  EXPECT_TRUE(Luhn("4111-1111-1111-1111"));
  EXPECT_FALSE(Luhn("4111111111111112"));
  EXPECT_FALSE(Luhn("411111111111"));  // 12 digits
  EXPECT_TRUE(PathShaped("usr/local/SomeThing/readme"));
  EXPECT_FALSE(PathShaped("usr/local/aB3dE5gH9"));
  EXPECT_FALSE(PathShaped("no_slash_here"));
}

// A megabyte of each worst shape goes through in one pass and comes out no longer than it went in.
// How fast is a figure, not a test (a busy machine moves any time): consent_bench times these shapes
// against a quarter of the input and a plain byte loop.
TEST(Sanitize, MegabyteShapesGoThrough) {
  for (int which = 0; which < testing::kWorstShapes; which++) {
    const std::string big = testing::WorstShape(1u << 20, which);
    auto [out, stats] = Sanitize(big);
    EXPECT_LE(out.size(), big.size()) << big.substr(0, 12);
    EXPECT_FALSE(out.empty()) << big.substr(0, 12);
  }
}

}  // namespace
}  // namespace quiv::consent
