#include "base/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <span>
#include <vector>

#include "base/json_scan.h"
#include "base/text.h"
#include "base/work_pool.h"

namespace tavek::json {
namespace {

using detail::decode_sequence;
using detail::is_plain_string_byte;
using detail::skip_unescaped;
using detail::utf8_sequence_length;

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

}  // namespace tavek::json
