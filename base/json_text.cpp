#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "base/text.h"

namespace tavek::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Deeper nesting is refused by the reader: the writer and every walker of a value recurse.
constexpr int kMaxDepth = 1000;

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

// Code point of the valid UTF-8 sequence at s[i], advancing i past it.
char32_t decode_valid(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 >= 0xF0 ? 3 : b0 >= 0xE0 ? 2 : 1;
  char32_t cp = b0 & (0x3F >> n);
  for (std::size_t k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n + 1;
  return cp;
}

void append_string(std::string& out, std::string_view raw, bool ascii) {
  // A value holding broken UTF-8 (from a file or a peer) is still written, never refused.
  std::string mended;
  std::string_view s = raw;
  if (!text::is_valid_utf8(raw)) {
    mended = text::decode_replacing(raw);
    s = mended;
  }
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      if (!ascii) {
        const std::size_t start = i;
        decode_valid(s, i);
        out.append(s.substr(start, i - start));
        continue;
      }
      const char32_t cp = decode_valid(s, i);
      if (cp >= 0x10000) {
        const char32_t v = cp - 0x10000;
        append_u_escape(out, 0xD800 + (v >> 10));
        append_u_escape(out, 0xDC00 + (v & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
      continue;
    }
    ++i;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || (ascii && c == 0x7F))
          append_u_escape(out, c);
        else
          out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

class Writer {
 public:
  Writer(std::string& out, WriteOptions options) : out_(out), options_(options) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        break;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        break;
      case Json::value_t::number_integer:
        append_integer(out_, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        append_integer(out_, v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        out_ += format_double(v.get<double>());
        break;
      case Json::value_t::string:
        append_string(out_, v.get_ref<const std::string&>(), options_.ascii);
        break;
      case Json::value_t::array:
        array(v, depth);
        break;
      case Json::value_t::object:
        object(v, depth);
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw std::invalid_argument("JSON value has no text form");
    }
  }

 private:
  void array(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool first = true;
    for (const Json& item : v) {
      separator(first, depth + 1);
      value(item, depth + 1);
    }
    close(']', depth);
  }

  void object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (options_.style == Style::Canonical) {
      // std::string compares bytes as unsigned char: UTF-8 byte order is code-point order.
      std::sort(members.begin(), members.end(),
                [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_.push_back('{');
    bool first = true;
    for (const auto& [name, item] : members) {
      separator(first, depth + 1);
      append_string(out_, *name, options_.ascii);
      out_ += (options_.style == Style::Compact || options_.style == Style::Canonical) ? ":" : ": ";
      value(*item, depth + 1);
    }
    close('}', depth);
  }

  void separator(bool& first, int depth) {
    switch (options_.style) {
      case Style::Spaced:
        if (!first) out_ += ", ";
        break;
      case Style::Compact:
      case Style::Canonical:
        if (!first) out_.push_back(',');
        break;
      case Style::Indented:
        out_ += first ? "\n" : ",\n";
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
        break;
    }
    first = false;
  }

  void close(char bracket, int depth) {
    if (options_.style == Style::Indented) {
      out_.push_back('\n');
      out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
    out_.push_back(bracket);
  }

  std::string& out_;
  WriteOptions options_;
};

// Nesting depth of the text's arrays and objects, counted outside strings.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02"; that is already the final text
  // outside the positional range.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 15) return std::string(sci);

  const bool negative = sci.front() == '-';
  std::string digits;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits.push_back(c);
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      out += digits;
      out.append(whole - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, whole);
      out.push_back('.');
      out += digits.substr(whole);
    }
  }
  return out;
}

std::string quote(std::string_view text, bool ascii) {
  std::string out;
  out.reserve(text.size() + 2);
  append_string(out, text, ascii);
  return out;
}

std::string write(const Json& value, WriteOptions options) {
  std::string out;
  Writer(out, options).value(value, 0);
  return out;
}

Json parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) throw ParseError("JSON text starts with a byte-order mark");
  if (!text::is_valid_utf8(text)) throw ParseError("JSON text is not valid UTF-8");
  if (!nesting_within_limit(text)) throw ParseError("JSON text is nested too deeply");
  try {
    // The default reader refuses NaN, Infinity, comments and anything after the value.
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    throw ParseError(e.what());
  }
}

std::optional<Json> try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

}  // namespace tavek::json
