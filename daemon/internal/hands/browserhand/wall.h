// The host wall of a browser task and the pure readers of what the page says about an element: what a
// click would do, whether a field holds a secret, whether it takes typed text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quiv::browserhand {

class Wall {
 public:
  Wall() = default;
  explicit Wall(const std::vector<std::string>& hosts);
  bool HostOK(std::string_view host) const;
  // Empty when the address may be opened, else the reason code.
  std::string Check(std::string_view address) const;
  const std::vector<std::string>& Hosts() const { return hosts_; }

 private:
  std::vector<std::string> hosts_;
};

Wall NewWall(const std::vector<std::string>& hosts);
// The lower-cased host of an http or https address without its port and one trailing ".", or empty.
std::string HostOf(std::string_view address);

struct Facts {
  std::string tag, type, role, name, label, href;
  bool download = false, in_form = false;
  std::string form_action;
  bool disabled = false;
  std::string autocomplete, field_name;
  bool editable = false, visible = false;
  std::vector<std::string> amounts;
  std::string page_title;
  bool marked = false;
};

struct Class {
  std::string kind;
  std::string why;
  bool operator==(const Class&) const = default;
};

Class Classify(const Facts& f);
Class ClassifyURL(std::string_view address);
bool Changed(std::string_view approved, std::string_view current);
bool IsSecret(const Facts& f);
bool Typeable(const Facts& f);

// The secret-name pattern as the page script embeds it (without its case flag).
std::string SecretPattern();

}  // namespace quiv::browserhand
