/*
 * Answers the level 3 lockout query from a JSON file laid over built-in defaults. The values start
 * at 1800, 1800 and 0, member replaces those the file gives, and the result is copied to a new
 * buffer at the end. Every failure returns before *buf is written, so the caller has a buffer to
 * free only after kNerrSuccess.
 */
#include "internal/platform/netapi.h"

#include <boost/json.hpp>

#include "internal/base/files.h"
#include "internal/platform/paths.h"

namespace halvarine::platform {

namespace bj = boost::json;

namespace {

bool member(const bj::object& o, std::string_view name, uint32_t& out) {
  const bj::value* v = o.if_contains(name);
  // An absent member leaves the default in out.
  if (!v) return true;
  // The range check precedes the cast, which would turn 4294967296 into 0.
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= 0xFFFFFFFFLL) {
    out = static_cast<uint32_t>(v->get_int64());
    return true;
  }
  if (v->is_uint64() && v->get_uint64() <= 0xFFFFFFFFULL) {
    out = static_cast<uint32_t>(v->get_uint64());
    return true;
  }
  return false;
}

}  // namespace

uint32_t NetUserModalsGet(std::string_view server, uint32_t level, userModalsInfo3** buf) {
  (void)server;
  if (level != 3) return kErrorInvalidLevel;
  userModalsInfo3 info{1800, 1800, 0};
  auto text = base::readBounded(platformFile("netapi/user_modals.json"), 65536);
  if (text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(*text, ec);
    if (ec || !v.is_object()) return kErrorInvalidData;
    const auto& o = v.get_object();
    if (!member(o, "lockout_duration", info.LockoutDuration) ||
        !member(o, "lockout_observation_window", info.LockoutObservationWindow) ||
        !member(o, "lockout_threshold", info.LockoutThreshold))
      return kErrorInvalidData;
  } else if (!base::isNotExist(text.error())) {
    // Only an absent file means the defaults; other read failures are errors.
    return kErrorInvalidData;
  }
  *buf = new userModalsInfo3(info);
  return kNerrSuccess;
}

void NetApiBufferFree(void* buf) { delete static_cast<userModalsInfo3*>(buf); }

}  // namespace halvarine::platform
