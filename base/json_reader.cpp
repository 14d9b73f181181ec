// The one strict reader of JSON text (json_text.h).
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_scan.h"
#include "base/json_text.h"

namespace tavek::json {
namespace {

// Deeper nesting is refused by the reader: the writer and every walker of a value recurse.
constexpr int kMaxDepth = 1000;

using detail::skip_unescaped;

// One pass over the text, building the value directly. Finished values wait on a scratch stack until
// their array or object closes, so every container is allocated once at its final size (the members
// of an object cannot be moved cheaply once inside it: their names are const). The nesting is kept
// in an explicit stack, so deep texts cost no machine stack.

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
  // build: false checks the text without building its value. bound: what a build may take.
  Reader(std::string_view text, bool build, const ParseBound* bound)
      : begin_(text.data()),
        p_(text.data()),
        end_(text.data() + text.size()),
        s_(scratch()),
        build_(build),
        bound_(bound) {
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
    if (!build_) return nullptr;
    if (bound_ && bound_->charge && built_ > charged_) bound_->charge(built_ - charged_);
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
          if (build_) {
            grow(kContainer);
            s_.values.emplace_back(object ? Json::value_t::object : Json::value_t::array);
          }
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
        if (build_) {
          if (top.object)
            close_object(top);
          else
            close_array(top);
        }
        s_.frames.pop_back();
      }
    }
  }

  // Reads `"name" :` and leaves p_ at the member's value.
  void member_name() {
    if (peek() != '"') fail("expected a member name in double quotes");
    const std::string_view name = string_body();
    if (build_) {
      grow(kMemberName + heap_bytes(name.size()));
      s_.keys.emplace_back(name);
    }
    skip_space();
    if (peek() != ':') fail("expected ':' after a member name");
    ++p_;
    skip_space();
  }

  void scalar() {
    switch (peek()) {
      case '"': {
        const std::string_view text = string_body();
        if (build_) {
          grow(kString + heap_bytes(text.size()));
          s_.values.emplace_back(Json::string_t(text));
        }
        return;
      }
      case 't':
        literal("true", 4);
        push(true);
        return;
      case 'f':
        literal("false", 5);
        push(false);
        return;
      case 'n':
        literal("null", 4);
        push(nullptr);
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
        push(static_cast<Json::number_unsigned_t>(magnitude));
        return;
      }
      if (magnitude <= kInt64Limit) {
        // Written so that -2^63 does not overflow.
        push(static_cast<Json::number_integer_t>(0 - magnitude));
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
    push(value);
  }

  // Reads a string at p_ (its opening quote) and returns its text: a view into the input when it holds
  // no escape, else into the scratch text (valid until the next string).
  std::string_view string_body() {
    const char* p = p_ + 1;
    const char* const end = end_;
    const char* run = p;  // start of the bytes not yet copied to the scratch text
    bool escaped = false;
    for (;;) {
      p = skip_unescaped(p, end);
      if (p == end) fail_at(p, "unterminated string");
      const char c = *p;
      if (c == '"') break;
      if (c != '\\') {
        fail_at(p, static_cast<unsigned char>(c) >= 0x80
                       ? "invalid UTF-8 in a string"
                       : "control character in a string (it must be escaped)");
      }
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

  // What the built value takes, reckoned as it grows: the value slot of each value, the heap object
  // behind each string and container, the name of each member, and text beyond the short-string room.
  static constexpr std::size_t kSlot = sizeof(Json);
  static constexpr std::size_t kString = kSlot + 48;
  static constexpr std::size_t kContainer = kSlot + 48;
  static constexpr std::size_t kMemberName = sizeof(std::string);
  // A charge is passed on in steps of this size, not per value.
  static constexpr std::size_t kChargeStep = 65536;

  static constexpr std::size_t heap_bytes(std::size_t length) { return length > 15 ? length + 17 : 0; }

  void grow(std::size_t bytes) {
    built_ += bytes;
    if (bound_ == nullptr) return;
    if (built_ > bound_->limit) throw GrowthLimit("JSON value would grow past its bound");
    if (bound_->charge && built_ - charged_ >= kChargeStep) {
      bound_->charge(built_ - charged_);
      charged_ = built_;
    }
  }

  template <class Value>
  void push(Value&& value) {
    if (!build_) return;
    grow(kSlot);
    s_.values.emplace_back(std::forward<Value>(value));
  }

  void close_array(const Frame& f) {
    grow(kContainer);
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
    grow(kContainer);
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
  const bool build_;
  const ParseBound* const bound_;
  std::size_t built_ = 0;    // bytes the value built so far takes
  std::size_t charged_ = 0;  // of which passed on to the bound's charge
};
}  // namespace

Json parse(std::string_view text) { return Reader(text, true, nullptr).document(); }

Json parse(std::string_view text, const ParseBound& bound) { return Reader(text, true, &bound).document(); }

bool valid(std::string_view text) {
  try {
    Reader(text, false, nullptr).document();
    return true;
  } catch (const ParseError&) {
    return false;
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
