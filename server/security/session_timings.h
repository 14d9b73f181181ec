#pragma once
// How long each kind of session lives: an absolute end in hours from its start and an idle limit
// that every use moves on. A technician's persistent session on a trusted phone lasts in days.
namespace tavek::security {

inline constexpr int CLIENT_SESSION_HOURS = 12;
inline constexpr int CLIENT_IDLE_MINUTES = 180;
inline constexpr int TECH_SESSION_HOURS = 720;
inline constexpr int TECH_IDLE_MINUTES = 90;
inline constexpr int TECH_PERSIST_DAYS = 30;
inline constexpr int ADMIN_SESSION_HOURS = 4;
inline constexpr int ADMIN_IDLE_MINUTES = 60;

}  // namespace tavek::security
