// The network management call NetUserModalsGet at level 3 (the account lockout settings) and its
// buffer's NetApiBufferFree. Stand-in: the file "netapi/user_modals.json" under the platform root
// ({"lockout_duration":s,"lockout_observation_window":s,"lockout_threshold":n}); without it the
// host's defaults (30 minutes, 30 minutes, no threshold). Tests write that file.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvarine::platform {

inline constexpr uint32_t kNerrSuccess = 0;
inline constexpr uint32_t kErrorInvalidLevel = 124;
inline constexpr uint32_t kErrorInvalidData = 13;

struct userModalsInfo3 {
  uint32_t LockoutDuration = 0;  // seconds; 0xFFFFFFFF: until an administrator unlocks
  uint32_t LockoutObservationWindow = 0;
  uint32_t LockoutThreshold = 0;
};

// server empty: the local computer. Fills *buf with a buffer that NetApiBufferFree releases.
uint32_t NetUserModalsGet(std::string_view server, uint32_t level, userModalsInfo3** buf);
void NetApiBufferFree(void* buf);

}  // namespace halvarine::platform
