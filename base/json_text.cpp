#include "base/json_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <unordered_map>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text.h"
#include "base/work_pool.h"

namespace tavek::json {
namespace {

// Deeper nesting is refused by the reader: the writer and every walker of a value recurse.
constexpr int kMaxDepth = 1000;

// ---- String scanning, shared by the writer and the reader ----

// Bytes a string can hold as they are in any mode: printable ASCII other than the quote and the
// backslash (DEL included).
constexpr bool is_plain_string_byte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The same as a table, for the byte-by-byte walks.
constexpr auto kPlainByte = [] {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = is_plain_string_byte(static_cast<unsigned char>(c));
  return table;
}();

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
  if constexpr (std::endian::native == std::endian::little) {
    // Eight bytes at a time: each test below sets the top bit of the bytes it catches, exactly so up
    // to the first byte caught, which is all that is needed.
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t tops = 0x8080808080808080;
    while (end - p >= 8) {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      const std::uint64_t quote = v ^ (ones * '"');
      const std::uint64_t backslash = v ^ (ones * '\\');
      const std::uint64_t special =
          (v | ((v - ones * 0x20) & ~v) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash)) &
          tops;
      if (special != 0) return p + (__builtin_ctzll(special) >> 3);
      p += 8;
    }
  }
  while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence starting at p (a byte >= 0x80), or 0: overlong forms,
// encoded surrogates, code points above U+10FFFF and cut sequences are not well-formed.
inline std::size_t utf8_sequence_length(const char* at, const char* end) {
  const auto* p = reinterpret_cast<const unsigned char*>(at);
  const unsigned c = p[0];
  const auto left = static_cast<std::size_t>(end - at);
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

// The first byte at or after p that a string literal cannot hold as it is (a quote, a backslash, a
// control character, a byte that does not start a well-formed UTF-8 sequence), or end.
inline const char* skip_unescaped(const char* p, const char* end) {
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while they are plain ASCII, or plain ASCII and two-byte sequences
    // (Arabic and accented Latin text): each lead byte C2..DF right before a continuation byte, each
    // continuation byte right after a lead, no lead in the last place.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
      // Signed bytes: ASCII from the space up is 32..127, continuations -128..-65, leads C2..DF -62..-33.
      const auto plain = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_andnot_si128(special, _mm_cmpgt_epi8(v, _mm_set1_epi8(31)))));
      if (plain == 0xFFFF) {
        p += 16;
        continue;
      }
      const int first = __builtin_ctz(~plain);
      if (static_cast<unsigned char>(p[first]) < 0x80) return p + first;
      const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
      const auto lead = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))));
      if ((plain | cont | lead) == 0xFFFF && ((lead << 1) & 0xFFFF) == cont && (lead & 0x8000) == 0) {
        p += 16;
        continue;
      }
      p += first;
      break;
    }
#endif
    // Byte by byte through what the bulk test refused (longer sequences, the last bytes), then back.
    const char* const stop = p + 16;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) return p;
        p += n;
      } else if (is_plain_string_byte(c)) {
        p = skip_plain(p + 1, end);
      } else {
        return p;
      }
      if (p >= stop) break;
    }
    if (p >= end) return end;
  }
}

// Code point of the well-formed UTF-8 sequence of n bytes at p.
char32_t decode_sequence(const char* p, std::size_t n) {
  const auto b0 = static_cast<unsigned char>(p[0]);
  char32_t cp = b0 & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  return cp;
}

// ---- Writer ----

