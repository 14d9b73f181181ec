#pragma once
// Splitting of URLs and request targets the way the admission checks and the public-address rules
// need it: scheme, network location, path, query and fragment, with no percent-decoding; and which
// addresses are this computer's loopback.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::url {

struct UrlParts {
  std::string scheme;  // lower case; "" when there is none
  std::string netloc;  // "" when there is none
  bool has_netloc = false;
  std::string path;
  std::string query;
  std::string fragment;

  // Host of the network location, lower case, brackets of an IPv6 literal removed; "" when none.
  std::string hostname() const;
  // User name and password of the network location; none when the location has no "@".
  std::optional<std::string> username() const;
  std::optional<std::string> password() const;
  // The port text after the host ("" when none).
  std::string port_text() const;
};

// None when the text cannot be split (unbalanced or invalid square brackets in the location).
std::optional<UrlParts> split_url(std::string_view text);

// The path component of a request target: query and fragment dropped, never percent-decoded.
std::string target_path(std::string_view target);

// The piece of `path` between `prefix` and `suffix` when the path is exactly the prefix, one
// non-empty piece without "/" and the suffix; none otherwise. Matched by hand in one pass: request
// lines may be 64 KiB long, and a backtracking expression over them recurses once per character
// until the stack runs out.
std::optional<std::string_view> piece_between(std::string_view path, std::string_view prefix,
                                              std::string_view suffix);

// The parameters of a request target's query, form-decoded: pairs split at "&", "+" read as a blank,
// percent escapes decoded (a broken escape kept as written, the bytes read as UTF-8 with
// replacement). A pair without "=" or with an empty value is dropped; a repeated name keeps its
// values in order.
using QueryParams = std::map<std::string, std::vector<std::string>>;
QueryParams parse_query(std::string_view target);

// Form decoding of one name or value: "+" is a blank, %XX a byte, a broken escape stays as it is,
// and bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s);
// Form encoding: letters, digits and "_.-~" stay, a blank becomes "+", the rest %XX of its bytes.
std::string form_encode(std::string_view s);
// The first value of a parameter; none when absent.
std::optional<std::string> first_query_value(const QueryParams& params, const std::string& name);

// True for a loopback address in its written form (127.0.0.0/8, ::1, an IPv4-mapped loopback); a
// zone id after "%" is ignored; anything that is not an address is false.
bool loopback_ip(std::string_view address);

}  // namespace tavek::url
