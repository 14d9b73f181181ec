/*
 * Looks for an installed browser in two ways, in fixed Edge folders and by name on PATH, using
 * only the variables of the environment passed in, and supplies the sandbox switch that a start as
 * root needs.
 */
#include "platform/browser.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/process.h"

namespace tavek::platform {

namespace fs = std::filesystem;

namespace {

std::string trimmed(std::string s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

bool executable_file(const fs::path& p) {
  struct stat st {};
  // The regular-file test matters because directories usually carry the execute permission as
  // well.
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<fs::path> edge_folder_browsers(const Environment& env) {
  std::vector<fs::path> found;
  for (const char* name : {"PROGRAMFILES(X86)", "PROGRAMFILES", "LOCALAPPDATA"}) {
    const std::string folder = trimmed(env_value(env, name));
    // A blank variable would otherwise yield a relative path, tested against the current
    // directory.
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    if (executable_file(candidate)) found.push_back(candidate);
  }
  return found;
}

std::optional<fs::path> browser_on_path(const std::string& name, const Environment& env) {
  const std::string path_list = env_value(env, "PATH");
  if (path_list.empty()) return std::nullopt;
  return find_on_path(name, path_list);
}

std::optional<fs::path> family_browser_on_path(const Environment& env) {
  // The order of names decides, not the order of PATH: each name is searched for through the whole
  // list before the next is tried.
  for (const char* name :
       {"microsoft-edge", "microsoft-edge-stable", "chromium", "chromium-browser", "google-chrome"})
    if (auto found = browser_on_path(name, env)) return found;
  return std::nullopt;
}

std::vector<std::string> browser_sandbox_arguments() {
  // Chromium-based browsers refuse to start as root with their sandbox on.
  if (::geteuid() == 0) return {"--no-sandbox"};
  return {};
}

}  // namespace tavek::platform
