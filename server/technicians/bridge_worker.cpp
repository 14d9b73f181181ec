#include "server/technicians/bridge_worker.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/network/network_settings.h"
#include "server/technicians/bridge_relay.h"
#include "server/technicians/bridge_state.h"
#include "server/technicians/gateway_client.h"
#include "server/technicians/offline_replay.h"

namespace tavek::technicians {

struct TechBridgeWorker::State {
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// How often a worker waiting for a request slot looks at the stop event.
constexpr double kSlotCheckSeconds = 0.05;

// Thread names are cut to what the kernel keeps (15 bytes), as every tool that lists threads shows
// them.
void name_this_thread(std::string_view name) {
  std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

// One write for the whole line, as the access log does, so lines of other threads never cut into it.
void write_stdout_line(const std::string& text) {
  std::string line = text + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void record_disconnected(const std::string& why) {
  Json fields = Json::object();
  fields["bridgeToken"] = "";
  fields["connected"] = false;
  fields["lastError"] = text::cut(why, kBridgeErrorLength);
  detail::tech_bridge_runtime_update(fields);
}

void record_connected(const std::string& bridge_token, const char* at_field) {
  Json fields = Json::object();
  fields["bridgeToken"] = bridge_token;
  fields["connected"] = true;
  fields["lastError"] = "";
  fields[at_field] = server::now_iso();
  detail::tech_bridge_runtime_update(fields);
}

class Worker {
 public:
  explicit Worker(const TechBridgeWorkerOptions& options) : options_(options) {}

  void run() {
    sync::Event& stop = tech_bridge_state().stop;
    while (!stop.is_set()) {
      try {
        if (const char* why = cycle()) {
          // Something the bridge needs is missing: not a failure, so no console line.
          bridge_token_.clear();
          record_disconnected(why);
          detail::tech_bridge_wait(options_.pause_seconds);
        }
      } catch (const std::exception& e) {
        if (!back_off(e.what())) return;
      } catch (...) {
        if (!back_off("unknown failure")) return;
      }
    }
  }

 private:
  // False when the failure is the stop cutting a call short: the loop then ends quietly.
  bool back_off(const std::string& failure) {
    if (tech_bridge_state().stop.is_set()) return false;
    bridge_token_.clear();
    record_disconnected(failure);
    try {
      std::string line = tech_bridge_console_line(failure);
      if (options_.console) {
        options_.console(line);
      } else {
        write_stdout_line(line);
      }
    } catch (...) {
      // A console that cannot be written to changes nothing.
    }
    detail::tech_bridge_wait(options_.pause_seconds);
    return true;
  }

  // One cycle; the reason to pause when something the bridge needs is missing, else null.
  const char* cycle() {
    TechBridgeState& st = tech_bridge_state();
    const auto* abort = &st.stop.flag();
    if (!tech_gateway_enabled()) return kBridgeNotConfigured;
    if (!network::mobile_access_enabled()) return kBridgeMobileAccessOff;
    auto [credential, identity] = detail::tech_bridge_authority_context();
    if (credential.empty()) return kBridgeNoCredential;
    if (value::text_or_empty(identity, "tenantCode").empty() ||
        value::text_or_empty(identity, "tenantUuid").empty())
      return kBridgeNoIdentity;

    if (bridge_token_.empty()) {
      Json reply = detail::tech_gateway_request(
          "/bridge/register", "POST", tech_gateway_registration_body(identity), credential, 8, abort);
      bridge_token_ = value::text_or_empty(reply, "bridgeToken");
      if (bridge_token_.empty()) throw GatewayError(kBridgeNoToken);
      record_connected(bridge_token_, "lastRegisterAt");
    }

    const double wait = static_cast<double>(server::config().TECH_GATEWAY_POLL_SECONDS);
    const auto asked = SteadyClock::now();
    Json reply = detail::tech_gateway_request(tech_gateway_poll_path(), "GET", nullptr, bridge_token_,
                                              wait + 8, abort);
    record_connected(bridge_token_, "lastPollAt");

    const Json* request = value::member(reply, "request");
    if (value::is_blank(request)) {
      std::chrono::duration<double> took = SteadyClock::now() - asked;
      if (took.count() < options_.quick_poll_seconds) st.stop.wait_for(options_.quick_poll_seconds);
      return nullptr;
    }
    // All slots held: no poll until a request thread gives one back.
    while (!st.slots.acquire(kSlotCheckSeconds)) {
      if (st.stop.is_set()) return nullptr;
    }
    try {
      if (!request->is_object()) throw GatewayError(kBridgeRequestNotObject);
      std::thread([item = *request, token = bridge_token_] {
        name_this_thread("tavek-tech-relay-request");
        detail::tech_bridge_process_item(item, token);
      }).detach();
    } catch (...) {
      st.slots.release();
      throw;
    }
    return nullptr;
  }

  const TechBridgeWorkerOptions& options_;
  std::string bridge_token_;
};

}  // namespace

TechBridgeWorker::TechBridgeWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}

bool TechBridgeWorker::wait_for_end(double seconds) const {
  std::unique_lock<std::mutex> l(state_->m);
  return state_->cv.wait_for(l, std::chrono::duration<double>(seconds > 0 ? seconds : 0),
                             [&] { return state_->ended; });
}

std::optional<TechBridgeWorker> start_tech_bridge_worker(TechBridgeWorkerOptions options) {
  if (server::config().TECH_GATEWAY_URL.empty()) return std::nullopt;
  auto state = std::make_shared<TechBridgeWorker::State>();
  std::thread([state, options = std::move(options)] {
    name_this_thread("tavek-tech-relay");
    try {
      detail::tech_bridge_worker(options);
    } catch (...) {
      // The loop handles its own failures; nothing may end the process from here.
    }
    {
      std::lock_guard<std::mutex> l(state->m);
      state->ended = true;
    }
    state->cv.notify_all();
  }).detach();
  return TechBridgeWorker(state);
}

void stop_tech_bridge_worker(const TechBridgeWorker* worker, double seconds) {
  tech_bridge_state().stop.set();
  network::tech_bridge_wake().set();
  if (worker) worker->wait_for_end(seconds);
}

std::string tech_bridge_console_line(const std::string& failure) {
  return "Tech relay: reconnecting (" + text::cut(failure, kBridgeConsoleLength) + ")";
}

namespace detail {

void tech_bridge_worker(const TechBridgeWorkerOptions& options) { Worker(options).run(); }

void tech_bridge_process_item(const Json& item, const std::string& bridge_token) {
  try {
    RelayAnswer answer;
    if (value::is_set(value::member(item, "offlineQueued"))) {
      OfflineReplayPeers peers;
      peers.tenant_identity = [] { return tech_bridge_authority_context().second; };
      peers.local_call = [](const Json& relayed) { return tech_bridge_local_call(relayed); };
      answer = tech_bridge_apply_offline_mutation(item, peers);
    } else {
      answer = tech_bridge_local_call(item);
    }
    tech_gateway_request("/bridge/respond", "POST", tech_gateway_relay_response(item, answer), bridge_token,
                         15);
  } catch (const std::exception& e) {
    Json fields = Json::object();
    fields["lastError"] = text::cut(std::string(kBridgeRequestPrefix) + e.what(), kBridgeErrorLength);
    tech_bridge_runtime_update(fields);
  } catch (...) {
    Json fields = Json::object();
    fields["lastError"] = std::string(kBridgeRequestPrefix) + "unknown failure";
    tech_bridge_runtime_update(fields);
  }
  try {
    tech_bridge_state().slots.release();
  } catch (...) {
    // A slot given back twice is a fault elsewhere; this request is done either way.
  }
}

}  // namespace detail

}  // namespace tavek::technicians
