#include "server/technicians/alerts.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/security/sessions.h"

namespace tavek::technicians {

namespace {

using server::TechAlertChannel;
using server::TechAlertKey;
using server::TechAlertState;

constexpr std::size_t kMaxKindChars = 32;
constexpr std::size_t kMaxOrderIdChars = 64;
constexpr double kLongestSingleWait = 2.0;
// Linux allows 15 characters in a thread name.
constexpr const char* kPushThreadName = "tavek-tech-aler";

std::mutex g_push_mutex;
AlertPush g_push;

std::mutex& alert_mutex() { return server::shared().tech_alert_mutex; }
TechAlertState& alert_state() { return server::shared().tech_alerts; }

TechAlertKey tech_key(std::int64_t tenant_id, const Json& tech_id) {
  return TechAlertKey{tenant_id, value::text_form(tech_id, value::NullText::None)};
}

double reference_time(const TechAlertChannel& ch, double now) {
  if (ch.last_seen != 0) return ch.last_seen;
  if (ch.created != 0) return ch.created;
  return now;
}

// With the alert mutex held. Channels idle strictly longer than the limit go, with every mapping
// that no longer names a live channel. Mappings only ever name channels that were live when they
// were made, so they need a scan only when channels were dropped.
void cleanup_locked(TechAlertState& st, double now) {
  if (st.channels.empty() || now - st.oldest_seen <= kAlertChannelIdleSeconds) return;
  double oldest = std::numeric_limits<double>::infinity();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < st.channels.size(); ++i) {
    TechAlertChannel& ch = st.channels[i];
    const double ref = reference_time(ch, now);
    if (now - ref > kAlertChannelIdleSeconds) {
      st.channel_index.erase(ch.id);
      auto list = st.tech_channels.find(TechAlertKey{ch.tenant_id, ch.tech_id});
      if (list != st.tech_channels.end()) {
        std::erase(list->second, ch.id);
        if (list->second.empty()) st.tech_channels.erase(list);
      }
      continue;
    }
    if (ref != now || ch.last_seen != 0 || ch.created != 0) oldest = std::min(oldest, ref);
    if (kept != i) st.channels[kept] = std::move(ch);
    ++kept;
  }
  st.oldest_seen = oldest;
  if (kept == st.channels.size()) return;
  st.channels.resize(kept);
  for (std::size_t i = 0; i < kept; ++i) st.channel_index[st.channels[i].id] = i;
  std::erase_if(st.session_map, [&](const auto& entry) { return !st.channel_index.contains(entry.second); });
}

std::string new_channel_id() { return encoding::base64url_encode(crypto::random_bytes(32), false); }

// A new channel, with the alert mutex held.
const std::string& add_channel(TechAlertState& st, const TechAlertKey& key, double now) {
  std::string id = new_channel_id();
  while (st.channel_index.contains(id)) id = new_channel_id();
  if (st.channels.empty()) st.oldest_seen = now;
  st.oldest_seen = std::min(st.oldest_seen, now);
  st.channel_index.emplace(id, st.channels.size());
  st.tech_channels[key].push_back(id);
  st.channels.push_back(TechAlertChannel{std::move(id), key.tenant_id, key.tech_id, now, now});
  return st.channels.back().id;
}

Json make_event(std::int64_t seq, std::string_view kind, const Json& order_id) {
  const std::string kind_text = kind.empty() ? std::string("changed") : text::cut(kind, kMaxKindChars);
  Json event = Json::object();
  event["seq"] = seq;
  event["kind"] = kind_text;
  event["type"] = kind_text;
  event["orderId"] =
      value::is_blank(order_id) ? std::string() : text::cut(value::text_form(order_id), kMaxOrderIdChars);
  event["at"] = server::now_iso();
  return event;
}

bool gateway_configured() { return server::config_installed() && !server::config().TECH_GATEWAY_URL.empty(); }

void start_push(AlertPush push, std::vector<std::string> channels, Json event) {
  std::thread worker(
      [push = std::move(push), channels = std::move(channels), event = std::move(event)]() mutable {
        pthread_setname_np(pthread_self(), kPushThreadName);
        try {
          push(std::move(channels), std::move(event));
        } catch (...) {
          // The push records its own failures; nothing it throws may end the process.
        }
      });
  worker.detach();
}

}  // namespace

