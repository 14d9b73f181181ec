#pragma once
// Right after the browser has started, one detached thread looks for its app windows among the
// windows of the started process and of its current descendants, shows each maximised and makes the
// first the active one. It never hides a window and nobody waits for it.
#include <sys/types.h>

#include <functional>
#include <set>
#include <vector>

#include "launcher/installation.h"

namespace tavek::launcher::detail {

// The root and its live descendants at the moment of the call; empty for 0.
std::set<pid_t> descendant_pids(pid_t root);

// The app windows of the process tree of pid (empty for 0 and on any failure but a lost connection).
std::vector<unsigned long> edge_app_hwnds_for_pid(pid_t pid);

struct RevealSettings {
  int attempts = 100;
  double pause_seconds = 0.04;
};
// The settings the next reveal uses; tests shorten or lengthen them.
RevealSettings& reveal_settings();

// The thread's body: up to `attempts` searches, a pause after each one that finds nothing, then one
// reveal pass, each ending logged. Works only on its own copies. `searched`, when given, is called
// after each search that found nothing, with its number from 1: a watcher follows the search.
void reveal_worker(Installation inst, pid_t pid, RevealSettings settings,
                   std::function<void(int)> searched = {}) noexcept;

// Starts the detached reveal thread for pid and returns at once; nothing for 0. Throws when the
// thread cannot be started.
void reveal_edge_maximized(const Installation& inst, pid_t pid);

}  // namespace tavek::launcher::detail
