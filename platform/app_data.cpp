/*
 * Picks the user's data folder from the given environment, falling back to the account database
 * for the home folder; the path is only computed, not created.
 */
#include "platform/app_data.h"

#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "platform/process.h"

namespace tavek::platform {

namespace fs = std::filesystem;

fs::path local_app_data_dir(const Environment& env) {
  if (std::string v = env_value(env, "LOCALAPPDATA"); !v.empty()) return v;
  // The base-directory convention ignores a relative value.
  if (std::string v = env_value(env, "XDG_DATA_HOME"); !v.empty() && v.front() == '/') return v;
  std::string home = env_value(env, "HOME");
  if (home.empty()) {
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // pw_dir points into buf, so it is copied into home before the buffer goes out of scope.
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
      home = found->pw_dir;
  }
  if (home.empty()) throw std::runtime_error("the user's home folder is unknown");
  return fs::path(home) / ".local" / "share";
}

}  // namespace tavek::platform
