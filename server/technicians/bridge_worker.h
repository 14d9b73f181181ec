#pragma once
// The bridge worker: one thread for the life of serving that registers with the technicians'
// gateway, long-polls it one poll at a time and hands each relayed request to a thread of its own,
// bounded by the request slots, which runs it against the server (or replays a queued offline
// update) and posts the answer back. Whatever it lacks or whatever fails, it drops its registration,
// says why in the bridge's runtime record, pauses and registers again.
//
// Neither the worker nor its request threads take the process-wide lock: relayed requests reach
// the server through its own port, where the route that serves them takes it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/json_text.h"

namespace tavek::technicians {

inline constexpr const char* kBridgeNotConfigured = "بوابة الفني المركزية غير مهيأة";
inline constexpr const char* kBridgeMobileAccessOff = "دخول المؤسسة والفنيين من الجوال غير مفعل";
inline constexpr const char* kBridgeNoCredential = "بانتظار بيانات اعتماد بوابة الفني المركزية";
inline constexpr const char* kBridgeNoIdentity = "بانتظار هوية المؤسسة المركزية لبوابة الفني";
inline constexpr const char* kBridgeNoToken = "لم تصدر بوابة الفني رمز ربط";
inline constexpr const char* kBridgeRequestNotObject = "طلب Relay ليس كائن JSON";
inline constexpr const char* kBridgeRequestPrefix = "طلب Relay: ";
inline constexpr std::size_t kBridgeConsoleLength = 180;

struct TechBridgeWorkerOptions {
  // Every pause and every wait after a failure; the wake event cuts it short.
  double pause_seconds = 5;
  // An empty poll that came back sooner than this is followed by a wait this long on the stop
  // event, so a gateway that ignores the poll's wait cannot drive the worker round in a tight loop.
  double quick_poll_seconds = 1;
  // Receives each console line (without its line end). Default: one write to standard output.
  std::function<void(const std::string&)> console;
};

// The started worker thread. Dropping the handle leaves the thread running.
class TechBridgeWorker {
 public:
  struct State;
  explicit TechBridgeWorker(std::shared_ptr<State> state);
  // True once the thread has ended, waiting at most `seconds` for it.
  bool wait_for_end(double seconds) const;

 private:
  std::shared_ptr<State> state_;
};

// Starts the thread "tavek-tech-relay" when a gateway address is configured; none otherwise. A
// thread that cannot be started is thrown to the caller.
std::optional<TechBridgeWorker> start_tech_bridge_worker(TechBridgeWorkerOptions options = {});

// Sets the stop and wake events, which end the worker's pause, cut its gateway call short and end
// its slot wait, then waits at most `seconds` for the thread (none: nothing to wait for). Request
// threads are not waited for.
void stop_tech_bridge_worker(const TechBridgeWorker* worker, double seconds = 2);

// The console line after a failure: "Tech relay: reconnecting (<text cut to 180>)".
std::string tech_bridge_console_line(const std::string& failure);

namespace detail {

// The worker loop; returns once the stop event is set.
void tech_bridge_worker(const TechBridgeWorkerOptions& options);

// Runs one relayed request and posts its answer with `bridge_token`, then gives back the request
// slot the worker took for it. A failure leaves only "طلب Relay: <text>" in lastError.
void tech_bridge_process_item(const Json& item, const std::string& bridge_token);

}  // namespace detail

}  // namespace tavek::technicians
