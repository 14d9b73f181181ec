/*
 * Finds the windows of a freshly started browser and maximises them from a detached thread. The
 * worker repeats a search that takes the process tree afresh each time, since the browser may
 * start further processes or open its window late. Ordinary search failures count as an empty
 * result and are retried, while a lost X connection ends the work.
 */
#include "launcher/window_reveal.h"

#include <chrono>
#include <thread>

#include "base/text.h"
#include "launcher/launcher_log.h"
#include "platform/desktop/windows.h"
#include "platform/process.h"

namespace tavek::launcher::detail {

std::set<pid_t> descendant_pids(pid_t root) {
  if (root <= 0) return {};
  try {
    return platform::descendant_pids(root);
  } catch (...) {
    // When the process tree cannot be read, the search still covers the root process itself.
    return {root};
  }
}

namespace {

std::vector<unsigned long> windows_of(desktop::Desktop& desk, pid_t pid) {
  if (pid <= 0) return {};
  return desk.app_windows(descendant_pids(pid));
}

}  // namespace

std::vector<unsigned long> edge_app_hwnds_for_pid(pid_t pid) {
  if (pid <= 0) return {};
  try {
    desktop::Desktop desk;
    return windows_of(desk, pid);
  } catch (...) {
    return {};
  }
}

RevealSettings& reveal_settings() {
  static RevealSettings settings;
  return settings;
}

void reveal_worker(Installation inst, pid_t pid, RevealSettings settings,
                   std::function<void(int)> searched) noexcept {
  const std::string id = std::to_string(pid);
  try {
    // One connection for the whole search: a display that cannot be opened is tried again, as a
    // window that is not there yet.
    std::unique_ptr<desktop::Desktop> desk;
    // With the default settings, 100 empty searches mean at least 100 x 0.04 = 4 seconds of pauses
    // before giving up.
    for (int attempt = 0; attempt < settings.attempts; ++attempt) {
      std::vector<unsigned long> found;
      try {
        if (!desk) desk = std::make_unique<desktop::Desktop>();
        found = windows_of(*desk, pid);
      } catch (const desktop::XConnectionLost&) {
        // Passes out of the loop to the outer handler, which logs the skipped reveal; the
        // connection is not reopened.
        throw;
      } catch (const std::exception&) {
        found.clear();
      }
      if (found.empty()) {
        if (searched) searched(attempt + 1);
        std::this_thread::sleep_for(std::chrono::duration<double>(settings.pause_seconds));
        continue;
      }
      // A non-empty result implies that desk is open, as only a search through it fills the list.
      for (unsigned long w : found) desk->show_maximized(w);
      try {
        // Activation is optional: the windows are already maximised, so a refusal is ignored and
        // the reveal still logged as done.
        desk->activate(found.front());
      } catch (const desktop::XConnectionLost&) {
        throw;
      } catch (...) {
      }
      log(inst, "Edge app revealed maximized pid=" + id + " hwnds=" + std::to_string(found.size()));
      return;
    }
    log(inst, "Edge app window not found for launch tree pid=" + id + "; --start-maximized remains active");
  } catch (const std::exception& e) {
    log(inst, "maximized zero-flash reveal skipped: " + text::failure_repr(e));
  } catch (...) {
    log(inst, "maximized zero-flash reveal skipped: " + text::failure_repr(std::current_exception()));
  }
}

void reveal_edge_maximized(const Installation& inst, pid_t pid) {
  if (pid <= 0) return;
  // std::thread copies inst and the current settings, so the detached worker does not depend on
  // the caller's objects, and later changes to reveal_settings do not reach it.
  std::thread(reveal_worker, inst, pid, reveal_settings(), std::function<void(int)>()).detach();
}

}  // namespace tavek::launcher::detail