// The text being written: bytes go straight into the string's room, which grows by doubling; the
// string is cut to what was written when the sink is done.
class Sink {
 public:
  explicit Sink(std::string& s) : s_(&s), n_(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { s_->resize(n_); }

  // Ends the text so far and goes on at the end of s.
  void switch_to(std::string& s) {
    s_->resize(n_);
    s_ = &s;
    data_ = s.data();
    end_ = s.size();
    n_ = s.size();
  }

  // Room for k more bytes; write them at the pointer, then commit().
  char* room(std::size_t k) {
    if (end_ - n_ < k) grow(k);
    return data_ + n_;
  }
  void commit(std::size_t k) { n_ += k; }

  void put(char c) {
    room(1)[0] = c;
    ++n_;
  }
  void put(const char* p, std::size_t k) {
    std::memcpy(room(k), p, k);
    n_ += k;
  }
  void put(std::string_view v) { put(v.data(), v.size()); }
  void fill(std::size_t k, char c) {
    std::memset(room(k), c, k);
    n_ += k;
  }

  std::size_t size() const { return n_; }
  void truncate(std::size_t n) { n_ = n; }

 private:
  void grow(std::size_t k) {
    std::size_t size = std::max(n_ + k, s_->size() * 2 + 64);
    // Room taken beforehand is used up before the text moves to a larger buffer.
    if (n_ + k <= s_->capacity()) size = std::min(size, s_->capacity());
    s_->resize(size);
    data_ = s_->data();
    end_ = s_->size();
  }

  std::string* s_;
  char* data_ = s_->data();
  std::size_t end_ = s_->size();  // the string's size: the room there is
  std::size_t n_;                 // bytes written
};

constexpr char kHex[] = "0123456789abcdef";

void put_u_escape(Sink& out, unsigned unit) {
  char* w = out.room(6);
  w[0] = '\\';
  w[1] = 'u';
  w[2] = kHex[(unit >> 12) & 0xF];
  w[3] = kHex[(unit >> 8) & 0xF];
  w[4] = kHex[(unit >> 4) & 0xF];
  w[5] = kHex[unit & 0xF];
  out.commit(6);
}

// An ASCII byte that cannot stand as it is: its two-character escape where JSON has one, else \u.
void put_ascii_escape(Sink& out, unsigned char c) {
  char e = 0;
  switch (c) {
    case '"':
      e = '"';
      break;
    case '\\':
      e = '\\';
      break;
    case '\b':
      e = 'b';
      break;
    case '\f':
      e = 'f';
      break;
    case '\n':
      e = 'n';
      break;
    case '\r':
      e = 'r';
      break;
    case '\t':
      e = 't';
      break;
    default:
      put_u_escape(out, c);
      return;
  }
  char* w = out.room(2);
  w[0] = '\\';
  w[1] = e;
  out.commit(2);
}

// Writes the literal of s, each run of bytes that needs no escape in one piece. False, with a part
// of the literal written, when s is not valid UTF-8.
bool put_literal(Sink& out, std::string_view s, bool ascii) {
  const char* p = s.data();
  const char* const end = p + s.size();
  out.put('"');
  if (!ascii) {
    for (;;) {
      const char* run = p;
      p = skip_unescaped(p, end);
      out.put(run, static_cast<std::size_t>(p - run));
      if (p == end) break;
      const auto c = static_cast<unsigned char>(*p);
      if (c >= 0x80) return false;
      put_ascii_escape(out, c);
      ++p;
    }
  } else {
    const char* run = p;
    while (p < end) {
      const auto c = static_cast<unsigned char>(*p);
      if (is_plain_string_byte(c) && c != 0x7F) {
        ++p;
        continue;
      }
      out.put(run, static_cast<std::size_t>(p - run));
      if (c < 0x80) {
        put_ascii_escape(out, c);  // DEL too, as \u007f
        ++p;
      } else {
        const std::size_t n = utf8_sequence_length(p, end);
        if (n == 0) return false;
        const char32_t cp = decode_sequence(p, n);
        if (cp >= 0x10000) {
          const char32_t v = cp - 0x10000;
          put_u_escape(out, 0xD800 + (v >> 10));
          put_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          put_u_escape(out, cp);
        }
        p += n;
      }
      run = p;
    }
    out.put(run, static_cast<std::size_t>(p - run));
  }
  out.put('"');
  return true;
}

void put_string(Sink& out, std::string_view raw, bool ascii) {
  const std::size_t mark = out.size();
  if (put_literal(out, raw, ascii)) return;
  // A value holding broken UTF-8 (from a file or a peer) is still written, never refused.
  out.truncate(mark);
  put_literal(out, text::decode_replacing(raw), ascii);
}

template <typename Int>
void put_integer(Sink& out, Int v) {
  char* w = out.room(24);
  out.commit(static_cast<std::size_t>(std::to_chars(w, w + 24, v).ptr - w));
}

void put_double(Sink& out, double value) {
  if (std::isnan(value)) return out.put("NaN");
  if (std::isinf(value)) return out.put(value > 0 ? "Infinity" : "-Infinity");
  // A whole number below 10^15 is its own shortest round-trip form: its digits, then ".0".
  if (value != 0 && std::abs(value) < 1e15 && value == std::trunc(value)) {
    put_integer(out, static_cast<std::int64_t>(value));
    return out.put(".0");
  }
  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02"; that is already the final text
  // outside the positional range.
  char buf[40];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  if (exponent < -4 || exponent > 15) return out.put(sci);

  const bool negative = sci.front() == '-';
  char digits[24];  // at most 17 significant digits
  std::size_t count = 0;
  for (char c : sci.substr(negative ? 1 : 0, e - (negative ? 1 : 0)))
    if (c != '.') digits[count++] = c;
  const std::string_view all(digits, count);
  if (negative) out.put('-');
  if (exponent < 0) {
    out.put("0.");
    out.fill(static_cast<std::size_t>(-exponent - 1), '0');
    out.put(all);
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (count <= whole) {
      out.put(all);
      out.fill(whole - count, '0');
      out.put(".0");
    } else {
      out.put(all.substr(0, whole));
      out.put('.');
      out.put(all.substr(whole));
    }
  }
}

// The texts of a write in pieces (write_pieces) and the jobs that fill them. A deque: a piece keeps
// its place while its job writes it and later pieces are added.
struct Pieces {
  std::deque<std::string> texts;
  work::Group jobs;  // after texts: its end waits for the jobs before the texts go
};

class Writer {
 public:
  Writer(std::string& out, WriteOptions options, Pieces* pieces = nullptr)
      : out_(out),
        options_(options),
        tight_(options.style == Style::Compact || options.style == Style::Canonical),
        pieces_(pieces) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null:
        out_.put("null");
        break;
      case Json::value_t::boolean:
        out_.put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
        break;
      case Json::value_t::number_integer:
        put_integer(out_, v.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        put_integer(out_, v.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        put_double(out_, v.get<double>());
        break;
      case Json::value_t::string:
        put_string(out_, v.get_ref<const std::string&>(), options_.ascii);
        break;
      case Json::value_t::array:
        array(v.get_ref<const Json::array_t&>(), depth);
        break;
      case Json::value_t::object:
        object(v.get_ref<const Json::object_t&>(), depth);
        break;
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw std::invalid_argument("JSON value has no text form");
    }
  }

