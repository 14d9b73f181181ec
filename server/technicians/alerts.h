#pragma once
// Technician alerts: in memory only. A change to a technician's work orders becomes the
// technician's next alert event, collected by long poll and, when a gateway is configured, pushed to
// the gateway for the technician's alert channels (one channel per technician session).
//
// All state lives in tech_alert_state() (alert_state.h) under tech_alert_mutex, a plain mutex that is
// never held while a thread starts, the push runs, the process-wide lock is taken or a database is
// opened. Callers publish after releasing the process-wide lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace tavek::technicians {

// A channel idle strictly longer than this (8 days) is dropped with its session mappings.
inline constexpr double kAlertChannelIdleSeconds = 691200;
inline constexpr double kAlertWaitDefaultSeconds = 22;

// Publishes one alert to the technician tech_id (a number or text) of the tenant: stores it as the
// technician's next event, wakes that technician's long polls and, when a push is installed, the
// gateway address is set and the technician has channels, starts a detached thread that pushes the
// channel list and the event. Does nothing for a null or "" tech_id. Throws std::system_error when
// the push thread cannot start (the alert is stored by then; publishers ignore the failure).
void publish_technician_alert(std::int64_t tenant_id, const Json& tech_id, const Json& order_id,
                              std::string_view kind = "assigned");

// The gateway push: the technician's channel ids and the event. Installed by the gateway client;
// nullptr removes it. The push runs on its own thread; what it throws stays there.
using AlertPush = std::function<void(std::vector<std::string> channels, Json event)>;
void set_alert_push(AlertPush push);

// The channel id of the session whose bearer token is token, made anew when the session has none
// yet, its channel was dropped, or it belongs to another technician; refreshes last_seen
// otherwise. "" for an empty token, and nothing is stored.
std::string tech_alert_channel_for_session(std::string_view token, std::int64_t tenant_id,
                                           const Json& tech_id);

// What a long poll ends with: the technician's seq and, when the wait ended because of a newer
// alert (or found one at once), that alert, shared with the store rather than copied.
struct TechAlertPoll {
  std::int64_t seq = 0;
  std::shared_ptr<const Json> event;  // null when the wait ran out
};
// The long poll: returns at once when the technician's seq is beyond since, or as soon as a publish
// moves it there; after `seconds` (clamped) it returns the current seq and no event.
TechAlertPoll await_tech_alert(std::int64_t tenant_id, const Json& tech_id, std::int64_t since = 0,
                               double seconds = kAlertWaitDefaultSeconds);
// The same as {seq, event}, event null when the wait ran out.
Json tech_alert_wait(std::int64_t tenant_id, const Json& tech_id, std::int64_t since = 0,
                     double seconds = kAlertWaitDefaultSeconds);

// Stores the technician's next event and wakes the polls waiting on that technician, without the
// gateway push. The event is {seq, kind, type, orderId, at}: kind (and type) cut to 32 code points,
// "changed" when blank; orderId the text form of order_id cut to 64 code points, "" when blank; at
// from now_iso.
Json tech_alert_local_publish(std::int64_t tenant_id, const Json& tech_id, const Json& order_id,
                              std::string_view kind = "assigned");

// What the alert poll asks: the newest seq the app has seen and how long it may wait (seconds,
// before the wait's own clamp).
struct AlertPollQuery {
  std::int64_t since = 0;
  double wait = kAlertWaitDefaultSeconds;
  bool operator==(const AlertPollQuery&) const = default;
};
// Reads since (a whole number) and wait (a decimal number, or inf, infinity or nan in any case,
// with a sign) from the request target's query. When either one does not read, both keep their
// defaults: a half-understood poll is asked the ordinary way.
AlertPollQuery alert_poll_query(std::string_view target);
// Whether the target's since reads as alert_poll_query reads it (an absent one does).
bool alert_poll_since_reads(std::string_view target);

// The technician app's alert poll for the session whose bearer token is token, with the query of
// the request target: the session's channel is asked for (and kept alive) before the wait, then
// the reply {seq, event, channel} is made once the wait has ended.
Json answer_alert_poll(std::string_view token, std::int64_t tenant_id, const Json& tech_id,
                       std::string_view target);

namespace detail {

// The live channel ids of one technician, in the order they were made.
std::vector<std::string> tech_alert_channels_for(std::int64_t tenant_id, const Json& tech_id);

// How long a poll asking for `seconds` waits: at most 25, then at least 0.2; NaN gives 0.2.
double tech_alert_wait_seconds(double seconds);

}  // namespace detail

}  // namespace tavek::technicians
