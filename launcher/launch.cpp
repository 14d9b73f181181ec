/*
 * Brings the user to a running server, reusing one where possible and starting one otherwise. A
 * run tries the port in the runtime file, then the primary port, then a new server open to the
 * network if mobile access is configured, and last a new server on localhost. The first that
 * answers as this installation is recorded if needed and its page opened. The launch lock spans
 * the whole sequence, so a second launch normally waits and then finds the first one's server.
 */
#include "launcher/launch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "launcher/health.h"
#include "launcher/launcher_log.h"
#include "launcher/page.h"
#include "launcher/runtime_file.h"
#include "launcher/server_control.h"
#include "platform/process.h"

namespace tavek::launcher {

// Polls every 20 ms instead of blocking, which is what lets the wait end at the deadline. On
// failure the object simply holds no lock, and the caller decides whether to go on.
LaunchLock::LaunchLock(const fs::path& base, double wait_seconds) {
  // A flock belongs to the open file, so a descriptor inherited by the server or browser would
  // keep the lock after the launcher ends. O_CLOEXEC prevents that.
  const int fd = ::open((base / LAUNCH_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const double deadline = clock::monotonic() + wait_seconds;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Only "held by another" and an interrupted call are retried; other errors give up at once.
    // With a wait of 0 the lock is tried once.
    if ((errno != EWOULDBLOCK && errno != EINTR) || clock::monotonic() >= deadline) {
      ::close(fd);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  fd_ = fd;
}

LaunchLock::~LaunchLock() { release(); }

// Closing the descriptor drops the lock. Resetting it to -1 makes a second call harmless, which
// the destructor needs after an early release.
void LaunchLock::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

class LaunchRun {
 public:
  LaunchRun(const Installation& inst, std::string page, LaunchLock& lock)
      : inst_(inst), page_(std::move(page)), lock_(lock) {}

  // Returns 0 once a server is found or started and its page handed to open_page(), 2 when no
  // local port is free and 4 when the local server does not come up.
  int run() {
    rotate_log(inst_.file(STARTUP_LOG));
    rotate_log(inst_.file(ERROR_LOG));
    started_ = clock::monotonic();
    if (!lock_.held()) log(inst_, "launch lock not taken within 30 s; going on without it");
    apply_production_client_defaults(page_);

    if (auto rt = read_runtime(inst_)) {
      // Dereferenced without a check: this relies on read_runtime() returning only records with a
      // usable port.
      const int port = static_cast<int>(*runtime_port(*rt));
      // The file may outlive its server, so the port counts only if it answers now as this
      // installation. Otherwise the run goes on as if there were no file.
      if (health_is_current_instance(get_health(port, kReuseProbeTimeout), inst_)) {
        open_page(inst_, port, page_);
        log(inst_, "reuse runtime port=" + std::to_string(port) + " page=" + page_ + " elapsed=" + elapsed());
        return 0;
      }
    }

    // A report without any member counts as none.
    auto h = get_health(PRIMARY_PORT, kReuseProbeTimeout);
    if (h && value::is_blank(*h)) h.reset();
    const bool current = health_is_current_instance(h, inst_);
    if (h && !current) {
      log(inst_,
          "primary port 8765 belongs to another Tavek instance/version=" + member_or_unknown(*h, "version") +
              " instance=" + member_or_unknown(*h, "instanceId") + "; choosing a different port");
    }
    if (current) {
      // This run started no process, so 0 stands where the cold starts record a pid.
      write_runtime(inst_, PRIMARY_PORT, 0);
      open_page(inst_, PRIMARY_PORT, page_);
      log(inst_, std::string("reuse primary port=8765 build=") + expected_build() + " instance=" +
                     text::cut(inst_.INSTANCE_ID, 8) + " page=" + page_ + " elapsed=" + elapsed());
      return 0;
    }

    const bool force_local = env_true("TAVEK_FORCE_LOCAL");
    const bool want_lan = !force_local && mobile_access_configured(inst_);
    // Empty both when the network is not wanted and when no port is free; either way the network
    // start below is skipped.
    const std::optional<int> free_port = want_lan ? choose_free_port(SERVER_BIND_HOST) : std::nullopt;
    if (force_local) {
      log(inst_, "TAVEK_FORCE_LOCAL enabled; using localhost only");
    } else if (!want_lan) {
      log(inst_, "mobile access not configured; using localhost only");
    }

    if (free_port) {
      try {
        platform::Child proc = start_server(inst_, *free_port, SERVER_BIND_HOST);
        if (wait_health(inst_, proc, *free_port, kLanWait)) {
          write_runtime(inst_, *free_port, proc.pid());
          open_page(inst_, *free_port, page_);
          log(inst_, "cold start LAN port=" + std::to_string(*free_port) +
                         " pid=" + std::to_string(proc.pid()) + " page=" + page_ + " elapsed=" + elapsed());
          return 0;
        }
        // Taken before stop_proc(), so the log shows the state the server was in by itself and not
        // the result of stopping it.
        const std::string status = exit_status(proc);
        log(inst_, "LAN start failed port=" + std::to_string(*free_port) + " exit=" + status +
                       " error_tail=" + text::quoted(last_server_error(inst_, 500)) +
                       "; retrying local-only");
        stop_proc(&proc);
      } catch (...) {
        log(inst_, "LAN start exception port=" + std::to_string(*free_port) + ": " +
                       text::failure_repr(std::current_exception()) + "; retrying local-only");
      }
    }

    // Chosen afresh for the localhost address, since the network attempt may have failed because
    // of its port or address.
    const std::optional<int> local_port = choose_free_port(HOST);
    if (!local_port) {
      // Released before the message, so another launch is not kept waiting while it is shown.
      lock_.release();
      notify_error(inst_, NO_PORT_MESSAGE);
      return 2;
    }
    try {
      platform::Child proc = start_server(inst_, *local_port, HOST);
      if (wait_health(inst_, proc, *local_port, kLocalWait)) {
        write_runtime(inst_, *local_port, proc.pid());
        open_page(inst_, *local_port, page_);
        log(inst_, "SAFE LOCAL fallback port=" + std::to_string(*local_port) +
                       " pid=" + std::to_string(proc.pid()) + " page=" + page_ + " elapsed=" + elapsed());
        return 0;
      }
      const std::string status = exit_status(proc);
      log(inst_, "local fallback failed port=" + std::to_string(*local_port) + " exit=" + status +
                     " error_tail=" + text::quoted(last_server_error(inst_)));
      stop_proc(&proc);
    } catch (...) {
      log(inst_, "local fallback exception port=" + std::to_string(*local_port) + ": " +
                     text::failure_repr(std::current_exception()));
    }

    const std::string tail = last_server_error(inst_, 650);
    // Without server output the message stands alone, with no empty heading under it.
    const std::string extra = tail.empty() ? std::string() : "\n\n" + std::string(TAIL_HEADING) + "\n" + tail;
    lock_.release();
    notify_error(inst_, START_FAILED_MESSAGE + extra);
    return 4;
  }

 private:
  std::string elapsed() const {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3fs", clock::monotonic() - started_);
    return buf;
  }

  // A missing member is logged as "?", which keeps it apart from one that is present but null.
  static std::string member_or_unknown(const Json& h, const char* name) {
    const Json* m = value::member(h, name);
    return m ? value::text_form(*m, value::NullText::None) : std::string("?");
  }

  const Installation& inst_;
  const std::string page_;
  // A reference, because run_launcher() owns the lock; run() only gives it up early on the failure
  // paths.
  LaunchLock& lock_;
  double started_ = 0;
};

}  // namespace

int launcher_main(const Installation& inst, const std::string& page, LaunchLock& lock) {
  return LaunchRun(inst, page, lock).run();
}

int run_launcher(int argc, const char* const* argv) {
  Installation inst;
  inst.BASE = platform::program_folder();
  // Taken before the instance id is settled, so two first launches at once do not both settle one.
  // It is held until this function returns, unless run() releases it earlier.
  LaunchLock lock(inst.BASE);
  inst.INSTANCE_ID = ensure_instance_id(inst.BASE);
  return launcher_main(inst, choose_page(argc, argv), lock);
}

}  // namespace tavek::launcher