  // The canonical text of a top-level object as if the named members were not in it.
  void canonical_object_without(const Json::object_t& members, std::span<const std::string_view> left_out) {
    for (const auto& [name, item] : members)
      if (std::find(left_out.begin(), left_out.end(), name) == left_out.end())
        sorted_.emplace_back(&name, &item);
    if (sorted_.empty()) return out_.put("{}");
    out_.put('{');
    sorted_members(0, 0);
    close('}', 0);
  }

 private:
  void array(const Json::array_t& items, int depth) {
    if (items.empty()) return out_.put("[]");
    out_.put('[');
    if (pieces_ != nullptr && items.size() > work::kRunLength) {
      items_in_pieces(items, depth);
    } else {
      bool first = true;
      for (const Json& item : items) {
        separator(first, depth + 1);
        value(item, depth + 1);
      }
    }
    close(']', depth);
  }

  // The items as the loop of array() writes them, each run in a piece of its own written by a job,
  // the text after them in the piece that follows.
  void items_in_pieces(const Json::array_t& items, int depth) {
    for (std::size_t begin = 0; begin < items.size(); begin += work::kRunLength) {
      const std::size_t end = std::min(items.size(), begin + work::kRunLength);
      std::string& text = pieces_->texts.emplace_back();
      pieces_->jobs.run([&text, &items, begin, end, depth, options = options_] {
        Writer run(text, options);
        bool first = begin == 0;
        for (std::size_t i = begin; i < end; ++i) {
          run.separator(first, depth + 1);
          run.value(items[i], depth + 1);
        }
      });
    }
    out_.switch_to(pieces_->texts.emplace_back());
  }

