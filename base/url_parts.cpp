#include "base/url_parts.h"

#include <arpa/inet.h>

#include <algorithm>
#include <iterator>

#include "base/encoding.h"
#include "base/text.h"

namespace tavek::url {

namespace {

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A bracketed host must be an IPv6 address (a zone id allowed) or an IPvFuture literal.
bool valid_bracketed_host(std::string_view h) {
  if (!h.empty() && h[0] == 'v') {
    std::size_t dot = h.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= h.size()) return false;
    for (std::size_t i = 1; i < dot; ++i) {
      if (!is_hex(h[i])) return false;
    }
    return true;
  }
  std::string addr(h.substr(0, h.find('%')));
  in6_addr out{};
  return ::inet_pton(AF_INET6, addr.c_str(), &out) == 1;
}

std::string_view host_info(std::string_view netloc) {
  std::size_t at = netloc.rfind('@');
  return at == std::string_view::npos ? netloc : netloc.substr(at + 1);
}

}  // namespace

std::string UrlParts::hostname() const {
  std::string_view info = host_info(netloc);
  std::string_view host;
  std::size_t open = info.find('[');
  if (open != std::string_view::npos) {
    std::string_view rest = info.substr(open + 1);
    host = rest.substr(0, rest.find(']'));
  } else {
    host = info.substr(0, info.find(':'));
  }
  return text::ascii_lower(host);
}

std::string UrlParts::port_text() const {
  std::string_view info = host_info(netloc);
  std::size_t open = info.find('[');
  if (open != std::string_view::npos) {
    std::size_t close = info.find(']', open);
    if (close == std::string_view::npos) return {};
    std::string_view after = info.substr(close + 1);
    std::size_t colon = after.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(after.substr(colon + 1));
  }
  std::size_t colon = info.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(info.substr(colon + 1));
}

std::optional<std::string> UrlParts::username() const {
  std::size_t at = netloc.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string_view info = std::string_view(netloc).substr(0, at);
  return std::string(info.substr(0, info.find(':')));
}

std::optional<std::string> UrlParts::password() const {
  std::size_t at = netloc.rfind('@');
  if (at == std::string::npos) return std::nullopt;
  std::string_view info = std::string_view(netloc).substr(0, at);
  std::size_t colon = info.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::string(info.substr(colon + 1));
}

std::optional<UrlParts> split_url(std::string_view input) {
  // Leading control characters and spaces are not part of a URL; tabs and line ends never are.
  std::size_t start = 0;
  while (start < input.size() && static_cast<unsigned char>(input[start]) <= 0x20) ++start;
  std::string s;
  for (char c : input.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  }

  UrlParts u;
  std::string_view rest = s;
  std::size_t colon = rest.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(rest[0])) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && is_scheme_char(rest[i]);
    if (ok) {
      u.scheme = text::ascii_lower(rest.substr(0, colon));
      rest.remove_prefix(colon + 1);
    }
  }
  if (rest.substr(0, 2) == "//") {
    std::size_t end = rest.find_first_of("/?#", 2);
    if (end == std::string_view::npos) end = rest.size();
    u.netloc = std::string(rest.substr(2, end - 2));
    u.has_netloc = true;
    rest.remove_prefix(end);
    bool open = u.netloc.find('[') != std::string::npos;
    bool close = u.netloc.find(']') != std::string::npos;
    if (open != close) return std::nullopt;
    if (open) {
      std::string_view after = std::string_view(u.netloc).substr(u.netloc.find('[') + 1);
      if (!valid_bracketed_host(after.substr(0, after.find(']')))) return std::nullopt;
    }
  }
  std::size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  u.path = std::string(rest);
  return u;
}

std::string target_path(std::string_view target) {
  if (auto u = split_url(target)) return u->path;
  return std::string(target.substr(0, target.find_first_of("?#")));
}

std::optional<std::string_view> piece_between(std::string_view path, std::string_view prefix,
                                              std::string_view suffix) {
  if (path.size() <= prefix.size() + suffix.size() || !path.starts_with(prefix) || !path.ends_with(suffix)) {
    return std::nullopt;
  }
  std::string_view piece = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (piece.find('/') != std::string_view::npos) return std::nullopt;
  return piece;
}

std::string form_decode(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < s.size() && encoding::hex_value(s[i + 1]) >= 0 &&
               encoding::hex_value(s[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(encoding::hex_value(s[i + 1]) * 16 + encoding::hex_value(s[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return text::is_valid_utf8(bytes) ? bytes : text::decode_replacing(bytes);
}

std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
        c == '-' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

QueryParams parse_query(std::string_view target) {
  std::string_view query;
  std::size_t q = target.find('?');
  if (q != std::string_view::npos) {
    query = target.substr(q + 1);
    query = query.substr(0, query.find('#'));
  }
  QueryParams out;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos || eq + 1 == pair.size()) continue;
    out[form_decode(pair.substr(0, eq))].push_back(form_decode(pair.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> first_query_value(const QueryParams& params, const std::string& name) {
  auto it = params.find(name);
  if (it == params.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

bool loopback_ip(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(std::begin(loop), std::end(loop), v6.s6_addr)) return true;
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(std::begin(mapped), std::end(mapped), v6.s6_addr) && v6.s6_addr[12] == 127;
}

}  // namespace tavek::url
