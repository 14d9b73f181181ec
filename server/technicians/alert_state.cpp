#include "server/technicians/alert_state.h"

#include <functional>

#include "server/run_time_state.h"

namespace tavek::technicians {

std::size_t TechAlertKeyHash::operator()(const TechAlertKey& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.tech_id);
  return h ^ (std::hash<std::int64_t>{}(k.tenant_id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

void TechAlertState::clear() {
  records.clear();
  channels.clear();
  channel_index.clear();
  tech_channels.clear();
  session_map.clear();
  oldest_seen = 0;
  for (auto& [key, w] : waiters) w->cv.notify_all();
}

std::mutex& tech_alert_mutex() {
  static std::mutex m;
  return m;
}

TechAlertState& tech_alert_state() {
  static server::RunTimeState<TechAlertState> state([](TechAlertState& st) {
    std::lock_guard<std::mutex> guard(tech_alert_mutex());
    st.clear();
  });
  return state.get();
}

}  // namespace tavek::technicians
