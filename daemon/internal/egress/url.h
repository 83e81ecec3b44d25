// URLs as the cloud clients build and follow them: parsing, resolving a redirect's Location, and the
// two escapings of request paths and queries.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quiv::egress {

struct Url {
  std::string scheme;     // lower case, e.g. "https"
  std::string userinfo;   // without the "@"; kept only so that it can be refused
  std::string host;       // the authority's host and port as written, e.g. "127.0.0.1:8443", "[::1]:80"
  std::string path;       // as written (still escaped), "" or beginning with "/"
  std::string raw_query;  // without the "?"
  bool has_query = false;
  std::string fragment;  // without the "#", as written; never sent
  // The text after "scheme:" of a URL without "//" ("mailto:a@b"), only from ParseAnyUrl; the
  // authority and path are then empty.
  std::string opaque;
  bool is_opaque = false;

  // The host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port as written, or "" when none is.
  std::string Port() const;
  // The port written, or the scheme's default ("80" for http and ws, "443" for https and wss).
  std::string PortOrDefault() const;
  // Path and query as sent in a request line ("/" for an empty path).
  std::string RequestTarget() const;
  std::string String() const;
  // The path's segments between "/", each unescaped ("%2F" stays inside its segment); nullopt for a
  // malformed escape. "/a/b" gives {"a", "b"}, "" and "/" give {}.
  std::optional<std::vector<std::string>> Segments() const;
};

// Parses an absolute URL ("scheme://authority/path?query#fragment"; the fragment is kept apart and
// never part of String() or the request target).
base::Result<Url> ParseUrl(std::string_view text);
// The same, also taking the opaque form "scheme:rest" (is_opaque set), for rules that must see
// and refuse such links rather than fail to read them.
base::Result<Url> ParseAnyUrl(std::string_view text);

// Resolves a reference (a redirect's Location) against a base URL.
base::Result<Url> ResolveReference(const Url& base, std::string_view ref);

// Escapes a text to sit in a query value: unreserved characters stay, a space becomes "+", every
// other byte becomes %XX.
std::string QueryEscape(std::string_view text);
// Escapes a text to sit in one path segment: unreserved characters and "$&+:=@" stay, every other
// byte (also "/", "?", ";", ",") becomes %XX.
std::string PathEscape(std::string_view text);
// Reverses QueryEscape ("+" is a space); nullopt for a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view text);

// Reverses %XX escapes of a path ("+" stays); nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view text);

// Splits "a=1&b=2" into pairs, unescaping each side; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace quiv::egress
