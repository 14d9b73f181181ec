// The server program: settle the configuration, then run the start-up sequence with the real steps
// of every subsystem and serve until SIGINT or SIGTERM.
#include <cxxabi.h>
#include <malloc.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "platform/file_mode.h"
#include "server/config.h"
#include "server/einvoice/toolchain/workspace.h"
#include "server/http/core/handler.h"
#include "server/http/core/server.h"
#include "server/http/routing/route_tables.h"
#include "server/network/network_settings.h"
#include "server/recovery/adoption.h"
#include "server/recovery/data_anchor.h"
#include "server/recovery/profile_guard.h"
#include "server/recovery/startup_recovery.h"
#include "server/security/install_key.h"
#include "server/security/owner_key_setup.h"
#include "server/startup.h"
#include "server/store/db.h"
#include "server/store/migrations.h"
#include "server/store/security_migrations.h"
#include "server/store/startup_safety.h"
#include "server/store/tenant_data.h"
#include "server/technicians/alerts.h"
#include "server/technicians/bridge_worker.h"
#include "server/technicians/gateway_client.h"
#include "server/technicians/mobile_access.h"
#include "server/technicians/photos.h"
#include "server/technicians/tech_sessions.h"
#include "update/update_config.h"

namespace {

using namespace tavek;

// SIGINT and SIGTERM are caught from the start: one that arrives before the listener exists (the
// banner may already be out, and whoever watches it may stop the program at once) is kept and ends
// serving as soon as serving begins, rather than killing the program halfway through its start.
std::atomic<http::Server*> g_server{nullptr};
volatile std::sig_atomic_t g_stop_requested = 0;

void on_stop_signal(int) {
  g_stop_requested = 1;
  if (http::Server* s = g_server.load()) s->stop();
}

void install_stop_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESTART;  // start-up steps reading files or the database are not cut short
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

class HttpListener : public server::Listener {
 public:
  explicit HttpListener(std::unique_ptr<http::Server> s) : server_(std::move(s)) {
    g_server = server_.get();
    if (g_stop_requested) server_->stop();
  }
  // Requests still in flight end with the process, so the server is not torn down (that would wait
  // for them); the program exits right after.
  ~HttpListener() override { (void)server_.release(); }
  void serve_forever() override { server_->serve_forever(); }
  void close() override { server_->close(); }

 private:
  std::unique_ptr<http::Server> server_;
};

std::string type_name(const std::exception& e) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(e).name();
  std::free(name);
  return out;
}

server::StartupSteps real_steps() {
  server::StartupSteps s;
  s.narrow_data_files = [] { store::narrow_data_files(); };
  s.adopt_previous_db_if_available = [] { recovery::adopt_previous_db_if_available(std::cout); };
  s.recover_sparse_production_if_available = [] {
    recovery::recover_sparse_production_if_available(std::cout);
  };
  s.create_preupgrade_snapshot = [] { return store::create_preupgrade_snapshot(); };
  s.security_key = [] { security::security_key(); };
  s.init_db = [] {
    store::init_db();
    store::open_keepalive_connection();
  };
  // The guard's summary of the production database is still true when the anchor is written: only
  // expired technician sessions are deleted in between, and they are not counted. The anchor then
  // needs no second pass over the file.
  auto guard_summary = std::make_shared<std::optional<Json>>();
  s.evaluate_profile_guard = [guard_summary](const std::filesystem::path& normal,
                                             const std::filesystem::path& test) {
    Json status = recovery::evaluate_profile_guard(normal, test);
    if (normal == server::config().DB_PATH && status.contains("normal")) *guard_summary = status["normal"];
    return status;
  };
  s.write_guard_status = [](const std::filesystem::path& path, const Json& status) {
    recovery::write_guard_status(path, status);
  };
  s.profile_guard_message = [](const Json& status) { return recovery::profile_guard_message(status); };
  s.purge_expired_tech_sessions = [](double now) { technicians::purge_expired_tech_sessions(now); };
  s.database_integrity_summary = [] { return store::database_integrity_summary(); };
  s.write_production_data_anchor = [guard_summary](const Json& integrity) {
    if (*guard_summary) {
      recovery::write_production_data_anchor(integrity, **guard_summary);
    } else {
      recovery::write_production_data_anchor(integrity);
    }
  };
  s.mobile_access_info = [] { return technicians::mobile_access_info(); };
  s.configured_public_url = [] { return network::configured_public_url(); };
  s.create_listener = []() -> std::unique_ptr<server::Listener> {
    return std::make_unique<HttpListener>(std::make_unique<http::Server>(
        http::api_listener_options(server::config()), http::handle_request, http::listener_error_reply));
  };
  auto bridge = std::make_shared<std::optional<technicians::TechBridgeWorker>>();
  s.start_tech_bridge_worker = [bridge] { *bridge = technicians::start_tech_bridge_worker(); };
  s.stop_tech_bridge_worker = [bridge] {
    technicians::stop_tech_bridge_worker(bridge->has_value() ? &**bridge : nullptr);
  };
  return s;
}

void wire_migration_hooks() {
  store::migration_hooks().legacy_mobile_access_enabled = network::legacy_mobile_access_enabled;
  einvoice::install_workspace_hook();
  store::register_security_migrations();
  store::register_tenant_data_migrations();
  // The client data validator checks order photo lists with the technicians' rule.
  technicians::install_photo_list_validator();
  // Each technician alert is pushed to the gateway on its own thread while the bridge is connected.
  technicians::set_alert_push([](std::vector<std::string> channels, Json event) {
    technicians::tech_gateway_notify_channels(channels, event);
  });
}

// --set-owner-key: the key is typed without echo when standard input is a terminal.
int set_owner_key() {
  const bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    std::cerr << "Owner key (typed twice, one line each): " << std::flush;
  }
  const int status = security::set_owner_key_command(std::cin, std::cout, std::cerr);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::cerr << "\n";
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Order photos and whole documents of many megabytes are made and freed on every request: above
  // 1 MiB each is mapped on its own and handed back whole when freed, so the heap does not keep the
  // holes of one large upload at the next one's peak.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // Before anything is created, the instance id included.
  platform::restrict_new_files();
  try {
    server::install_config(server::ServerConfig::from_process());
  } catch (const server::ConfigError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  // The update client reads the same environment snapshot and program folder as the server.
  update::install_update_config(update::UpdateConfig::load(server::config().env, server::config().BASE));
  if (argc > 1) {
    if (argc == 2 && std::string_view(argv[1]) == "--set-owner-key") return set_owner_key();
    std::fprintf(stderr, "usage: %s [--set-owner-key]\n", argv[0]);
    return 2;
  }
  install_stop_signals();
  int status = 0;
  try {
    wire_migration_hooks();
    server::run_startup(real_steps(), std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::fprintf(stderr, "TavekProServer stopped: %s: %s\n", type_name(e).c_str(), e.what());
    status = 1;
  } catch (...) {
    std::cout.flush();
    std::fprintf(stderr, "TavekProServer stopped: unknown failure\n");
    status = 1;
  }
  // A checkpoint of the log under way ends before the process does; requests still running then
  // checkpoint on their own handles.
  store::stop_log_checkpointer();
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // Request threads (a long poll, a bridge relay) are not waited for: they end with the process.
  std::_Exit(status);
}
