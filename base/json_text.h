#pragma once
// JSON values and their exact text forms. Values are nlohmann::ordered_json (members keep insertion
// order); every JSON text the system stores or sends is written here, never by dump(), because
// several exact forms are needed and the float form must follow the shortest round-trip rule.
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavek {

using Json = nlohmann::ordered_json;

namespace json {

enum class Style {
  Spaced,     // ", " and ": ", one line (API replies, most stored texts)
  Compact,    // "," and ":" (item payloads, backups)
  Indented,   // two spaces per level (settings and record files)
  Canonical,  // compact, member names sorted by code point (digests, signatures)
};

struct WriteOptions {
  Style style = Style::Spaced;
  bool ascii = false;  // escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF)
  // Take the text's room at once, from a walk over the tree's sizes first: for a text that may be
  // large (a reply carrying a whole document), which growing by doubling would copy at every step,
  // each time onto fresh memory once past the allocator's threshold.
  bool presized = false;
};

std::string write(const Json& value, WriteOptions options = {});
// The text write() gives, in pieces that follow one another, the items of long lists written on the
// shared workers (work_pool.h): for a text as large as a whole document, which is then neither
// written on one core nor gathered into one buffer of its full size. `presized` is not used.
std::vector<std::string> write_pieces(const Json& value, WriteOptions options = {});
inline std::string spaced(const Json& v) { return write(v, {Style::Spaced, false}); }
inline std::string compact(const Json& v) { return write(v, {Style::Compact, false}); }
inline std::string indented(const Json& v) { return write(v, {Style::Indented, false}); }
inline std::string canonical(const Json& v) { return write(v, {Style::Canonical, false}); }
// The canonical text of an object as if the named top-level members were not in it, written
// without copying it ("{}" for a value that is not an object).
std::string canonical_without(const Json& value, std::span<const std::string_view> left_out);

// The text of a double: shortest round-trip digits; positional with at least one fractional digit
// when the decimal exponent is -4..15 ("100.0", "0.0001"), else "1e-05" / "1.5e+16".
// Not finite values are written "NaN", "Infinity", "-Infinity".
std::string format_double(double value);

// A JSON string literal for the text (quotes included).
std::string quote(std::string_view text, bool ascii = false);

class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one strict reader: strict UTF-8, a leading byte-order mark refused, NaN and Infinity refused,
// nothing but white space after the value. A repeated member keeps its first position and its last
// value. Integers stay integers and numbers with a fraction or exponent stay doubles.
Json parse(std::string_view text);
std::optional<Json> try_parse(std::string_view text);

// Whether the text is one value the reader takes, checked without building it (nothing is
// allocated for the values, so any text of a bounded size can be checked).
bool valid(std::string_view text);

// A value built past its ParseBound. Not a ParseError: the text may be well-formed.
class GrowthLimit : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a parse of outside text may build. The reader reckons the memory its value takes as it
// grows (each value's slot, the heap object behind each string and container, member names, long
// texts) and throws GrowthLimit once that passes `limit`, so no text makes a value many times its
// own size. `charge`, when set, is told of the growth in steps of 64 KiB and once more at the end;
// it may throw to stop the parse (a budget shared with other work).
struct ParseBound {
  std::size_t limit = std::numeric_limits<std::size_t>::max();
  std::function<void(std::size_t bytes)> charge;
};
Json parse(std::string_view text, const ParseBound& bound);

}  // namespace json
}  // namespace tavek
