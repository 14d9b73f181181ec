#include "server/technicians/alerts.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/dates.h"
#include "server/security/sessions.h"
#include "server/technicians/alert_state.h"
#include "server/technicians/tech_sessions.h"

namespace tavek::technicians {

namespace {

constexpr std::size_t kMaxKindChars = 32;
constexpr std::size_t kMaxOrderIdChars = 64;
constexpr double kLongestSingleWait = 2.0;
// Linux allows 15 characters in a thread name.
constexpr const char* kPushThreadName = "tavek-tech-aler";

std::mutex g_push_mutex;
AlertPush g_push;

std::mutex& alert_mutex() { return tech_alert_mutex(); }
TechAlertState& alert_state() { return tech_alert_state(); }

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
    // A channel without times of its own never ages, so it does not bound the next scan.
    if (ch.last_seen != 0 || ch.created != 0) oldest = std::min(oldest, ref);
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

// Everything but the sequence number, which is set under the mutex.
Json make_event(std::string_view kind, const Json& order_id) {
  const std::string kind_text = kind.empty() ? std::string("changed") : text::cut(kind, kMaxKindChars);
  Json event = Json::object();
  // Room for the five members at once, rather than growing the member list one by one.
  event.get_ref<Json::object_t&>().reserve(5);
  event["seq"] = 0;
  event["kind"] = kind_text;
  event["type"] = kind_text;
  event["orderId"] =
      value::is_blank(order_id) ? std::string() : text::cut(value::text_form(order_id), kMaxOrderIdChars);
  event["at"] = server::now_iso();
  return event;
}

struct Stored {
  std::shared_ptr<const Json> event;
  // The polls of this technician that wait, to be notified once the mutex is free.
  std::shared_ptr<TechAlertState::Waiters> waiting;
  // With with_channels: the technician's live channels, read in the same section.
  std::vector<std::string> channels;
  // The event this one replaces, let go of once the mutex is free.
  std::shared_ptr<const Json> replaced;
};

// The event is made whole before the mutex is taken, but for its sequence number (the member is
// already there, so setting it allocates nothing); one section stores it and, for a push, reads the
// channels, so a woken poll finds the mutex free. The event it replaces is freed after the section.
Stored store_alert(std::int64_t tenant_id, const Json& tech_id, const Json& order_id, std::string_view kind,
                   bool with_channels) {
  const TechAlertKey key = tech_key(tenant_id, tech_id);
  auto event = std::make_shared<Json>(make_event(kind, order_id));
  Json& seq = (*event)["seq"];
  Stored out;
  std::lock_guard<std::mutex> guard(alert_mutex());
  TechAlertState& st = alert_state();
  TechAlertRecord& record = st.records[key];
  seq = record.seq + 1;
  out.replaced = std::exchange(record.event, event);
  ++record.seq;
  if (auto found = st.waiters.find(key); found != st.waiters.end()) out.waiting = found->second;
  if (with_channels) {
    cleanup_locked(st, clock::now());
    if (auto list = st.tech_channels.find(key); list != st.tech_channels.end()) out.channels = list->second;
  }
  out.event = std::move(event);
  return out;
}

// The poll's wait: a decimal number, or the names of infinity and not-a-number.
std::optional<double> read_wait(std::string_view raw) {
  if (auto d = text::parse_decimal(raw)) return d;
  std::string t = text::lower(text::trim(raw));
  double sign = 1;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    sign = t.front() == '-' ? -1 : 1;
    t.erase(0, 1);
  }
  if (t == "inf" || t == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
  return std::nullopt;
}

std::optional<std::int64_t> read_since(const url::QueryParams& params) {
  return text::parse_int(url::first_query_value(params, "since").value_or("0"));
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

}  // namespace detail

Json tech_alert_local_publish(std::int64_t tenant_id, const Json& tech_id, const Json& order_id,
                              std::string_view kind) {
  Stored stored = store_alert(tenant_id, tech_id, order_id, kind, false);
  if (stored.waiting) stored.waiting->cv.notify_all();
  return *stored.event;
}

std::string tech_alert_channel_for_session(std::string_view token, std::int64_t tenant_id,
                                           const Json& tech_id) {
  if (token.empty()) return "";
  const std::string hash = technicians::tech_token_hash(token);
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

namespace detail {

std::vector<std::string> tech_alert_channels_for(std::int64_t tenant_id, const Json& tech_id) {
  const TechAlertKey key = tech_key(tenant_id, tech_id);
  std::lock_guard<std::mutex> guard(alert_mutex());
  TechAlertState& st = alert_state();
  cleanup_locked(st, clock::now());
  auto list = st.tech_channels.find(key);
  return list == st.tech_channels.end() ? std::vector<std::string>{} : list->second;
}

}  // namespace detail

TechAlertPoll await_tech_alert(std::int64_t tenant_id, const Json& tech_id, std::int64_t since,
                               double seconds) {
  const TechAlertKey key = tech_key(tenant_id, tech_id);
  // Monotonic, so a step of the wall clock neither cuts a poll short nor holds its thread.
  using steady = std::chrono::steady_clock;
  const auto to_steady = [](double s) {
    return std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(s));
  };
  const auto deadline = steady::now() + to_steady(detail::tech_alert_wait_seconds(seconds));
  TechAlertPoll out;
  // What leaving the waiters lets go of, freed once the mutex is (declared before the lock).
  std::shared_ptr<TechAlertState::Waiters> waiting;
  decltype(TechAlertState::waiters)::node_type left;
  std::unique_lock<std::mutex> lock(alert_mutex());
  TechAlertState& st = alert_state();
  // Leaves the waiters with the mutex still held (declared after the lock, so it ends first).
  struct Leave {
    TechAlertState& st;
    const TechAlertKey& key;
    std::shared_ptr<TechAlertState::Waiters>& waiting;
    decltype(TechAlertState::waiters)::node_type& left;
    ~Leave() {
      if (!waiting || --waiting->count != 0) return;
      auto found = st.waiters.find(key);
      if (found != st.waiters.end() && found->second == waiting) left = st.waiters.extract(found);
    }
  } leave{st, key, waiting, left};
  for (;;) {
    auto found = st.records.find(key);
    out.seq = found == st.records.end() ? 0 : found->second.seq;
    // A negative since is beyond even a technician without alerts.
    if (out.seq > since) {
      if (found != st.records.end()) out.event = found->second.event;
      return out;
    }
    const auto now = steady::now();
    if (now >= deadline) return out;
    if (!waiting) {
      std::shared_ptr<TechAlertState::Waiters>& slot = st.waiters[key];
      if (!slot) slot = std::make_shared<TechAlertState::Waiters>();
      waiting = slot;
      ++waiting->count;
    }
    waiting->cv.wait_until(lock, std::min(deadline, now + to_steady(kLongestSingleWait)));
  }
}

Json tech_alert_wait(std::int64_t tenant_id, const Json& tech_id, std::int64_t since, double seconds) {
  const TechAlertPoll poll = await_tech_alert(tenant_id, tech_id, since, seconds);
  Json result = Json::object();
  result["seq"] = poll.seq;
  result["event"] = poll.event ? *poll.event : Json(nullptr);
  return result;
}

AlertPollQuery alert_poll_query(std::string_view target) {
  const url::QueryParams params = url::parse_query(target);
  const std::optional<std::int64_t> since = read_since(params);
  const std::optional<double> wait = read_wait(url::first_query_value(params, "wait").value_or("22"));
  if (!since || !wait) return {};
  return {*since, *wait};
}

bool alert_poll_since_reads(std::string_view target) {
  return read_since(url::parse_query(target)).has_value();
}

Json answer_alert_poll(std::string_view token, std::int64_t tenant_id, const Json& tech_id,
                       std::string_view target) {
  const AlertPollQuery q = alert_poll_query(target);
  // Asked before the wait, so that every poll keeps its channel alive.
  const std::string channel = tech_alert_channel_for_session(token, tenant_id, tech_id);
  const TechAlertPoll poll = await_tech_alert(tenant_id, tech_id, q.since, q.wait);
  Json reply = Json::object();
  reply["seq"] = poll.seq;
  reply["event"] = poll.event ? *poll.event : Json(nullptr);
  reply["channel"] = channel;
  return reply;
}

void set_alert_push(AlertPush push) {
  std::lock_guard<std::mutex> guard(g_push_mutex);
  g_push = std::move(push);
}

void publish_technician_alert(std::int64_t tenant_id, const Json& tech_id, const Json& order_id,
                              std::string_view kind) {
  if (tech_id.is_null() || (tech_id.is_string() && tech_id.get_ref<const std::string&>().empty())) return;
  // The channels are read only for a push that can run, so an alert without one copies nothing
  // while it holds the mutex.
  bool may_push = gateway_configured();
  if (may_push) {
    std::lock_guard<std::mutex> guard(g_push_mutex);
    may_push = static_cast<bool>(g_push);
  }
  Stored stored = store_alert(tenant_id, tech_id, order_id, kind, may_push);
  if (stored.waiting) stored.waiting->cv.notify_all();
  if (stored.channels.empty()) return;
  AlertPush push;
  {
    std::lock_guard<std::mutex> guard(g_push_mutex);
    push = g_push;
  }
  if (!push) return;
  start_push(std::move(push), std::move(stored.channels), Json(*stored.event));
}

}  // namespace tavek::technicians
