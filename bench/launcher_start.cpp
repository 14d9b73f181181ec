// Launcher start-up against what it cannot avoid, in a private network namespace (the fixed ports
// are this program's own). Cold start: the launcher from its start to its exit 0 in a fresh program
// folder, against the server started directly and polled every 10 ms until its health answers; the
// launcher should add at most 0.1 s. Reuse: a launcher run that finds the running server, against
// the server program itself ending at its settings check (TAVEK_PORT=x), the same libraries loaded;
// the ratio should stay at most 2. Medians of 10 rounds each.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "launcher/health.h"
#include "platform/process.h"
#include "tests/support/private_network.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace tavek;

constexpr int kRounds = 10;

double since(steady::time_point t) { return std::chrono::duration<double>(steady::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return (v[v.size() / 2] + v[(v.size() - 1) / 2]) / 2;
}

// A fresh program folder with both programs and the pages.
struct Folder {
  files::TempDir dir{"tavek-bench-launcher-"};
  Folder() {
    for (const char* name : {"TavekPro", "TavekProServer"}) {
      std::error_code ec;
      fs::create_hard_link(fs::path(TAVEK_DIST_DIR) / name, dir / name, ec);
      if (ec) fs::copy_file(fs::path(TAVEK_DIST_DIR) / name, dir / name);
    }
    fs::copy(fs::path(TAVEK_DIST_DIR) / "web", dir / "web", fs::copy_options::recursive);
  }
};

platform::Environment environment(const fs::path& home) {
  return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.string()}};
}

int run_launcher(const Folder& f) {
  platform::RunOptions o;
  o.argv = {(f.dir / "TavekPro").string()};
  o.env = environment(f.dir.path());
  o.timeout_seconds = 60;
  return platform::run(o).exit_code;
}

void stop_servers() {
  tavek::testing::end_descendants();
  // The port is free for the next round once nothing answers there.
  for (int i = 0; i < 500 && launcher::get_health(8765, 0.05); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

int main() {
  std::string why;
  if (!tavek::testing::enter_private_network(&why)) {
    std::fprintf(stderr, "launcher_start: no private network namespace: %s\n", why.c_str());
    return 1;
  }
  std::vector<double> cold_launcher, cold_direct, reuse_launcher, settings_only;
  for (int round = 0; round < kRounds; ++round) {
    {
      Folder f;
      const auto t = steady::now();
      if (run_launcher(f) != 0) {
        std::fprintf(stderr, "launcher_start: the launcher failed\n");
        return 1;
      }
      cold_launcher.push_back(since(t));
      // Reuse against the server it left running.
      const auto r = steady::now();
      if (run_launcher(f) != 0) return 1;
      reuse_launcher.push_back(since(r));
      platform::RunOptions o;
      o.argv = {(f.dir / "TavekProServer").string()};
      o.env = environment(f.dir.path());
      (*o.env)["TAVEK_PORT"] = "x";
      const auto s = steady::now();
      platform::run(o);
      settings_only.push_back(since(s));
      stop_servers();
    }
    {
      Folder f;
      platform::ChildOptions o;
      o.argv = {(f.dir / "TavekProServer").string()};
      o.cwd = f.dir.path();
      o.env = environment(f.dir.path());
      (*o.env)["TAVEK_PORT"] = "8765";
      const auto t = steady::now();
      platform::Child server = platform::Child::start(o);
      while (!launcher::get_health(8765, 0.05)) {
        if (server.poll()) {
          std::fprintf(stderr, "launcher_start: the server ended at start\n");
          return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      cold_direct.push_back(since(t));
      server.kill();
      server.wait(10);
      stop_servers();
    }
  }
  tavek::bench::RatioReporter report;
  report.record("launcher_cold_start", median(cold_launcher));
  report.record("server_direct_until_health", median(cold_direct));
  report.record("launcher_reuse", median(reuse_launcher));
  report.record("server_settings_check", median(settings_only));
  std::printf(
      "cold start medians: launcher %.3f s, server direct %.3f s, added by the launcher %.3f s (target <= "
      "0.100)\n",
      median(cold_launcher), median(cold_direct), median(cold_launcher) - median(cold_direct));
  std::printf("reuse medians: launcher %.3f s, server settings check %.3f s (target ratio <= 2)\n",
              median(reuse_launcher), median(settings_only));
  report.print_ratio("cold start", "launcher_cold_start", "server_direct_until_health");
  report.print_ratio("reuse", "launcher_reuse", "server_settings_check");
  return 0;
}