namespace detail {

double tech_alert_wait_seconds(double seconds) {
  if (std::isnan(seconds)) return 0.2;
  return std::max(std::min(seconds, 25.0), 0.2);
}

Json tech_alert_local_publish(std::int64_t tenant_id, const Json& tech_id, const Json& order_id,
                              std::string_view kind) {
  TechAlertKey key = tech_key(tenant_id, tech_id);
  std::lock_guard<std::mutex> guard(alert_mutex());
  TechAlertState& st = alert_state();
  server::TechAlertRecord& record = st.records[key];
  Json event = make_event(record.seq + 1, kind, order_id);
  record.event = event;
  ++record.seq;
  auto waiting = st.waiters.find(key);
  if (waiting != st.waiters.end()) waiting->second.cv.notify_all();
  return event;
}

std::string tech_alert_channel_for_session(std::string_view token, std::int64_t tenant_id,
                                           const Json& tech_id) {
  if (token.empty()) return "";
  const std::string hash = security::detail::tech_token_hash(token);
  const TechAlertKey key = tech_key(tenant_id, tech_id);
  std::lock_guard<std::mutex> guard(alert_mutex());
  TechAlertState& st = alert_state();
  const double now = clock::now();
  cleanup_locked(st, now);
  auto mapped = st.session_map.find(hash);
  if (mapped != st.session_map.end()) {
    auto at = st.channel_index.find(mapped->second);
    if (at != st.channel_index.end()) {
      TechAlertChannel& ch = st.channels[at->second];
      if (ch.tenant_id == key.tenant_id && ch.tech_id == key.tech_id) {
        ch.last_seen = now;
        st.oldest_seen = std::min(st.oldest_seen, now);
        return ch.id;
      }
    }
  }
  // An earlier channel of this token stays until it ages out.
  const std::string& id = add_channel(st, key, now);
  st.session_map.insert_or_assign(hash, id);
  return id;
}

std::vector<std::string> tech_alert_channels_for(std::int64_t tenant_id, const Json& tech_id) {
  const TechAlertKey key = tech_key(tenant_id, tech_id);
  std::lock_guard<std::mutex> guard(alert_mutex());
  TechAlertState& st = alert_state();
  cleanup_locked(st, clock::now());
  auto list = st.tech_channels.find(key);
  return list == st.tech_channels.end() ? std::vector<std::string>{} : list->second;
}

Json tech_alert_wait(std::int64_t tenant_id, const Json& tech_id, std::int64_t since, double seconds) {
  const TechAlertKey key = tech_key(tenant_id, tech_id);
  // Monotonic, so a step of the wall clock neither cuts a poll short nor holds its thread.
  using steady = std::chrono::steady_clock;
  const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                            std::chrono::duration<double>(tech_alert_wait_seconds(seconds)));
  std::unique_lock<std::mutex> lock(alert_mutex());
  TechAlertState& st = alert_state();
  TechAlertState::Waiters* waiting = nullptr;
  struct Leave {
    TechAlertState& st;
    const TechAlertKey& key;
    TechAlertState::Waiters*& waiting;
    ~Leave() {
      if (waiting && --waiting->count == 0) st.waiters.erase(key);
    }
  } leave{st, key, waiting};
  for (;;) {
    auto found = st.records.find(key);
    const std::int64_t seq = found == st.records.end() ? 0 : found->second.seq;
    Json result = Json::object();
    result["seq"] = seq;
    if (seq > since) {
      // A negative since is beyond even a technician without alerts.
      result["event"] = found == st.records.end() ? Json(nullptr) : found->second.event;
      return result;
    }
    const auto now = steady::now();
    if (now >= deadline) {
      result["event"] = nullptr;
      return result;
    }
    if (!waiting) {
      waiting = &st.waiters[key];
      ++waiting->count;
    }
    const auto slice =
        std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(kLongestSingleWait));
    waiting->cv.wait_until(lock, std::min(deadline, now + slice));
  }
}

}  // namespace detail

void set_alert_push(AlertPush push) {
  std::lock_guard<std::mutex> guard(g_push_mutex);
  g_push = std::move(push);
}

void publish_technician_alert(std::int64_t tenant_id, const Json& tech_id, const Json& order_id,
                              std::string_view kind) {
  if (tech_id.is_null() || (tech_id.is_string() && tech_id.get_ref<const std::string&>().empty())) return;
  Json event = detail::tech_alert_local_publish(tenant_id, tech_id, order_id, kind);
  std::vector<std::string> channels = detail::tech_alert_channels_for(tenant_id, tech_id);
  if (channels.empty() || !gateway_configured()) return;
  AlertPush push;
  {
    std::lock_guard<std::mutex> guard(g_push_mutex);
    push = g_push;
  }
  if (!push) return;
  start_push(std::move(push), std::move(channels), std::move(event));
}

}  // namespace tavek::technicians
