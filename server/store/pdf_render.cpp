#include "server/store/pdf_render.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "base/value.h"
#include "platform/browser.h"
#include "platform/process.h"
#include "server/config.h"
#include "server/store/pdf_page_source.h"

namespace tavek::store {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDefaultStem = "TavekPro_Document";
constexpr const char* kEmptyHtml = "محتوى PDF فارغ";
constexpr const char* kHtmlTooLarge = "محتوى PDF يتجاوز الحد المسموح";
constexpr const char* kNoBrowser = "تعذر العثور على Microsoft Edge لإنشاء PDF";
constexpr const char* kNoPdf = "تعذر إنشاء PDF";
constexpr const char* kBrowserTimedOut = "تعذر إنشاء PDF: انتهت مهلة المتصفح";

// The system's temporary folder as the rendering's environment names it.
fs::path temp_folder(const platform::Environment& env) {
  std::string tmp = platform::env_value(env, "TMPDIR");
  if (!tmp.empty() && tmp.front() == '/') return tmp;
  return "/tmp";
}

fs::path home_folder(const platform::Environment& env) {
  std::string home = platform::env_value(env, "HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return temp_folder(env);
}

// The desktop's own Downloads folder from user-dirs.dirs ("$HOME/..." or an absolute path), when the
// user has one configured.
std::optional<fs::path> xdg_download_folder(const platform::Environment& env, const fs::path& home) {
  std::string config_home = platform::env_value(env, "XDG_CONFIG_HOME");
  fs::path config =
      (!config_home.empty() && config_home.front() == '/') ? fs::path(config_home) : home / ".config";
  std::ifstream in(config / "user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_DOWNLOAD_DIR=";
  while (std::getline(in, line)) {
    std::string l = text::trim(line);
    if (!text::starts_with(l, key)) continue;
    std::string v = l.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (text::starts_with(v, "$HOME")) {
      std::string rest = v.substr(5);
      if (!rest.empty() && rest.front() != '/') continue;
      return rest.empty() ? home : home / rest.substr(1);
    }
    if (!v.empty() && v.front() == '/') return fs::path(v);
  }
  return std::nullopt;
}

fs::path downloads_folder(const platform::Environment& env) {
  std::string profile = text::trim(platform::env_value(env, "USERPROFILE"));
  if (!profile.empty()) return fs::path(profile) / "Downloads";
  fs::path home = home_folder(env);
  if (auto xdg = xdg_download_folder(env, home)) return *xdg;
  return home / "Downloads";
}

// Downloads, else the temporary fallback; a failure of the fallback passes through.
fs::path make_output_folder(const platform::Environment& env) {
  try {
    fs::path out = downloads_folder(env) / "Tavek Pro PDF";
    fs::create_directories(out);
    if (fs::is_directory(out)) return out;
  } catch (const std::exception&) {
  }
  fs::path fallback = temp_folder(env) / "TavekPro" / "PDF";
  fs::create_directories(fallback);
  return fallback;
}

// Embedding, override and isolate controls: in a file name they show its characters in another
// order, so "invoice\u202Efdp.exe" would look like a name ending in "exe.pdf".
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool is_forbidden_name_char(char32_t c) {
  switch (c) {
    case U'<':
    case U'>':
    case U':':
    case U'"':
    case U'/':
    case U'\\':
    case U'|':
    case U'?':
    case U'*':
      return true;
    default:
      return c <= 0x1F;
  }
}

std::string strip_chars(std::string s, std::string_view set, bool front, bool back) {
  if (back) {
    std::size_t end = s.find_last_not_of(set);
    s.erase(end == std::string::npos ? 0 : end + 1);
  }
  if (front) s.erase(0, std::min(s.find_first_not_of(set), s.size()));
  return s;
}

// A string of code points, invalid bytes kept as U+FFFD (a valid name never holds any).
std::u32string code_points(const std::string& s) {
  auto cps = text::decode_strict(s);
  if (cps) return *cps;
  return text::decode_strict(text::decode_replacing(s)).value_or(std::u32string());
}

// A name the file system cannot check (too long, no access) is an error, not a taken name: taking
// it for taken would try the next number forever while holding the reservations.
bool path_taken(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(p, ec);
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw fs::filesystem_error("cannot check the PDF name", p, ec);
  return true;
}

// Room in a file name for "_<stamp>", a "_<n>" of a repeated name and ".pdf".
constexpr std::size_t kNameBytes = 255;
constexpr std::size_t kStemBytes = kNameBytes - 32;

// The stem cut, on a character boundary, to what a file name holds in bytes: 110 characters of
// Arabic or emoji can take up to 440.
std::string fit_name_bytes(std::string stem) {
  if (stem.size() <= kStemBytes) return stem;
  std::size_t end = kStemBytes;
  while (end > 0 && (static_cast<unsigned char>(stem[end]) & 0xC0) == 0x80) --end;
  stem.resize(end);
  return stem;
}

// Output names being rendered right now: the browser writes a file only at its end, so a name in
// use by a running rendering does not exist on disk yet.
std::mutex reserved_mutex;
std::set<fs::path> reserved_paths;

// Holds a fresh output name for the length of one rendering. Two renderings of the same name in the
// same second would otherwise print over each other; the later one gets "_2", "_3", ... instead.
class ReservedPdfPath {
 public:
  ReservedPdfPath(const fs::path& folder, const std::string& base) {
    std::lock_guard<std::mutex> guard(reserved_mutex);
    for (int n = 1;; ++n) {
      fs::path candidate = folder / (base + (n == 1 ? std::string() : "_" + std::to_string(n)) + ".pdf");
      if (reserved_paths.count(candidate) || path_taken(candidate)) continue;
      reserved_paths.insert(candidate);
      path_ = candidate;
      return;
    }
  }
  ~ReservedPdfPath() {
    std::lock_guard<std::mutex> guard(reserved_mutex);
    reserved_paths.erase(path_);
  }
  ReservedPdfPath(const ReservedPdfPath&) = delete;
  ReservedPdfPath& operator=(const ReservedPdfPath&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Removes the work folder however the rendering ends; nothing of it may stay behind.
class WorkFolder {
 public:
  explicit WorkFolder(const platform::Environment& env)
      : path_(files::make_temp_dir("tavek_pdf_", temp_folder(env))) {}
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

bool pdf_written(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::uintmax_t size = fs::file_size(p, ec);
  return !ec && size >= PDF_MIN_BYTES;
}

std::vector<std::string> browser_command(const fs::path& browser, const fs::path& profile,
                                         const fs::path& pdf, const std::string& page_url) {
  std::vector<std::string> argv = {
      browser.string(),
      "--headless=new",
      "--disable-gpu",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-extensions",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--metrics-recording-only",
      "--disable-default-apps",
      "--no-service-autorun",
      "--disable-client-side-phishing-detection",
      "--disable-breakpad",
      "--disable-domain-reliability",
      "--disable-features=Translate,MediaRouter",
      "--user-data-dir=" + profile.string(),
      "--no-pdf-header-footer",
      "--run-all-compositor-stages-before-draw",
      "--virtual-time-budget=200",
      "--print-to-pdf=" + pdf.string(),
  };
  for (auto& a : platform::browser_sandbox_arguments()) argv.push_back(a);
  argv.push_back(page_url);
  return argv;
}

// Runs the browser in the work folder and leaves the PDF at pdf_path, or throws.
void print_with_browser(const fs::path& browser, std::string html, const fs::path& pdf_path,
                        const PdfRenderSettings& settings) {
  WorkFolder work(settings.env);
  // Each rendering gets a profile of its own: a browser refuses a profile that another running
  // instance holds, so one shared profile would fail renderings that overlap.
  fs::path profile = work.path() / "profile";
  fs::create_directories(profile);
  // The page is not a file: a page opened from a file can show any file the server can read.
  PdfPageSource page(std::move(html), product_images(settings.images_folder));

  platform::RunOptions run;
  run.argv = browser_command(browser, profile, pdf_path, page.url());
  run.cwd = work.path();
  run.env = settings.env;
  run.timeout_seconds = settings.browser_timeout_seconds;
  platform::RunResult result = platform::run(run);
  if (!result.started) throw std::runtime_error(result.start_error);
  if (result.timed_out) throw std::runtime_error(kBrowserTimedOut);

  for (int i = 0; i < settings.file_checks; ++i) {
    if (pdf_written(pdf_path)) break;
    std::this_thread::sleep_for(std::chrono::duration<double>(settings.file_check_interval_seconds));
  }
  if (pdf_written(pdf_path)) return;
  std::string detail = text::decode_replacing(result.err.empty() ? result.out : result.err);
  detail = text::cut_tail(text::trim(detail), PDF_ERROR_DETAIL_CHARS);
  throw std::runtime_error(detail.empty() ? std::string(kNoPdf) : std::string(kNoPdf) + ": " + detail);
}

// Hands the file to the desktop's opener; a desktop without one is not an error.
bool open_on_desktop(const fs::path& pdf_path, const platform::Environment& env) {
  std::string path_list = platform::env_value(env, "PATH");
  if (path_list.empty()) return false;
  auto opener = platform::find_on_path("xdg-open", path_list);
  if (!opener) return false;
  return platform::spawn_detached({opener->string(), pdf_path.string()}, {}, env).started;
}

}  // namespace

PdfRenderSettings pdf_render_settings_from_process() {
  PdfRenderSettings s;
  s.env = platform::current_environment();
  s.images_folder = server::config().WEB;
  return s;
}

namespace detail {

std::optional<fs::path> tavek_pdf_edge_executable(const platform::Environment& env) {
  auto folders = platform::edge_folder_browsers(env);
  if (!folders.empty()) return folders.front();
  for (const char* name : {"msedge.exe", "msedge"})
    if (auto found = platform::browser_on_path(name, env)) return found;
  return platform::family_browser_on_path(env);
}

std::optional<fs::path> tavek_pdf_edge_executable() {
  return tavek_pdf_edge_executable(platform::current_environment());
}

std::string tavek_pdf_safe_name(const Json& value) {
  std::string raw = value::is_blank(value) ? std::string() : value::text_form(value);
  std::u32string shown;
  for (char32_t c : code_points(raw))
    if (!is_bidi_control(c)) shown += c;
  std::u32string in = code_points(text::trim(text::encode_utf8(shown)));

  std::u32string out;
  for (std::size_t i = 0; i < in.size();) {
    if (is_forbidden_name_char(in[i])) {
      while (i < in.size() && is_forbidden_name_char(in[i])) ++i;
      out += U'_';
    } else if (text::is_trim_space(in[i])) {
      while (i < in.size() && text::is_trim_space(in[i])) ++i;
      out += U' ';
    } else {
      out += in[i++];
    }
  }
  std::string stem = strip_chars(text::encode_utf8(out), " ._", true, true);
  if (stem.empty()) stem = kDefaultStem;
  return text::cut(stem, PDF_STEM_MAX_CHARS);
}

}  // namespace detail

Json tavek_render_pdf_document(const Json& html_value, const Json& file_name,
                               const PdfRenderSettings& settings) {
  std::string html = value::is_blank(html_value) ? std::string() : value::text_form(html_value);
  if (text::trim(html).empty()) throw ValueError(kEmptyHtml);
  if (html.size() > PDF_MAX_HTML_BYTES) throw ValueError(kHtmlTooLarge);

  auto browser = detail::tavek_pdf_edge_executable(settings.env);
  if (!browser) throw std::runtime_error(kNoBrowser);

  fs::path out_folder = make_output_folder(settings.env);
  std::string stem = detail::tavek_pdf_safe_name(file_name);
  if (stem.size() >= 4 && text::ascii_lower(stem.substr(stem.size() - 4)) == ".pdf") {
    stem = strip_chars(stem.substr(0, stem.size() - 4), " ._", false, true);
    if (stem.empty()) stem = kDefaultStem;
  }
  stem = fit_name_bytes(std::move(stem));

  fs::path pdf_path;
  {
    ReservedPdfPath reserved(out_folder, stem + "_" + clock::file_stamp(clock::now()));
    pdf_path = reserved.path();
    print_with_browser(*browser, std::move(html), pdf_path, settings);
  }

  bool opened = open_on_desktop(pdf_path, settings.env);
  Json result = Json::object();
  result["ok"] = true;
  result["fileName"] = pdf_path.filename().string();
  result["path"] = pdf_path.string();
  result["opened"] = opened;
  return result;
}

Json tavek_render_pdf_document(const Json& html, const Json& file_name) {
  return tavek_render_pdf_document(html, file_name, pdf_render_settings_from_process());
}

}  // namespace tavek::store
