#pragma once
// Printing an institution's finished HTML page to a PDF in the user's Downloads folder, with a
// Chromium-family browser run headless, and handing the file to the desktop to open.
#include <filesystem>
#include <optional>
#include <string>

#include "base/json_text.h"
#include "platform/process.h"

namespace tavek::store {

// What a rendering reads of its surroundings. The server renders with the process environment and
// the fixed limits; tests give their own variables (so every folder lands in their temporary folder)
// and a short browser time-out.
struct PdfRenderSettings {
  platform::Environment env;
  // The product's images that a printed page may show (the program folder's web folder); empty for
  // none.
  std::filesystem::path images_folder;
  double browser_timeout_seconds = 45;
  // The browser may leave the file a moment after it ends: this many checks, this far apart.
  int file_checks = 20;
  double file_check_interval_seconds = 0.1;
};

// The process environment with the fixed limits.
PdfRenderSettings pdf_render_settings_from_process();

inline constexpr std::size_t PDF_MAX_HTML_BYTES = 8388608;
inline constexpr std::uintmax_t PDF_MIN_BYTES = 1000;
inline constexpr std::size_t PDF_ERROR_DETAIL_CHARS = 700;
inline constexpr std::size_t PDF_STEM_MAX_CHARS = 110;

// Renders the HTML text to "<stem>_<YYYYmmdd_HHMMSS>.pdf" in the output folder and returns
// {ok, fileName, path, opened}. Throws ValueError for empty or oversized HTML, std::runtime_error
// with an Arabic message when no browser is found, the browser runs out of time or no PDF came out,
// and lets file-system errors pass with their own text.
Json tavek_render_pdf_document(const Json& html, const Json& file_name, const PdfRenderSettings& settings);
Json tavek_render_pdf_document(const Json& html, const Json& file_name);

namespace detail {

// The browser program: the Edge installation folders named by PROGRAMFILES(X86), PROGRAMFILES and
// LOCALAPPDATA, then msedge.exe, msedge, microsoft-edge, microsoft-edge-stable, chromium,
// chromium-browser and google-chrome on the search path. No value when none is found.
std::optional<std::filesystem::path> tavek_pdf_edge_executable(const platform::Environment& env);
std::optional<std::filesystem::path> tavek_pdf_edge_executable();

// A non-empty file-name stem of at most 110 characters: bidirectional controls (U+202A to U+202E,
// U+2066 to U+2069) are removed, the characters Windows forbids in file names become "_", white
// space runs become one space, and spaces, dots and underscores are cut from both ends
// ("TavekPro_Document" when nothing is left).
std::string tavek_pdf_safe_name(const Json& value);

}  // namespace detail

}  // namespace tavek::store
