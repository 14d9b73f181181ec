#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// ---- Reader ----
//
// One pass over the text, building the value directly. Finished values wait on a scratch stack until
// their array or object closes, so every container is allocated once at its final size (the members
// of an object cannot be moved cheaply once inside it: their names are const). The nesting is kept
// in an explicit stack, so deep texts cost no machine stack.

// Bytes a string can hold as they are: printable ASCII other than the quote and the backslash.
constexpr bool is_plain_string_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first byte at or after p that ends a plain run of string bytes (or end).
inline const char* skip_plain(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes 0x80..0xFF are negative, so one compare catches them and the controls.
    const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && is_plain_string_byte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence starting at p (a byte >= 0x80), or 0: overlong forms,
// encoded surrogates, code points above U+10FFFF and cut sequences are not well-formed.
inline std::size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  const auto left = static_cast<std::size_t>(end - p);
  const auto cont = [](unsigned b) { return (b & 0xC0) == 0x80; };
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3) return 0;
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (left < 4) return 0;
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return p[1] >= lo && p[1] <= hi && cont(p[2]) && cont(p[3]) ? 4 : 0;
  }
  return 0;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                      static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[] = {static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
                      static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether a number the double reader found out of range is too large (rather than too small): the
// decimal exponent of its first significant digit decides, as such numbers are beyond 1e308 or below
// 1e-324.
bool magnitude_above_one(const char* first, const char* last) {
  const char* p = first;
  if (*p == '-') ++p;
  long long position = 0;  // decimal exponent of the first significant digit, before the exponent part
  bool found = false;
  const char* int_start = p;
  while (p < last && is_digit(*p)) ++p;
  for (const char* q = int_start; q < p; ++q)
    if (*q != '0') {
      position = (p - q) - 1;
      found = true;
      break;
    }
  if (p < last && *p == '.') {
    const char* frac = ++p;
    while (p < last && is_digit(*p)) {
      if (!found && *p != '0') {
        position = -(p - frac) - 1;
        found = true;
      }
      ++p;
    }
  }
  long long exponent = 0;
  if (p < last && (*p == 'e' || *p == 'E')) {
    ++p;
    const bool negative = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    for (; p < last; ++p) exponent = std::min(exponent * 10 + (*p - '0'), 1'000'000'000LL);
    if (negative) exponent = -exponent;
  }
  return found && position + exponent > 0;
}

class Reader {
 public:
  explicit Reader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), s_(scratch()) {
    s_.values.clear();
    s_.keys.clear();
    s_.frames.clear();
  }

  ~Reader() {
    // A huge text would leave its scratch room with the thread for good.
    constexpr std::size_t kKeep = 4096;
    s_.values.clear();
    s_.keys.clear();
    s_.frames.clear();
    if (s_.values.capacity() > kKeep) std::vector<Json>().swap(s_.values);
    if (s_.keys.capacity() > kKeep) std::vector<std::string>().swap(s_.keys);
    if (s_.frames.capacity() > kKeep) std::vector<Frame>().swap(s_.frames);
    if (s_.text.capacity() > kKeep * 16) std::string().swap(s_.text);
  }

  Json document() {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0)
      throw ParseError("JSON text starts with a byte-order mark");
    skip_space();
    read_values();
    skip_space();
    if (p_ != end_) fail("unexpected text after the value");
    return std::move(s_.values.back());
  }

 private:
  struct Frame {
    bool object;
    std::size_t values_base;
    std::size_t keys_base;
  };
  struct Scratch {
    std::vector<Json> values;
    std::vector<std::string> keys;
    std::vector<Frame> frames;
    std::string text;  // a string being unescaped
  };

  static Scratch& scratch() {
    thread_local Scratch s;
    return s;
  }

  [[noreturn]] void fail(const char* what) const { fail_at(p_, what); }

  [[noreturn]] void fail_at(const char* at, const char* what) const {
    std::size_t line = 1;
    const char* line_start = begin_;
    for (const char* q = begin_; q < at; ++q)
      if (*q == '\n') {
        ++line;
        line_start = q + 1;
      }
    std::string message = "JSON text is invalid at line " + std::to_string(line) + ", column " +
                          std::to_string(at - line_start + 1) + " (byte " + std::to_string(at - begin_) +
                          "): " + what;
    throw ParseError(message);
  }

  void skip_space() {
    // Compact texts have none: one test settles the common case.
    while (p_ < end_ && static_cast<unsigned char>(*p_) <= ' ' &&
           (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  char peek() const { return p_ < end_ ? *p_ : '\0'; }

  void open(bool object) {
    if (s_.frames.size() >= static_cast<std::size_t>(kMaxDepth)) fail("nested too deeply");
    s_.frames.push_back({object, s_.values.size(), s_.keys.size()});
  }

  // Reads one value, and with it every value nested in it, onto the values stack.
  void read_values() {
    for (;;) {
      // A value is expected at p_.
      const char c = peek();
      if (c == '{' || c == '[') {
        const bool object = c == '{';
        open(object);
        ++p_;
        skip_space();
        if (peek() == (object ? '}' : ']')) {
          ++p_;
          s_.frames.pop_back();
          s_.values.emplace_back(object ? Json::value_t::object : Json::value_t::array);
        } else {
          if (object) member_name();
          continue;
        }
      } else {
        scalar();
      }
      // After a value: close every container that ends here, then go on with the next element.
      for (;;) {
        if (s_.frames.empty()) return;
        skip_space();
        const Frame& top = s_.frames.back();
        const char d = peek();
        if (d == ',') {
          ++p_;
          skip_space();
          if (top.object) member_name();
          break;
        }
        if (top.object ? d != '}' : d != ']') {
          fail(top.object ? "expected ',' or '}' after an object member"
                          : "expected ',' or ']' after an array element");
        }
        ++p_;
        if (top.object)
          close_object(top);
        else
          close_array(top);
        s_.frames.pop_back();
      }
    }
  }

  // Reads `"name" :` and leaves p_ at the member's value.
  void member_name() {
    if (peek() != '"') fail("expected a member name in double quotes");
    const std::string_view name = string_body();
    s_.keys.emplace_back(name);
    skip_space();
    if (peek() != ':') fail("expected ':' after a member name");
    ++p_;
    skip_space();
  }

  void scalar() {
    switch (peek()) {
      case '"':
        s_.values.emplace_back(Json::string_t(string_body()));
        return;
      case 't':
        literal("true", 4);
        s_.values.emplace_back(true);
        return;
      case 'f':
        literal("false", 5);
        s_.values.emplace_back(false);
        return;
      case 'n':
        literal("null", 4);
        s_.values.emplace_back(nullptr);
        return;
      default:
        if (peek() == '-' || is_digit(peek())) {
          number();
          return;
        }
        fail(p_ == end_ ? "unexpected end of text, expected a value" : "expected a value");
    }
  }

  void literal(const char* word, std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) fail("invalid literal");
    p_ += n;
  }

  void number() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!is_digit(peek())) fail("expected a digit after '-'");
    std::uint64_t magnitude = 0;
    bool too_big = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && is_digit(*p_)) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        too_big = too_big || __builtin_mul_overflow(magnitude, 10u, &magnitude) ||
                  __builtin_add_overflow(magnitude, digit, &magnitude);
        ++p_;
      }
    }
    bool fractional = false;
    if (peek() == '.') {
      ++p_;
      if (!is_digit(peek())) fail("expected a digit after '.'");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      fractional = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++p_;
      if (peek() == '+' || peek() == '-') ++p_;
      if (!is_digit(peek())) fail("expected a digit in the exponent");
      while (p_ < end_ && is_digit(*p_)) ++p_;
      fractional = true;
    }
    if (!fractional && !too_big) {
      constexpr auto kInt64Limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
      if (!negative) {
        s_.values.emplace_back(static_cast<Json::number_unsigned_t>(magnitude));
        return;
      }
      if (magnitude <= kInt64Limit) {
        // Written so that -2^63 does not overflow.
        s_.values.emplace_back(static_cast<Json::number_integer_t>(0 - magnitude));
        return;
      }
    }
    // Fractions, exponents and integers too large for 64 bits: the nearest double.
    double value = 0;
    const auto res = std::from_chars(start, p_, value);
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_above_one(start, p_)) fail_at(start, "number out of range");
      value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || res.ptr != p_) {
      fail_at(start, "invalid number");
    }
    s_.values.emplace_back(value);
  }

  // Reads a string at p_ (its opening quote) and returns its text: a view into the input when it holds
  // no escape, else into the scratch text (valid until the next string).
  std::string_view string_body() {
    const char* p = p_ + 1;
    const char* const end = end_;
    const char* run = p;  // start of the bytes not yet copied to the scratch text
    bool escaped = false;
    for (;;) {
      p = skip_plain(p, end);
      // Text outside ASCII (Arabic above all) is walked sequence by sequence: the bulk scan would stop
      // at nearly every byte of it. A run of ASCII goes back to the bulk scan.
      int ascii = 0;
      while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
          // Two-byte sequences (Arabic, accented Latin) take the short way.
          if (c >= 0xC2 && c < 0xE0 && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
            p += 2;
            ascii = 0;
            continue;
          }
          const std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                     reinterpret_cast<const unsigned char*>(end));
          if (n == 0) fail_at(p, "invalid UTF-8 in a string");
          p += n;
          ascii = 0;
        } else if (is_plain_string_byte(c)) {
          ++p;
          if (++ascii == 8) break;
        } else {
          break;
        }
      }
      if (ascii == 8) continue;
      if (p == end) fail_at(p, "unterminated string");
      const char c = *p;
      if (c == '"') break;
      if (c != '\\') fail_at(p, "control character in a string (it must be escaped)");
      if (!escaped) {
        s_.text.clear();
        escaped = true;
      }
      s_.text.append(run, p);
      p_ = p;
      escape();
      p = run = p_;
    }
    p_ = p + 1;
    if (!escaped) return {run, static_cast<std::size_t>(p - run)};
    s_.text.append(run, p);
    return s_.text;
  }

  // Decodes the escape at p_ (its backslash) into the scratch text.
  void escape() {
    const char* at = p_++;
    if (p_ == end_) fail("unterminated string");
    char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        char32_t cp = hex4(at);
        if (cp >= 0xDC00 && cp <= 0xDFFF)
          fail_at(at, "low surrogate escape without a high surrogate before it");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
            fail_at(at, "high surrogate escape without a low surrogate after it");
          const char* low_at = p_;
          p_ += 2;
          const char32_t low = hex4(low_at);
          if (low < 0xDC00 || low > 0xDFFF)
            fail_at(at, "high surrogate escape without a low surrogate after it");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(s_.text, cp);
        return;
      }
      default:
        fail_at(at, "invalid escape in a string");
    }
    s_.text.push_back(c);
  }

  // The four hex digits at p_ of the \u escape at `at`.
  char32_t hex4(const char* at) {
    if (end_ - p_ < 4) fail_at(at, "invalid \\u escape");
    char32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = *p_++;
      int d;
      if (h >= '0' && h <= '9')
        d = h - '0';
      else if (h >= 'a' && h <= 'f')
        d = h - 'a' + 10;
      else if (h >= 'A' && h <= 'F')
        d = h - 'A' + 10;
      else
        fail_at(at, "invalid \\u escape");
      v = (v << 4) | static_cast<char32_t>(d);
    }
    return v;
  }

  void close_array(const Frame& f) {
    auto& values = s_.values;
    Json result(Json::value_t::array);
    auto& items = *result.get_ptr<Json::array_t*>();
    items.reserve(values.size() - f.values_base);
    for (std::size_t i = f.values_base; i < values.size(); ++i) items.emplace_back(std::move(values[i]));
    values.resize(f.values_base);
    values.push_back(std::move(result));
  }

  // One of 64 buckets for a member name, from its length and its last two bytes.
  static unsigned fingerprint(const std::string& name) {
    const std::size_t n = name.size();
    unsigned h = static_cast<unsigned>(n) * 7;
    if (n > 0) h += static_cast<unsigned char>(name[n - 1]) * 13;
    if (n > 1) h += static_cast<unsigned char>(name[n - 2]);
    return h & 63;
  }

  void close_object(const Frame& f) {
    auto& values = s_.values;
    auto& keys = s_.keys;
    const std::size_t n = keys.size() - f.keys_base;
    Json result(Json::value_t::object);
    // The map's own insert searches linearly; members go straight into its vector here instead.
    Json::object_t::Container& members = *result.get_ptr<Json::object_t*>();
    members.reserve(n);
    // A repeated member keeps its first position and takes the later value. Objects are small as a
    // rule and a linear search is fastest there; large ones get an index so the search stays cheap.
    constexpr std::size_t kLinearLimit = 32;
    if (n <= kLinearLimit) {
      // A name whose cheap fingerprint is new cannot be a repeat: most members skip the search.
      std::uint64_t seen = 0;
      for (std::size_t i = 0; i < n; ++i) {
        std::string& name = keys[f.keys_base + i];
        Json& value = values[f.values_base + i];
        const std::uint64_t bit = std::uint64_t{1} << fingerprint(name);
        auto it = members.end();
        if ((seen & bit) != 0) {
          it = members.begin();
          while (it != members.end() && it->first != name) ++it;
        }
        seen |= bit;
        if (it == members.end())
          members.emplace_back(std::move(name), std::move(value));
        else
          it->second = std::move(value);
      }
    } else {
      std::unordered_map<std::string_view, std::size_t> index;
      index.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::string& name = keys[f.keys_base + i];
        Json& value = values[f.values_base + i];
        // The names live in members, which never grows past its reserved room: the views stay valid.
        const auto found = index.find(name);
        if (found != index.end()) {
          members[found->second].second = std::move(value);
        } else {
          members.emplace_back(std::move(name), std::move(value));
          index.emplace(members.back().first, members.size() - 1);
        }
      }
    }
    keys.resize(f.keys_base);
    values.resize(f.values_base);
    values.push_back(std::move(result));
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  Scratch& s_;
};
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

Json parse(std::string_view text) { return Reader(text).document(); }

std::optional<Json> try_parse(std::string_view text) {
  try {
    return parse(text);
  } catch (const ParseError&) {
    return std::nullopt;
  }
}

}  // namespace tavek::json
