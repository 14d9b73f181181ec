// A stand-in launcher for the updater's tests, copied into a program folder as TavekPro. It does what
// the updater relies on of the launcher, and nothing else (no window, no reuse):
//   - takes the first free port of 8765-8790 and starts BASE/TavekProServer detached with TAVEK_PORT;
//   - waits up to 20 s for a 200 answer of its /api/health;
//   - then writes .tavek_runtime.json atomically (version, build, port, pid, instanceId, updated);
//   - on failure kills the server it started and exits 1 without writing.
// Each start appends "start" and then "ok port=<n> pid=<n>" or "failed <why>" to the file named by
// TAVEK_FAKE_LAUNCHER_LOG, when set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/json_text.h"
#include "base/release.h"
#include "platform/process.h"

namespace fs = std::filesystem;
using namespace tavek;

namespace {

void log_line(const std::string& line) {
  const char* log = std::getenv("TAVEK_FAKE_LAUNCHER_LOG");
  if (log && *log) files::append(log, line + "\n");
}

bool port_free(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

std::optional<Json> health(int port) {
  try {
    http_client::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/api/health";
    req.proxy = http_client::Proxy::None;
    req.connect_timeout_ms = 500;
    req.idle_timeout_ms = 500;
    req.total_timeout_ms = 1000;
    const http_client::Reply r = http_client::perform(req);
    if (r.status != 200) return std::nullopt;
    return json::try_parse(r.body);
  } catch (...) {
    return std::nullopt;
  }
}

int fail(const std::string& why, pid_t server) {
  if (server > 0) platform::kill_tree(server);
  log_line("failed " + why);
  return 1;
}

}  // namespace

int main() {
  log_line("start");
  const fs::path base = fs::weakly_canonical(fs::read_symlink("/proc/self/exe")).parent_path();
  int port = 0;
  for (int p = 8765; p <= 8790 && port == 0; ++p) {
    if (port_free(p)) port = p;
  }
  if (port == 0) return fail("no free port", 0);

  platform::Environment env = platform::current_environment();
  env["TAVEK_PORT"] = std::to_string(port);
  const platform::SpawnResult s = platform::spawn_detached({(base / "TavekProServer").string()}, base, env);
  if (!s.started) return fail(s.error, 0);

  std::optional<Json> answer;
  const double deadline = clock::monotonic() + 20;
  while (!answer && clock::monotonic() < deadline) {
    answer = health(port);
    if (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!answer) return fail("no health answer on port " + std::to_string(port), s.pid);

  Json runtime = Json::object();
  runtime["version"] = release::VERSION;
  runtime["build"] = release::BUILD;
  runtime["port"] = port;
  runtime["pid"] = s.pid;
  const Json* id = answer->is_object() && answer->contains("instanceId") ? &(*answer)["instanceId"] : nullptr;
  runtime["instanceId"] = id ? *id : Json("");
  runtime["updated"] = clock::now();
  if (!files::try_atomic_write(base / ".tavek_runtime.json", json::spaced(runtime)))
    return fail("cannot write the runtime file", s.pid);
  log_line("ok port=" + std::to_string(port) + " pid=" + std::to_string(s.pid));
  return 0;
}
