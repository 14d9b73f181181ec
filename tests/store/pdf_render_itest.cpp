// PDF printing through a real browser and through fake browsers for the failure paths. Every folder
// the rendering touches (home, Downloads, temporary folder, search path) lies in the test's own
// temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "platform/process.h"
#include "server/store/pdf_render.h"

namespace tavek::store {
namespace {

namespace fs = std::filesystem;

// 2026-01-15 10:30:00 local time.
double fixed_local_time() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 15;
  tm.tm_hour = 10;
  tm.tm_min = 30;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return static_cast<double>(*clock::from_local(tm));
}
constexpr const char* kStamp = "20260115_103000";

std::string read_file(const fs::path& p) { return files::read(p).value_or(std::string()); }

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Waits for a detached program to leave its record (it runs on its own, outside our control).
bool eventually_exists(const fs::path& p) {
  for (int i = 0; i < 500; ++i) {
    if (fs::exists(p)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string runtime_error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

class PdfRenderTest : public ::testing::Test {
 protected:
  PdfRenderTest() : clock_(fixed_local_time()) {
    for (const char* d : {"home", "tmp", "bin", "log"}) fs::create_directories(root_ / d);
    settings_.env = {{"HOME", (root_ / "home").string()},
                     {"TMPDIR", (root_ / "tmp").string()},
                     {"PATH", (root_ / "bin").string()},
                     {"FAKE_LOG", (root_ / "log").string()}};
    settings_.browser_timeout_seconds = 20;
    settings_.file_checks = 2;
    settings_.file_check_interval_seconds = 0.01;
    write_script(
        "xdg-open",
        "printf '%s\\n' \"$@\" > \"$FAKE_LOG/opened.tmp\"; mv \"$FAKE_LOG/opened.tmp\" \"$FAKE_LOG/opened\"");
  }

  void write_script(const std::string& name, const std::string& body) {
    fs::path p = root_ / "bin" / name;
    files::write_in_place(p, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + "\n", 0755);
  }

  // A browser stand-in that records its command line, folder and page (fetched from the address it
  // was given last, $page), then runs `body` with $out holding the --print-to-pdf path.
  void write_fake_browser(const std::string& body) {
    write_script("msedge",
                 "out=''\n"
                 "for a in \"$@\"; do page=$a; case \"$a\" in --print-to-pdf=*) "
                 "out=\"${a#--print-to-pdf=}\";; esac; done\n"
                 "printf '%s\\n' \"$@\" > \"$FAKE_LOG/args\"\n"
                 "pwd > \"$FAKE_LOG/cwd\"\n"
                 "ls -A > \"$FAKE_LOG/work_listing\"\n"
                 "curl -sS -o \"$FAKE_LOG/page\" \"$page\"\n"
                 "wc -c < \"$FAKE_LOG/page\" > \"$FAKE_LOG/html_bytes\"\n" +
                     body);
  }

  void write_good_browser() { write_fake_browser("head -c 1000 /dev/zero > \"$out\""); }

  fs::path pdf_folder() const { return root_ / "home" / "Downloads" / "Tavek Pro PDF"; }
  bool temp_folder_empty() const { return fs::is_empty(root_ / "tmp"); }

  Json render(const Json& html, const Json& name) { return tavek_render_pdf_document(html, name, settings_); }

  clock::FixedClock clock_;
  files::TempDir dir_{"tavek-pdf-test-"};
  fs::path root_ = dir_.path();
  PdfRenderSettings settings_;
};

TEST_F(PdfRenderTest, RealBrowserPrintsArabicRightToLeftPage) {
  settings_.env["PATH"] = (root_ / "bin").string() + ":/usr/bin:/bin";
  settings_.browser_timeout_seconds = 45;
  settings_.file_checks = 20;
  settings_.file_check_interval_seconds = 0.1;
  auto browser = detail::tavek_pdf_edge_executable(settings_.env);
  ASSERT_TRUE(browser.has_value()) << "a Chromium-family browser must be installed";

  const std::string html =
      "<!doctype html><html lang=\"ar\" dir=\"rtl\"><head><meta "
      "charset=\"utf-8\"><title>فاتورة</title></head>"
      "<body><h1>فاتورة صيانة</h1><p>العميل: مؤسسة النور للتكييف</p></body></html>";
  Json result = render(html, "فاتورة صيانة.pdf");

  const std::string name = std::string("فاتورة صيانة_") + kStamp + ".pdf";
  EXPECT_EQ(
      result,
      (Json{{"ok", true}, {"fileName", name}, {"path", (pdf_folder() / name).string()}, {"opened", true}}));
  ASSERT_GE(fs::file_size(pdf_folder() / name), PDF_MIN_BYTES);
  EXPECT_TRUE(temp_folder_empty()) << "the work folder is removed";

  platform::RunOptions pdftotext;
  pdftotext.argv = {"pdftotext", (pdf_folder() / name).string(), "-"};
  pdftotext.env = platform::Environment{{"PATH", "/usr/bin:/bin"}};
  pdftotext.timeout_seconds = 60;
  platform::RunResult text = platform::run(pdftotext);
  ASSERT_TRUE(text.ok()) << text.start_error << text.err;
  for (const char* word : {"فاتورة", "صيانة", "مؤسسة", "النور", "للتكييف"}) {
    EXPECT_NE(text.out.find(word), std::string::npos) << word << " missing from:\n" << text.out;
  }
  ASSERT_TRUE(eventually_exists(root_ / "log" / "opened"));
  EXPECT_EQ(read_lines(root_ / "log" / "opened"), std::vector<std::string>{(pdf_folder() / name).string()});
}

TEST_F(PdfRenderTest, BrowserGetsTheFixedCommandLineAndThePageExactly) {
  write_good_browser();
  // Exactly the limit is accepted, surrounding white space kept.
  std::string html = "  <p>x</p>\n";
  html += std::string(PDF_MAX_HTML_BYTES - html.size(), 'a');
  Json result = render(html, Json());

  const std::string name = std::string("TavekPro_Document_") + kStamp + ".pdf";
  EXPECT_EQ(result["fileName"], name);
  EXPECT_EQ(result["path"], (pdf_folder() / name).string());
  EXPECT_EQ(read_file(root_ / "log" / "html_bytes"), std::to_string(PDF_MAX_HTML_BYTES) + "\n");

  std::vector<std::string> args = read_lines(root_ / "log" / "args");
  const std::string work = read_lines(root_ / "log" / "cwd").at(0);
  EXPECT_EQ(fs::path(work).parent_path(), root_ / "tmp");
  EXPECT_TRUE(fs::path(work).filename().string().starts_with("tavek_pdf_"));
  EXPECT_EQ(read_file(root_ / "log" / "page"), html);
  EXPECT_EQ(read_lines(root_ / "log" / "work_listing"), std::vector<std::string>{"profile"});
  std::vector<std::string> expected = {"--headless=new",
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
                                       "--user-data-dir=" + work + "/profile",
                                       "--no-pdf-header-footer",
                                       "--run-all-compositor-stages-before-draw",
                                       "--virtual-time-budget=200",
                                       "--print-to-pdf=" + (pdf_folder() / name).string()};
  if (::geteuid() == 0) expected.push_back("--no-sandbox");
  // The page comes from a loopback origin of its own, under a path no one can guess.
  ASSERT_EQ(args.size(), expected.size() + 1);
  const std::string page = args.back();
  args.pop_back();
  EXPECT_EQ(args, expected);
  ASSERT_TRUE(page.starts_with("http://127.0.0.1:")) << page;
  const std::string path = page.substr(page.find('/', 7));
  EXPECT_EQ(path.size(), 1 + 32 + 14) << page;
  EXPECT_TRUE(path.ends_with("/document.html")) << page;
  EXPECT_EQ(path.find_first_not_of("0123456789abcdef", 1), 33u) << page;
  EXPECT_TRUE(temp_folder_empty());
  ASSERT_TRUE(eventually_exists(root_ / "log" / "opened"));
}

TEST_F(PdfRenderTest, ThePagesOriginServesThePageAndTheProductsImagesOnly) {
  const fs::path web = root_ / "web";
  fs::create_directories(web);
  const std::string logo = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"8\"/>";
  files::write_in_place(web / "tavek_logo.svg", logo);
  files::write_in_place(web / "notes.txt", "not an image");
  files::write_in_place(root_ / "secret.txt", "secret");
  fs::create_symlink(root_ / "secret.txt", web / "link.svg");
  settings_.images_folder = web;
  write_fake_browser(
      "base=${page%/*}; origin=${page%/*/*}\n"
      "for u in \"$page\" \"$base/tavek_logo.svg\" \"$origin/tavek_logo.svg?v=0990\" \"$origin/notes.txt\" "
      "\"$origin/link.svg\" \"$origin/document.html\" \"$base/other.png\"; do\n"
      "  curl -s -o /dev/null -w '%{http_code} %{content_type}\\n' \"$u\" >> \"$FAKE_LOG/answers\"\n"
      "done\n"
      "curl -s -o /dev/null -w '%{http_code}\\n' -d x \"$page\" >> \"$FAKE_LOG/answers\"\n"
      "curl -s -o \"$FAKE_LOG/logo\" \"$base/tavek_logo.svg\"\n"
      "head -c 1000 /dev/zero > \"$out\"");
  render("<p>x</p>", "a");
  EXPECT_EQ(read_lines(root_ / "log" / "answers"),
            (std::vector<std::string>{"200 text/html; charset=utf-8", "200 image/svg+xml",
                                      "200 image/svg+xml", "404 ", "404 ", "404 ", "404 ", "404"}));
  EXPECT_EQ(read_file(root_ / "log" / "logo"), logo);
  EXPECT_EQ(read_file(root_ / "log" / "page"), "<p>x</p>");
}

TEST_F(PdfRenderTest, RefusedPagesNeverStartTheBrowser) {
  write_good_browser();
  struct Case {
    std::string html;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "ValueError: محتوى PDF فارغ"},
      {" \n\t\r\n  ", "ValueError: محتوى PDF فارغ"},
      {std::string(PDF_MAX_HTML_BYTES + 1, 'a'), "ValueError: محتوى PDF يتجاوز الحد المسموح"},
      // Bytes, not characters, count: 4194305 two-byte letters are one byte over.
      {[] {
         std::string s;
         for (std::size_t i = 0; i < PDF_MAX_HTML_BYTES / 2 + 1; ++i) s += "ب";
         return s;
       }(),
       "ValueError: محتوى PDF يتجاوز الحد المسموح"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_error_text([&] { render(c.html, "x"); }), c.error);
  }
  EXPECT_EQ(runtime_error_text([&] { render(Json(), "x"); }), "ValueError: محتوى PDF فارغ");
  EXPECT_FALSE(fs::exists(root_ / "log" / "args"));
  EXPECT_FALSE(fs::exists(root_ / "home" / "Downloads"));
}

TEST_F(PdfRenderTest, TooSmallOutputFailsWithTheTailOfTheBrowserOutput) {
  const std::string long_err = std::string(301, 'a') + std::string(699, 'b');
  struct Case {
    std::string script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"head -c 500 /dev/zero > \"$out\"; printf 'ignored' ; printf '  " + long_err + "\\n' >&2",
       "تعذر إنشاء PDF: a" + std::string(699, 'b')},
      {"head -c 999 /dev/zero > \"$out\"; printf '  out only \\n'", "تعذر إنشاء PDF: out only"},
      {"printf '\\n' >&2; exit 3", "تعذر إنشاء PDF"},
      // Bytes that are not UTF-8 are shown as replacement characters, never refused.
      {"printf 'bad \\377 byte' >&2", "تعذر إنشاء PDF: bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    write_fake_browser(c.script);
    EXPECT_EQ(runtime_error_text([&] { render("<p>x</p>", "small"); }), c.error) << c.script;
    EXPECT_TRUE(temp_folder_empty());
  }
  // The small file of the first case stays where the browser left it.
  const fs::path small = pdf_folder() / (std::string("small_") + kStamp + ".pdf");
  ASSERT_TRUE(fs::exists(small));
  EXPECT_EQ(fs::file_size(small), 500u);
  EXPECT_FALSE(fs::exists(root_ / "log" / "opened"));
}

TEST_F(PdfRenderTest, BrowserOutOfTimeIsKilledWithItsWholeGroup) {
  settings_.browser_timeout_seconds = 1;
  write_fake_browser(
      "sleep 300 &\n"
      "echo $! > \"$FAKE_LOG/grandchild\"\n"
      "sleep 300\n");
  EXPECT_EQ(runtime_error_text([&] { render("<p>x</p>", "slow"); }), "تعذر إنشاء PDF: انتهت مهلة المتصفح");
  EXPECT_TRUE(temp_folder_empty());

  const pid_t grandchild = std::stoi(read_file(root_ / "log" / "grandchild"));
  // Killed processes are reaped by whoever adopted them; a dead one may linger briefly as a zombie.
  auto alive = [&] {
    std::string stat = read_file("/proc/" + std::to_string(grandchild) + "/stat");
    auto close = stat.rfind(')');
    return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
  };
  for (int i = 0; i < 500 && alive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(alive());
}

TEST_F(PdfRenderTest, SameNameInTheSameSecondGetsANumber) {
  write_good_browser();
  const std::string base = std::string("تقرير_") + kStamp;
  EXPECT_EQ(render("<p>1</p>", "تقرير")["fileName"], base + ".pdf");
  EXPECT_EQ(render("<p>2</p>", "تقرير")["fileName"], base + "_2.pdf");
  EXPECT_EQ(render("<p>3</p>", "تقرير.PDF")["fileName"], base + "_3.pdf");
  clock_.advance(1);
  EXPECT_EQ(render("<p>4</p>", "تقرير")["fileName"], std::string("تقرير_20260115_103001.pdf"));
}

TEST_F(PdfRenderTest, OutputFolderFollowsTheDesktopSettingsAndFallsBack) {
  write_good_browser();
  // The desktop's configured Downloads folder wins over ~/Downloads.
  fs::create_directories(root_ / "home" / ".config");
  files::write_in_place(root_ / "home" / ".config" / "user-dirs.dirs",
                        "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n");
  EXPECT_EQ(render("<p>x</p>", "a")["path"],
            (root_ / "home" / "Téléchargements" / "Tavek Pro PDF" / (std::string("a_") + kStamp + ".pdf"))
                .string());

  // A Downloads folder that cannot be made sends the PDF to the temporary fallback folder.
  settings_.env["HOME"] = (root_ / "log" / "not-a-folder").string();
  files::write_in_place(root_ / "log" / "not-a-folder", "x");
  Json result = render("<p>x</p>", "b");
  EXPECT_EQ(result["path"],
            (root_ / "tmp" / "TavekPro" / "PDF" / (std::string("b_") + kStamp + ".pdf")).string());
  EXPECT_TRUE(fs::exists(result["path"].get<std::string>()));
}

TEST_F(PdfRenderTest, WithoutOpenerThePdfIsStillRendered) {
  write_good_browser();
  fs::remove(root_ / "bin" / "xdg-open");
  Json result = render("<p>x</p>", "a");
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["opened"], false);
}

TEST_F(PdfRenderTest, NoBrowserFoundCreatesNoFolder) {
  EXPECT_EQ(runtime_error_text([&] { render("<p>x</p>", "a"); }),
            "تعذر العثور على Microsoft Edge لإنشاء PDF");
  EXPECT_FALSE(fs::exists(root_ / "home" / "Downloads"));
  EXPECT_TRUE(temp_folder_empty());
}

TEST_F(PdfRenderTest, BrowserSearchOrder) {
  write_script("chromium", "exit 0");
  EXPECT_EQ(detail::tavek_pdf_edge_executable(settings_.env), root_ / "bin" / "chromium");
  write_script("msedge", "exit 0");
  EXPECT_EQ(detail::tavek_pdf_edge_executable(settings_.env), root_ / "bin" / "msedge");

  // An Edge installation folder named by the environment comes before the search path; a folder
  // without the program is passed over.
  const fs::path installed = root_ / "pf" / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  fs::create_directories(installed.parent_path());
  files::write_in_place(installed, "", 0755);
  settings_.env["PROGRAMFILES(X86)"] = (root_ / "nowhere").string();
  settings_.env["PROGRAMFILES"] = "  " + (root_ / "pf").string() + " ";
  EXPECT_EQ(detail::tavek_pdf_edge_executable(settings_.env), installed);

  // An empty search path is not the current folder.
  EXPECT_EQ(detail::tavek_pdf_edge_executable({{"PATH", ""}}), std::nullopt);
}

TEST(PdfSafeName, Table) {
  struct Case {
    Json value;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"فاتورة صيانة.pdf", "فاتورة صيانة.pdf"},
      {"عقد/2026:أ", "عقد_2026_أ"},
      {"a<>:\"/\\|?*b", "a_b"},
      {"a\x01\x1f"
       "b",
       "a_b"},
      {"  A\u00a0\u3000 B\tC ", "A B_C"},
      {"AbC 123", "AbC 123"},
      // Bidirectional controls are removed, so no name shows its end in another order.
      {"فاتورة\u202Efdp.exe", "فاتورةfdp.exe"},
      {"a\u2066:\u2069:b \u202A\u202B\u202C\u202D\u2067\u2068c", "a_b c"},
      {"\u202E \u2069", "TavekPro_Document"},
      {"", "TavekPro_Document"},
      {Json(), "TavekPro_Document"},
      {false, "TavekPro_Document"},
      {" ._. _ ", "TavekPro_Document"},
      {"__x__.", "x"},
      {42, "42"},
      {std::string(200, 'x'), std::string(110, 'x')},
      {[] {
         std::string s;
         for (int i = 0; i < 120; ++i) s += "ع";
         return Json(s);
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 110; ++i) s += "ع";
         return s;
       }()},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::tavek_pdf_safe_name(c.value), c.stem) << c.value;
}

std::string repeated(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(PdfRenderTest, PdfEndingIsCutBeforeTheStamp) {
  write_good_browser();
  struct Case {
    std::string name;
    std::string stem;
  };
  const std::vector<Case> cases = {
      {"تقرير شهري.PDF", "تقرير شهري"},
      {"report..pdf", "report"},
      {"x_ ..pdf", "x"},
      {std::string(106, 'x') + ".pdf", std::string(106, 'x')},
      // Cut to 110 characters first, so a long name keeps no ".pdf" ending to remove.
      {std::string(200, 'y') + ".pdf", std::string(110, 'y')},
      // 110 four-byte characters do not fit a file name: cut to whole characters that do.
      {repeated("😀", 150), repeated("😀", 55)},
      {repeated("ع", 150), repeated("ع", 110)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render("<p>x</p>", c.name)["fileName"], c.stem + "_" + kStamp + ".pdf") << c.name;
  }
}

}  // namespace
}  // namespace tavek::store
