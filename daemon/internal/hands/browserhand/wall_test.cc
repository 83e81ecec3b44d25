// The host wall and the page classifiers, case by case.
#include <gtest/gtest.h>

#include "internal/hands/browserhand/wall.h"

namespace quiv::browserhand {
namespace {

// Pins how listed hosts and queried addresses are normalised before they are compared, and which
// reason code an address gets when several could apply.
TEST(Wall, HostsAndAddresses) {
  // Trimming, lower-casing and dropping one trailing dot give shop.example.com. The two blank
  // entries must vanish, so three inputs leave one host.
  Wall w = NewWall({" Shop.Example.COM. ", "", "  "});
  EXPECT_EQ(w.Hosts(), std::vector<std::string>{"shop.example.com"});
  // A listed host admits its subdomains at any depth, and the queried name is normalised too, so
  // upper case and a trailing dot still match.
  for (std::string h :
       {"shop.example.com", "a.shop.example.com", "b.a.shop.example.com", "SHOP.example.com."}) {
    EXPECT_TRUE(w.HostOK(h)) << h;
  }
  // A suffix counts from a dot onwards: evilshop.example.com ends in the same letters but is
  // another host. A listed child does not admit its parent example.com.
  for (std::string h : {"evilshop.example.com", "example.com", "", "."}) EXPECT_FALSE(w.HostOK(h)) << h;

  struct Case {
    std::string url, want;
  } cases[] = {
      {"https://shop.example.com/cart", ""},
      {"http://shop.example.com:8080/x", ""},
      {"  HTTPS://SHOP.EXAMPLE.COM./x  ", ""},
      {"https://a.shop.example.com?q=1", ""},
      {"", "malformed_url"},
      {"   ", "malformed_url"},
      {"javascript:alert(1)", "scheme_blocked"},
      {"file:///etc/passwd", "scheme_blocked"},
      {"data:text/html,hi", "scheme_blocked"},
      {"shop.example.com:443", "scheme_blocked"},
      {"shop.example.com/x", "scheme_blocked"},
      {"https://user:pw@shop.example.com/", "userinfo_blocked"},
      {"https://shop.example.com@evil.test/", "userinfo_blocked"},
      {"https://shop.example.com/a b", "malformed_url"},
      {"https://shop.example.com\\@evil.test", "malformed_url"},
      {"https://shop.example.com/\t", ""},  // trimmed first
      {"https://shop.exa\tmple.com/", "malformed_url"},
      {"http://", "malformed_url"},
      {"http:///path", "malformed_url"},
      {"https://evil.test/", "host_blocked"},
      {"https://shop.example.com.evil.test/", "host_blocked"},
      {"https://evil%2eshop.example.com/", "malformed_url"},
      {"https://[::1]/", "host_blocked"},
      {"https://shop.example.com:80x/", "malformed_url"},
      {"https://shop.example.com/" + std::string(8200, 'a'), "malformed_url"},
  };
  for (const auto& c : cases) EXPECT_EQ(w.Check(c.url), c.want) << c.url;
  EXPECT_EQ(HostOf(" HTTPS://Shop.Example.com.:443/x"), "shop.example.com");
  EXPECT_EQ(HostOf("ftp://shop.example.com/"), "");
  // The brackets of an IPv6 literal come off, and its inner colons must not be taken for the start
  // of the port.
  EXPECT_EQ(HostOf("https://[::1]:8/"), "::1");
}

TEST(Classify, Table) {
  // Sets the four text facts and leaves the rest at their defaults, so a row has no href, role or
  // form unless it is added below.
  auto f = [](std::string tag, std::string type, std::string name, std::string label = "") {
    Facts x;
    x.tag = tag;
    x.type = type;
    x.name = name;
    x.label = label;
    return x;
  };
  Facts cancel_sub = f("a", "", "Cancel subscription");
  Facts pdf = f("a", "", "Invoice");
  // The upper-case extension and the query after it must not hide the download.
  pdf.href = "https://shop.example.com/files/inv.PDF?x=1";
  Facts in_form = f("button", "", "");
  // Unlabelled but inside a form: form_submit has to win over unlabeled.
  in_form.in_form = true;
  Facts role_btn = f("div", "", "Sign in");
  // The role makes the div count as a button. The span row has the same words without a role and
  // stays a plain click.
  role_btn.role = "button";
  Facts del_link = f("a", "", "Tidy");
  // The label is harmless, so the delete word can come from the address alone.
  del_link.href = "https://shop.example.com/remove-item/7";
  Facts dl_attr = f("a", "", "Get it");
  dl_attr.download = true;
  struct Case {
    Facts facts;
    Class want;
  } cases[] = {
      {cancel_sub, {"delete", "label_delete"}},
      {f("button", "", "Place your order"), {"order", "label_order"}},
      {f("button", "button", "Buy now"), {"pay", "label_pay"}},
      {f("button", "button", "Reply all"), {"send", "label_send"}},
      {role_btn, {"submit", "label_submit"}},
      {f("span", "", "Sign in"), {"click", "plain"}},
      {in_form, {"submit", "form_submit"}},
      {f("button", "button", ""), {"submit", "unlabeled"}},
      {f("input", "submit", "Go"), {"submit", "form_submit"}},
      {pdf, {"download", "download"}},
      {dl_attr, {"download", "download"}},
      {del_link, {"delete", "label_delete"}},
      {f("a", "", ""), {"submit", "unlabeled"}},
      {f("a", "", "Next page"), {"click", "plain"}},
      {f("div", "", ""), {"click", "plain"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.facts), c.want) << c.facts.tag << " " << c.facts.name;
  EXPECT_EQ(ClassifyURL("https://shop.example.com/files/inv.pdf?x=1"), (Class{"download", "url_download"}));
  EXPECT_EQ(ClassifyURL("https://shop.example.com/unsubscribe"), (Class{"delete", "url_delete"}));
  EXPECT_EQ(ClassifyURL("https://shop.example.com/checkout/pay/"), (Class{"pay", "url_pay"}));
  // The segment merely starts with the letters pay; as the row above shows, a whole segment is
  // needed.
  EXPECT_EQ(ClassifyURL("https://shop.example.com/paypal"), (Class{"click", "plain"}));
  // A long label is cut, not walked character by character by a recursive matcher.
  EXPECT_EQ(Classify(f("button", "button", std::string(1 << 20, 'x') + " delete")).kind, "click");
}

TEST(Classify, ChangedSecretAndTypeable) {
  // Changed is directional, not plain inequality: delete to pay and pay to click count as
  // unchanged, while send to delete and click to download count as changed.
  struct C {
    std::string a, b;
    bool want;
  } changes[] = {{"pay", "send", true},       {"delete", "pay", false}, {"click", "download", true},
                 {"submit", "submit", false}, {"pay", "click", false},  {"send", "delete", true}};
  for (const auto& c : changes) EXPECT_EQ(Changed(c.a, c.b), c.want) << c.a << "->" << c.b;

  auto field = [](std::string name, std::string ac = "", std::string type = "text") {
    Facts f;
    f.tag = "input";
    f.type = type;
    f.field_name = name;
    f.autocomplete = ac;
    return f;
  };
  // A pin that belongs to a postal code is no secret, however it is spelled or cased; a bare pin
  // is.
  EXPECT_FALSE(IsSecret(field("pincode")));
  EXPECT_FALSE(IsSecret(field("PIN code")));
  EXPECT_FALSE(IsSecret(field("postal pin")));
  EXPECT_FALSE(IsSecret(field("zip")));
  EXPECT_TRUE(IsSecret(field("pin")));
  EXPECT_TRUE(IsSecret(field("x", "cc-number")));
  // Autocomplete may hold several tokens, and one secret token is enough.
  EXPECT_TRUE(IsSecret(field("x", "username new-password")));
  EXPECT_TRUE(IsSecret(field("x", "", "PassWord")));
  EXPECT_TRUE(IsSecret(field("Verification code")));
  EXPECT_FALSE(IsSecret(field("email")));
  Facts marked = field("x");
  // The mark decides by itself, since the name x says nothing.
  marked.marked = true;
  EXPECT_TRUE(IsSecret(marked));

  EXPECT_FALSE(Typeable(field("x", "", "checkbox")));
  // An input without a type is a text field in HTML, so an empty type must accept typing.
  EXPECT_TRUE(Typeable(field("x", "", "")));
  EXPECT_TRUE(Typeable(field("x", "", "EMAIL")));
  Facts ed;
  ed.tag = "div";
  ed.editable = true;
  EXPECT_TRUE(Typeable(ed));
  Facts ta;
  ta.tag = "TEXTAREA";
  EXPECT_TRUE(Typeable(ta));
}

}  // namespace
}  // namespace quiv::browserhand
