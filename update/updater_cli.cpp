/*
 * Turns the command line into one run of the updater: parse decides between help, a usage error
 * and a run, and a run either checks the channel or, under the installation lock, applies its
 * latest update. Exceptions derived from std::exception become a JSON failure object, so a run's
 * output and exit status are settled in one place at the end. The lock is taken before
 * apply_latest starts and is gone before the result is printed.
 */
#include "update/updater_cli.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <ostream>
#include <system_error>

#include "base/json_text.h"
#include "base/text.h"
#include "update/relaunch.h"
#include "update/update_check.h"
#include "update/update_config.h"

namespace tavek::update {

namespace {

constexpr const char* kUsage = "usage: TavekProUpdater [-h] [--check] [--apply-latest] [--channel CHANNEL]";
constexpr const char* kHelp =
    "\n\nChecks for a newer signed update of this installation, or installs it.\n\n"
    "options:\n"
    "  -h, --help         show this help message and exit\n"
    "  --check            check the channel for a newer update (the default)\n"
    "  --apply-latest     install the newest update of the channel, wait for its health and roll\n"
    "                     back when it does not answer\n"
    "  --channel CHANNEL  the update channel (default: stable)\n";
constexpr const char* kBusy = "يوجد تحديث آخر قيد التنفيذ";

struct Arguments {
  bool apply = false;
  std::string channel = "stable";
};

// No value, with the reason in *error (empty: help was asked for).
std::optional<Arguments> parse(const std::vector<std::string>& args, std::string* error) {
  Arguments a;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      error->clear();
      return std::nullopt;
    }
    if (arg == "--check") continue;
    if (arg == "--apply-latest") {
      a.apply = true;
    } else if (arg == "--channel") {
      // A following option is not taken as the value, so "--channel --check" is an error; the
      // "--channel=" form has no such test.
      if (i + 1 >= args.size() || text::starts_with(args[i + 1], "-")) {
        *error = "argument --channel: expected one argument";
        return std::nullopt;
      }
      // Steps past the value, which the loop would otherwise refuse as an unrecognized argument.
      a.channel = args[++i];
    } else if (text::starts_with(arg, "--channel=")) {
      // 10 is the length of "--channel=": "--channel=test" gives "test", and nothing after the
      // sign gives an empty channel.
      a.channel = arg.substr(10);
    } else {
      *error = "unrecognized arguments: " + arg;
      return std::nullopt;
    }
  }
  return a;
}

// Holds updates/.tavek_updater.lock for the whole installation, so that two installations never
// replace the same files at once.
class InstallLock {
 public:
  // False when another run holds it; raises when the file cannot be opened.
  bool acquire() {
    const fs::path dir = update_config().UPDATES_DIR;
    fs::create_directories(dir);
    const fs::path path = dir / ".tavek_updater.lock";
    // O_NOFOLLOW refuses a symbolic link under this name, and O_CLOEXEC keeps programs started
    // during the installation from inheriting the descriptor and with it the lock.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    // LOCK_NB makes a held lock answer at once instead of waiting; only an interrupted call is
    // repeated.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return false;
      throw std::system_error(errno, std::generic_category(), "cannot lock " + path.string());
    }
    return true;
  }
  // Closing the descriptor releases the lock, also when apply_latest throws; the file itself stays
  // for the next run.
  ~InstallLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

Json failure(const std::string& message) {
  Json j = Json::object();
  j["ok"] = false;
  j["error"] = message;
  return j;
}

}  // namespace

int run_updater(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::string error;
  const std::optional<Arguments> a = parse(args, &error);
  if (!a) {
    if (error.empty()) {
      out << kUsage << kHelp;
      out.flush();
      return 0;
    }
    err << kUsage << "\nTavekProUpdater: error: " << error << "\n";
    err.flush();
    return 2;
  }
  Json result;
  int status = 0;
  try {
    if (a->apply) {
      InstallLock lock;
      if (lock.acquire()) {
        result = apply_latest(a->channel, update_config().health_wait_seconds);
      } else {
        result = failure(kBusy);
        status = 2;
      }
    } else {
      result = check_for_update(a->channel);
    }
  } catch (const std::exception& e) {
    result = failure(e.what());
    status = 2;
  }
  out << json::spaced(result) << "\n";
  out.flush();
  return status;
}

}  // namespace tavek::update
