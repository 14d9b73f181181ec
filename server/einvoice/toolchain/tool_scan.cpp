/*
 * Supplies the low-level reading behind the SDK lookup and staging: a folder walk, the manifest of
 * a jar and small matchers over decoded text. File-system and archive errors turn into a false,
 * skipped or empty result, so callers can treat a damaged tree as one with less in it. The
 * matchers work on a view and an index; literal_at moves the index only on a full match, which
 * lets callers chain it with skip_space into simple patterns.
 */
#include "server/einvoice/toolchain/tool_scan.h"

#include <zip.h>

#include <algorithm>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace tavek::einvoice {

namespace fs = std::filesystem;

bool walk_tree(const fs::path& root, const std::function<bool(const fs::directory_entry&)>& visit) {
  // An explicit stack replaces recursion, so a deep tree does not use up the call stack.
  std::vector<fs::path> pending{root};
  bool first = true;
  while (!pending.empty()) {
    const fs::path dir = pending.back();
    pending.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // Only a start folder that cannot be opened is reported; an unreadable folder further down
      // is left out.
      if (first) return false;
      continue;
    }
    first = false;
    std::vector<fs::path> subfolders;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      const fs::directory_entry& entry = *it;
      // A visitor that stops the walk still yields true, so it must keep its own outcome.
      if (!visit(entry)) return true;
      std::error_code type_ec;
      // Links to folders are shown to the visitor but not entered, which keeps a link back up the
      // tree from causing an endless walk.
      if (entry.symlink_status(type_ec).type() == fs::file_type::directory)
        subfolders.push_back(entry.path());
    }
    // Pushed in reverse so that the stack hands the subfolders back in the order they were listed.
    for (auto sub = subfolders.rbegin(); sub != subfolders.rend(); ++sub) pending.push_back(*sub);
  }
  return true;
}

std::optional<std::string> jar_manifest(const fs::path& jar) {
  // 1 << 20 is 1,048,576 bytes. A longer manifest is cut there, not refused.
  constexpr zip_uint64_t kLimit = 1 << 20;
  int error = 0;
  zip_t* archive = zip_open(jar.c_str(), ZIP_RDONLY, &error);
  if (!archive) return std::nullopt;
  std::optional<std::string> out;
  if (zip_file_t* f = zip_fopen(archive, "META-INF/MANIFEST.MF", 0)) {
    // Read in chunks: a manifest is a few lines, and a buffer of the whole limit would be
    // allocated and cleared each time a signing run looks for its jar.
    std::string data;
    char chunk[16 * 1024];
    bool failed = false;
    while (data.size() < kLimit) {
      const zip_int64_t n = zip_fread(f, chunk, std::min<zip_uint64_t>(sizeof chunk, kLimit - data.size()));
      // A read error discards what was already gathered, so a partly read manifest is never
      // returned.
      if (n < 0) failed = true;
      if (n <= 0) break;
      data.append(chunk, static_cast<std::size_t>(n));
    }
    zip_fclose(f);
    if (!failed) out = std::move(data);
  }
  // Closes the archive without writing anything back.
  zip_discard(archive);
  return out;
}

bool detail::is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool detail::is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// Lowers the whole path text, so callers pass a single part. Only names with a byte of 0x80 or
// above need the full Unicode lowering.
std::string detail::lower_name(const fs::path& p) {
  const std::string& name = p.native();
  for (unsigned char c : name)
    if (c >= 0x80) return text::lower(name);
  return text::ascii_lower(name);
}

std::u32string detail::decode_dropping(std::string_view bytes) {
  const std::u32string replaced = *text::decode_strict(text::decode_replacing(bytes));
  std::u32string out;
  out.reserve(replaced.size());
  // An U+FFFD already in the text goes too; none of the patterns reads it.
  for (char32_t cp : replaced)
    if (cp != U'\uFFFD') out.push_back(cp);
  return out;
}

namespace {

// Ignores ASCII case and also accepts the long s, the dotless i and the Kelvin sign for s, i and
// k, as a Unicode caseless pattern may.
bool same_letter(char32_t c, char lit) {
  const char32_t l = static_cast<unsigned char>(lit);
  auto lower = [](char32_t x) { return x >= U'A' && x <= U'Z' ? x + 32 : x; };
  if (lower(c) == lower(l)) return true;
  switch (lower(l)) {
    case U's':
      return c == U'\u017F';
    case U'i':
      return c == U'\u0131';
    case U'k':
      return c == U'\u212A';
    default:
      return false;
  }
}

}  // namespace

bool detail::literal_at(std::u32string_view s, std::size_t& pos, std::string_view literal) {
  if (pos + literal.size() > s.size()) return false;
  for (std::size_t k = 0; k < literal.size(); ++k)
    if (!same_letter(s[pos + k], literal[k])) return false;
  pos += literal.size();
  return true;
}

std::size_t detail::skip_space(std::u32string_view s, std::size_t pos) {
  while (pos < s.size() && text::is_trim_space(s[pos])) ++pos;
  return pos;
}

// Only a line feed starts a new line; a lone carriage return does not.
bool detail::at_line_start(std::u32string_view s, std::size_t pos) { return pos == 0 || s[pos - 1] == U'\n'; }

}  // namespace tavek::einvoice
