/*
 * Opens a page of the local server on the desktop and falls back step by step when something is
 * missing. open_page() first checks for a display, then looks for a browser, prepares the page's
 * profile folder, starts the browser detached and has its window revealed. The profile must be
 * ready before the start, because its path goes on the command line and its preferences are read
 * by the browser. Trouble with the preferences is only logged, while a failed start leads to
 * xdg-open.
 */
#include "launcher/app_window.h"

#include <iostream>
#include <stdexcept>

#include "base/files.h"
#include "base/json_text.h"
#include "base/text.h"
#include "launcher/health.h"
#include "launcher/launcher_log.h"
#include "launcher/page.h"
#include "launcher/window_reveal.h"
#include "platform/app_data.h"
#include "platform/browser.h"
#include "platform/desktop/desktop.h"

namespace tavek::launcher {

namespace detail {

std::optional<fs::path> edge_executable(const platform::Environment& env) {
  std::optional<fs::path> on_path = platform::browser_on_path("msedge", env);
  if (!on_path) on_path = platform::browser_on_path("msedge.exe", env);
  if (on_path) return on_path;
  auto folders = platform::edge_folder_browsers(env);
  if (!folders.empty()) return folders.front();
  // May be empty as well; open_page() then skips the profile work and goes straight to xdg-open.
  return platform::family_browser_on_path(env);
}

// Merges rather than replaces: {"profile":{"name":"A"}} keeps its name and gains
// password_manager_enabled false, and the missing containers are created.
std::string forced_preferences(const std::optional<std::string>& existing) {
  Json doc = Json::object();
  if (existing) {
    if (auto parsed = json::try_parse(*existing)) doc = std::move(*parsed);
  }
  // Text that fails to parse has left the empty object in place and passes here. Valid JSON of
  // another type, such as [1], throws, so the caller leaves that file as it is.
  if (!doc.is_object()) throw std::runtime_error("Preferences does not hold a JSON object");
  doc["credentials_enable_service"] = false;
  const std::pair<const char*, const char*> nested[] = {{"profile", "password_manager_enabled"},
                                                        {"autofill", "enabled"},
                                                        {"autofill", "profile_enabled"},
                                                        {"autofill", "credit_card_enabled"},
                                                        {"browser", "check_default_browser"}};
  for (const auto& [container, member] : nested) {
    if (!doc.contains(container)) doc[container] = Json::object();
    Json& holder = doc[container];
    if (!holder.is_object())
      throw std::runtime_error(std::string("Preferences member '") + container + "' is not an object");
    holder[member] = false;
  }
  return json::spaced(doc);
}

fs::path tavek_browser_profile(const Installation& inst, const std::string& page,
                               const platform::Environment& env) {
  // Only fixed names become a folder name, so an arbitrary page string never gets into the path:
  // "admin" ends up in "client".
  std::string name = page == "technician" || page == "owner" ? page : "client";
  if (name == "client" && expected_run_profile() == "subscription_test") name = "client-subscription-test";
  fs::path root;
  // A failed lookup leaves root empty, which the next check turns into the program folder.
  try {
    root = platform::local_app_data_dir(env);
  } catch (const std::exception&) {
  }
  if (root.empty()) root = inst.BASE;
  const fs::path folder = root / "TavekPro" / "BrowserProfiles" / name;
  try {
    const fs::path defaults = folder / "Default";
    fs::create_directories(defaults);
    const fs::path prefs = defaults / "Preferences";
    std::optional<std::string> existing;
    // On the first run there is no file, and the document consists of the forced values alone.
    if (fs::exists(prefs)) existing = files::read(prefs);
    // A unique temporary name and an atomic replace: two launches of one page at once would
    // otherwise interleave their writes into one shared temporary file.
    files::atomic_write(prefs, forced_preferences(existing), files::kOwnerOnly);
  } catch (const std::exception& e) {
    log(inst, "browser profile preference setup skipped: " + text::failure_repr(e));
  }
  return folder;
}

std::vector<std::string> browser_arguments(const fs::path& browser, const std::string& url,
                                           const fs::path& profile) {
  // Each element is one whole argument, so blanks in the profile path need no quoting.
  std::vector<std::string> argv = {
      browser.string(),
      "--app=" + url,
      "--user-data-dir=" + profile.string(),
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-sync",
      "--disable-background-mode",
      "--disable-session-crashed-bubble",
      "--start-maximized",
      "--disable-features=AutofillServerCommunication,AutofillEnableAccountWalletStorage,"
      "AutofillEnablePaymentsSyncTransport,PasswordManagerOnboarding",
  };
  for (auto& a : platform::browser_sandbox_arguments()) argv.push_back(a);
  return argv;
}

}  // namespace detail

// Returns the address on each path, including those where no window appeared, so the result does
// not tell whether the page was opened.
std::string open_page(const Installation& inst, int port, const std::string& page) {
  const std::string url = page_address(port, page);
  // Without a display nothing is started. The address goes to the log and to the error stream, so
  // it can still be opened by hand elsewhere.
  const desktop::DisplayCheck display = desktop::x_display();
  if (!display.available) {
    const std::string line = "no X display available (" + display.reason + "); page not opened: " + url;
    log(inst, line);
    std::cerr << "TavekPro: " << line << "\n" << std::flush;
    return url;
  }
  const platform::Environment env = platform::current_environment();
  if (auto browser = detail::edge_executable(env)) {
    const fs::path profile = detail::tavek_browser_profile(inst, page, env);
    try {
      // The error_code form does not throw when the current folder has been deleted; the path is
      // then empty.
      std::error_code ec;
      const fs::path cwd = fs::current_path(ec);
      // A session of its own with the standard streams on /dev/null: the browser is not tied to
      // the launcher's terminal and outlives it.
      platform::SpawnResult started =
          platform::spawn_detached(detail::browser_arguments(*browser, url, profile), cwd, env);
      // Turned into an exception so that a refused start takes the same logged fallback as other
      // failures in this block.
      if (!started.started) throw std::runtime_error(started.error);
      detail::reveal_edge_maximized(inst, started.pid);
      log(inst, "Edge visibility-first app launch pid=" + std::to_string(started.pid) + " page=" + page);
      return url;
    } catch (const std::exception& e) {
      log(inst,
          "dedicated Edge app launch failed: " + text::failure_repr(e) + "; using default browser fallback");
    }
  }
  platform::spawn_detached({"xdg-open", url}, {}, env);
  return url;
}

}  // namespace tavek::launcher
