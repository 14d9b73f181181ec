/*
 * Keeps bearer sessions in memory, in one map per kind of user. Records go in through new_session
 * or put_session; a request's token goes from get_bearer to session_value, which slides the idle
 * limit or removes an expired record. Where both locks are taken, process_lock() comes before the
 * store mutex, since the reverse order could deadlock. Lookups change records under the store
 * mutex alone, so that mutex is what guards the maps.
 */
#include "server/security/sessions.h"

#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/value.h"
#include "server/run_time_state.h"
#include "server/security/process_lock.h"
#include "server/security/session_timings.h"

namespace tavek::security {

namespace {

constexpr std::string_view kBearerScheme = "Bearer ";
constexpr std::size_t kTokenBytes = 32;

}  // namespace

SessionStores& session_stores() {
  // Empties the maps but not tech_session_drops, so the count does not fall back to a value read
  // earlier.
  static server::RunTimeState<SessionStores> stores([](SessionStores& s) {
    std::lock_guard<std::recursive_mutex> guard(process_lock());
    std::lock_guard<std::mutex> own(session_store_mutex());
    s.client_sessions.clear();
    s.tech_sessions.clear();
    s.admin_sessions.clear();
  });
  return stores.get();
}

std::mutex& session_store_mutex() {
  static std::mutex m;
  return m;
}

std::string get_bearer(const RequestView& handler) {
  const std::string header = handler.header_value("Authorization");
  // The scheme with nothing after it gives an empty token, which session_value refuses.
  if (!text::starts_with(header, kBearerScheme)) return {};
  return header.substr(kBearerScheme.size());
}

std::optional<std::int64_t> client_tenant_id(const RequestView& handler) {
  const std::optional<Json> payload =
      session_value(session_stores().client_sessions, get_bearer(handler), security::CLIENT_IDLE_MINUTES);
  // A payload that is not an integer gives no tenant, although the lookup has already slid the
  // idle limit.
  if (!payload || !payload->is_number_integer()) return std::nullopt;
  return payload->get<std::int64_t>();
}

bool admin_ok(const RequestView& handler) {
  const std::optional<Json> payload =
      session_value(session_stores().admin_sessions, get_bearer(handler), security::ADMIN_IDLE_MINUTES);
  return payload && value::is_set(*payload);
}

std::string new_token() { return encoding::base64url_encode(crypto::random_bytes(kTokenBytes), false); }

std::string new_session(SessionStore& store, const Json& payload, double hours, double idle_minutes) {
  std::string token = new_token();
  const double now = clock::now();
  // Both limits are kept in seconds: 4 hours and 60 idle minutes end at now + 14400 and now +
  // 3600.
  put_session(store, token, SessionRecord{payload, now, now + hours * 3600.0, now + idle_minutes * 60.0});
  return token;
}

void put_session(SessionStore& store, const std::string& token, SessionRecord record) {
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  std::lock_guard<std::mutex> own(session_store_mutex());
  store[token] = std::move(record);
}

void end_session(SessionStore& store, std::string_view token) {
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  std::lock_guard<std::mutex> own(session_store_mutex());
  store.erase(std::string(token));
}

void end_all_sessions(SessionStore& store) {
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  std::lock_guard<std::mutex> own(session_store_mutex());
  store.clear();
}

std::optional<Json> session_value(SessionStore& store, std::string_view tok, double idle_minutes) {
  if (tok.empty()) return std::nullopt;
  const double now = clock::now();
  std::lock_guard<std::mutex> own(session_store_mutex());
  auto it = store.find(std::string(tok));
  if (it == store.end()) return std::nullopt;
  SessionRecord& record = it->second;
  // Reaching either limit exactly already ends the session.
  if (now >= record.expires || now >= record.idle_until) {
    store.erase(it);
    return std::nullopt;
  }
  // Not capped by the absolute end: the next lookup after it fails regardless.
  record.idle_until = now + idle_minutes * 60.0;
  // Copied while the mutex is held, so the caller's payload stays valid if the record is erased
  // next.
  return record.payload;
}

void drop_client_sessions(std::int64_t tenant_id) {
  const Json tenant = tenant_id;
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  std::lock_guard<std::mutex> own(session_store_mutex());
  std::erase_if(session_stores().client_sessions,
                [&](const auto& entry) { return entry.second.payload == tenant; });
}

void drop_tech_sessions(std::int64_t tenant_id, const Json& tech_id) {
  const Json tenant = tenant_id;
  const bool every_tech = tech_id.is_null();
  const std::string tech = every_tech ? std::string() : value::text_form(tech_id);
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  std::lock_guard<std::mutex> own(session_store_mutex());
  // Raised even when nothing below matches, because a session being restored may not be in the map
  // yet.
  ++session_stores().tech_session_drops;
  std::erase_if(session_stores().tech_sessions, [&](const auto& entry) {
    const Json& payload = entry.second.payload;
    // Only [tenant, technician] pairs can match. For tenant 3 and technician 7, [3, 7] goes and
    // [3, 8] stays, while a null tech_id takes both.
    if (!payload.is_array() || payload.size() != 2) return false;
    return payload[0] == tenant && (every_tech || value::text_form(payload[1]) == tech);
  });
}

void forget_tech_session(std::string_view token) { end_session(session_stores().tech_sessions, token); }

std::uint64_t tech_session_drops() {
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  return session_stores().tech_session_drops;
}

bool put_tech_session_unless_dropped(const std::string& token, SessionRecord record,
                                     std::uint64_t drops_before) {
  // Held from the comparison through the store, so no drop can come in between; put_session locks
  // it again, which a recursive mutex allows. If drops_before is 4 and a drop has made the count
  // 5, nothing is stored.
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  if (session_stores().tech_session_drops != drops_before) return false;
  put_session(session_stores().tech_sessions, token, std::move(record));
  return true;
}

}  // namespace tavek::security
