/*
 * Finds out whether the server on a port belongs to this installation. wait_health() repeats
 * get_health(), which fetches through direct_urlopen() and turns each failure into an empty
 * result; health_is_current_instance() then judges the parsed report. Callers thus handle one kind
 * of "no answer", whatever went wrong.
 */
#include "launcher/health.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "launcher/runtime_file.h"

namespace tavek::launcher {

namespace {

// 0.25 s becomes 250 ms; 0.0004 s would truncate to 0 and is raised to 1.
std::int64_t to_ms(double seconds) {
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * 1000));
}

}  // namespace

http_client::Reply direct_urlopen(const std::string& url, double timeout) {
  http_client::Request r;
  r.url = url;
  r.proxy = http_client::Proxy::None;
  r.connect_timeout_ms = to_ms(timeout);
  r.idle_timeout_ms = to_ms(timeout);
  r.total_timeout_ms = kProbeTotalMs;
  r.body_cap = kHealthBodyCap;
  http_client::Reply reply = http_client::perform(r);
  // A body cut at the cap is refused here, so a truncated report is never parsed.
  if (reply.cut) throw http_client::Error("answer larger than " + std::to_string(kHealthBodyCap) + " bytes");
  if (reply.status < 200 || reply.status > 299) {
    throw http_client::Error("HTTP status " + std::to_string(reply.status));
  }
  return reply;
}

std::optional<Json> get_health(int port, double timeout) noexcept {
  try {
    const std::string url = std::string("http://") + HOST + ":" + std::to_string(port) + "/api/health";
    http_client::Reply reply = direct_urlopen(url, timeout);
    // direct_urlopen() lets the whole 2xx range through; a 204, for instance, is dropped here.
    if (reply.status != 200) return std::nullopt;
    return json::try_parse(reply.body);
  } catch (...) {
    return std::nullopt;
  }
}

std::string expected_run_profile() {
  const char* v = std::getenv("TAVEK_RUN_PROFILE");
  std::string profile = text::lower(text::trim(v ? v : ""));
  return profile.empty() ? std::string("normal") : profile;
}

bool health_is_current_instance(const std::optional<Json>& h, const Installation& inst) {
  if (!h || value::is_blank(*h) || !h->is_object()) return false;
  if (!names_this_installation(*h, inst)) return false;
  const std::string want = expected_run_profile();
  // A report without a run profile counts as "normal", so it matches only when that is the
  // expected one.
  const Json* rp = value::member(*h, "runProfile");
  const std::string have =
      value::is_blank(rp) ? std::string("normal") : text::lower(text::trim(value::text_form(*rp)));
  return have == want;
}

std::optional<Json> wait_health(const Installation& inst, platform::Child& proc, int port, double seconds) {
  // The deadline is checked between probes only, so the last probe can run past it.
  const double deadline = clock::monotonic() + seconds;
  while (clock::monotonic() < deadline) {
    auto h = get_health(port, kWaitProbeTimeout);
    if (health_is_current_instance(h, inst)) return h;
    // Checked after the probe: once the process has ended, waiting out the remaining time is
    // pointless.
    if (proc.poll()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::duration<double>(kWaitPause));
  }
  return std::nullopt;
}

}  // namespace tavek::launcher
