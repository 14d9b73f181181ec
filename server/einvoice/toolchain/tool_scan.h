#pragma once
// Helpers shared by the toolchain lookups: the folder walk, jar manifests and the few text patterns
// of tool output and file names, matched by hand because their white space and digits are those of
// Unicode, which std::regex does not know.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavek::einvoice {

// Top-down walk: every entry of a folder is visited before its subfolders are entered, in the
// order of the listing; links to folders are visited as entries but never entered, so a link loop
// cannot trap the walk. A subfolder that cannot be listed adds nothing. False when root itself
// cannot be listed. The visitor returns false to stop the walk.
bool walk_tree(const std::filesystem::path& root,
               const std::function<bool(const std::filesystem::directory_entry&)>& visit);

// The text of META-INF/MANIFEST.MF of a ZIP archive (at most its first 1 MiB); no value when the
// file is not an archive or has no manifest.
std::optional<std::string> jar_manifest(const std::filesystem::path& jar);

namespace detail {

namespace fs = std::filesystem;

// What a path is, with every error (a missing path, a part that cannot be read) as false.
bool is_folder(const fs::path& p);
bool is_regular(const fs::path& p);

// A file name in lower case (full Unicode case mapping; ASCII names, the usual case, without ICU).
std::string lower_name(const fs::path& p);

// UTF-8 text with undecodable bytes dropped, as code points.
std::u32string decode_dropping(std::string_view bytes);

// Case-insensitive match of an ASCII literal at pos, with the Unicode letters that fold onto
// ASCII ones (long s, dotless i, Kelvin sign); pos moves past the match.
bool literal_at(std::u32string_view s, std::size_t& pos, std::string_view literal);

// Position after a run of white space (the trim set) starting at pos.
std::size_t skip_space(std::u32string_view s, std::size_t pos);

// Line starts: 0 and every position after a line feed.
bool at_line_start(std::u32string_view s, std::size_t pos);

}  // namespace detail

}  // namespace tavek::einvoice