  void object(const Json::object_t& members, int depth) {
    if (members.empty()) return out_.put("{}");
    out_.put('{');
    if (options_.style == Style::Canonical) {
      // The sorted members of every open object share one list, each object its own tail of it; they
      // are taken by index, as nested objects may move the list.
      const std::size_t base = sorted_.size();
      for (const auto& [name, item] : members) sorted_.emplace_back(&name, &item);
      sorted_members(base, depth);
    } else {
      bool first = true;
      for (const auto& [name, item] : members) member(first, name, item, depth);
    }
    close('}', depth);
  }

  // Writes the members from base to the end of the sorted list in name order and drops them from it.
  void sorted_members(std::size_t base, int depth) {
    // std::string compares bytes as unsigned char: UTF-8 byte order is code-point order.
    std::sort(sorted_.begin() + static_cast<std::ptrdiff_t>(base), sorted_.end(),
              [](const auto& a, const auto& b) { return *a.first < *b.first; });
    bool first = true;
    for (std::size_t i = base, n = sorted_.size(); i < n; ++i) {
      const auto [name, item] = sorted_[i];
      member(first, *name, *item, depth);
    }
    sorted_.resize(base);
  }

  void member(bool& first, const std::string& name, const Json& item, int depth) {
    separator(first, depth + 1);
    put_string(out_, name, options_.ascii);
    if (tight_)
      out_.put(':');
    else
      out_.put(": ");
    value(item, depth + 1);
  }

  void separator(bool& first, int depth) {
    switch (options_.style) {
      case Style::Spaced:
        if (!first) out_.put(", ");
        break;
      case Style::Compact:
      case Style::Canonical:
        if (!first) out_.put(',');
        break;
      case Style::Indented:
        out_.put(first ? std::string_view("\n") : std::string_view(",\n"));
        out_.fill(static_cast<std::size_t>(depth) * 2, ' ');
        break;
    }
    first = false;
  }

  void close(char bracket, int depth) {
    if (options_.style == Style::Indented) {
      out_.put('\n');
      out_.fill(static_cast<std::size_t>(depth) * 2, ' ');
    }
    out_.put(bracket);
  }

  Sink out_;
  WriteOptions options_;
  bool tight_;      // no space after ':' and ','
  Pieces* pieces_;  // where long lists go, or none: written here in one text
  std::vector<std::pair<const std::string*, const Json*>> sorted_;
};

// ---- Reader ----
//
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
  std::string out;
  {
    Sink sink(out);
    put_double(sink, value);
  }
  return out;
}

std::string quote(std::string_view text, bool ascii) {
  std::string out;
  {
    Sink sink(out);
    sink.room(text.size() + 2);
    put_string(sink, text, ascii);
  }
  return out;
}

namespace {

// About how long the one-line text of v is: strings as their bytes and quotes, numbers as up to 20
// characters, a blank after each separator. Read from the sizes the tree keeps, without looking into
// the texts.
std::size_t rough_length(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get_ref<const std::string&>().size() + 2;
    case Json::value_t::array: {
      std::size_t n = 2;
      for (const Json& item : v.get_ref<const Json::array_t&>()) n += rough_length(item) + 2;
      return n;
    }
    case Json::value_t::object: {
      std::size_t n = 2;
      for (const auto& [name, item] : v.get_ref<const Json::object_t&>())
        n += name.size() + 6 + rough_length(item);
      return n;
    }
    default:
      return 20;
  }
}

}  // namespace

std::string write(const Json& value, WriteOptions options) {
  std::string out;
  if (options.presized && (options.style == Style::Spaced || options.style == Style::Compact)) {
    const std::size_t expected = rough_length(value);
    out.reserve(expected + expected / 16);
  }
  Writer(out, options).value(value, 0);
  return out;
}

std::vector<std::string> write_pieces(const Json& value, WriteOptions options) {
  Pieces pieces;
  Writer(pieces.texts.emplace_back(), options, &pieces).value(value, 0);
  pieces.jobs.wait();
  return {std::make_move_iterator(pieces.texts.begin()), std::make_move_iterator(pieces.texts.end())};
}

std::string canonical_without(const Json& value, std::span<const std::string_view> left_out) {
  std::string out;
  if (!value.is_object()) return "{}";
  Writer(out, {Style::Canonical, false})
      .canonical_object_without(value.get_ref<const Json::object_t&>(), left_out);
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
