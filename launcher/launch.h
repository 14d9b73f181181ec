#pragma once
// One run of the launcher, from its argument to its exit code: reuse the server of the runtime file
// or of port 8765 when it answers as this instance, else start one (network-wide when mobile access
// is on and no local-only start is forced, then local-only), wait for its health answer, record its
// port and open the page. 0: a server answers and the page was handed over; 2: no free local port;
// 4: no server could be started. Both failures are shown in an error box first.
#include <string>

#include "launcher/installation.h"

namespace tavek::launcher {

inline constexpr double kReuseProbeTimeout = 0.12;
inline constexpr double kLanWait = 4.5;
inline constexpr double kLocalWait = 5.5;
inline constexpr double kLaunchLockWait = 30.0;

inline constexpr const char* NO_PORT_MESSAGE =
    "تعذر العثور على منفذ متاح لتشغيل تافك برو، حتى في الوضع المحلي الآمن.";
inline constexpr const char* START_FAILED_MESSAGE =
    "تعذر تشغيل خادم تافك برو v1.1.0 حتى في الوضع المحلي الآمن. راجع tavek_startup.log و "
    "tavek_server_error.log داخل مجلد البرنامج.";
inline constexpr const char* TAIL_HEADING = "آخر تفاصيل مسجلة:";

// An exclusive lock on BASE/.tavek_launcher.lock that serialises launches from one folder: two
// launches at once (a double click) would otherwise both start a server on the same free port, and
// on a first start could hold different identities. Waits at most `wait_seconds`, then goes on
// without it. Never inherited by the programs the launcher starts.
class LaunchLock {
 public:
  LaunchLock(const fs::path& base, double wait_seconds = kLaunchLockWait);
  ~LaunchLock();
  LaunchLock(const LaunchLock&) = delete;
  LaunchLock& operator=(const LaunchLock&) = delete;
  bool held() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

// One run, once INSTANCE_ID is settled; the lock is let go before an error box.
int launcher_main(const Installation& inst, const std::string& page, LaunchLock& lock);

// The whole program: lock, identity, run. Failures that escape are the caller's (exit code 1).
int run_launcher(int argc, const char* const* argv);

}  // namespace tavek::launcher
