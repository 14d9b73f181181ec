#pragma once
// The technician alerts' memory: each technician's last alert, the alert channels of technician
// sessions and the long polls waiting. Every member is read and written under tech_alert_mutex()
// alone; long polls wait on it, outside the process-wide lock. A fresh start drops all of it.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json_text.h"

namespace tavek::technicians {

// A technician as alerts know one: the number 7 and the text "7" are the same technician.
struct TechAlertKey {
  std::int64_t tenant_id = 0;
  std::string tech_id;
  bool operator==(const TechAlertKey&) const = default;
};
struct TechAlertKeyHash {
  std::size_t operator()(const TechAlertKey& k) const noexcept;
};

// The last alert of one technician; seq counts every alert since start.
// The event is never changed once made, so pollers and the push share it.
struct TechAlertRecord {
  std::int64_t seq = 0;
  std::shared_ptr<const Json> event;
};

// The alert channel of one technician session, under which the gateway push addresses it.
struct TechAlertChannel {
  std::string id;
  std::int64_t tenant_id = 0;
  std::string tech_id;
  double created = 0;    // wall-clock seconds
  double last_seen = 0;  // wall-clock seconds
};

struct TechAlertState {
  std::unordered_map<TechAlertKey, TechAlertRecord, TechAlertKeyHash> records;
  // Channels in creation order, found by id through the index (id -> position).
  std::vector<TechAlertChannel> channels;
  std::unordered_map<std::string, std::size_t> channel_index;
  // The channel ids of each technician, in creation order, so a publish does not scan every channel.
  std::unordered_map<TechAlertKey, std::vector<std::string>, TechAlertKeyHash> tech_channels;
  // Session token hash -> channel id; the token itself is never kept.
  std::unordered_map<std::string, std::string> session_map;
  // No channel was seen before this time (a lower bound), so a cleanup with nothing old enough to
  // drop ends without a scan.
  double oldest_seen = 0;

  // Long polls waiting per technician, so a publish wakes only the polls of its own technician.
  // An entry lives while a poll waits on it; a publisher keeps its own reference so that it can
  // notify after letting go of the mutex.
  struct Waiters {
    std::condition_variable cv;
    std::size_t count = 0;
  };
  std::unordered_map<TechAlertKey, std::shared_ptr<Waiters>, TechAlertKeyHash> waiters;

  // Drops every record, channel and mapping. Waiting polls keep their entries (their threads still
  // use them) and are woken to look again.
  void clear();
};

std::mutex& tech_alert_mutex();
TechAlertState& tech_alert_state();

}  // namespace tavek::technicians
