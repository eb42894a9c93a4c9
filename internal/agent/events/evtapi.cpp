/*
 * Wraps the event-log calls so that callers pass UTF-8 and get a Result back. Text goes in as
 * UTF-16, and a failed call becomes an error that carries the Windows number and an English text.
 * GetLastError has to be read straight after the failed call, before another call can replace the
 * number. Handles returned by evtSubscribe, evtNext and evtCreateBookmark belong to the caller,
 * who must close them; those a wrapper opens for itself are held in an evtOwned.
 */
#include "internal/agent/events/evtapi.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace halvarine::agent {

namespace plat = halvarine::platform;

namespace {

// The wording is fixed here instead of being asked of the system, so it does not change with the
// host's language. A number without an entry is still shown as "Windows error N".
std::string windowsText(uint32_t n) {
  switch (n) {
    case plat::kErrorAccessDenied:
      return "Access is denied.";
    case plat::kErrorInvalidHandle:
      return "The handle is invalid.";
    case plat::kErrorInvalidData:
      return "The data is invalid.";
    case plat::kErrorInvalidParameter:
      return "The parameter is incorrect.";
    case plat::kErrorInsufficientBuffer:
      return "The data area passed to a system call is too small.";
    case plat::kErrorNoMoreItems:
      return "No more data is available.";
    case plat::kErrorNotFound:
      return "Element not found.";
    case plat::kErrorTimeout:
      return "This operation returned because the timeout period expired.";
    case plat::kErrorInvalidOperation:
      return "The operation identifier is not valid.";
    case plat::kErrorEvtInvalidQuery:
      return "The specified query is invalid.";
    case plat::kErrorEvtChannelNotFound:
      return "The specified channel could not be found.";
    default:
      return fmt::format("Windows error {}", n);
  }
}

base::Error lastEvtError() { return evtError(plat::GetLastError()); }

std::u16string wide(std::string_view s) { return base::toUTF16(s); }

}  // namespace

// The number rides in the error's number, as a system error's does.
uint32_t evtErrno(const base::Error& e) { return uint32_t(e.errnum()); }
base::Error evtError(uint32_t number) { return base::Error::sys(int(number), windowsText(number)); }

base::Result<evtHandle> evtSubscribe(const std::shared_ptr<plat::autoResetEvent>& signal, std::string_view channel,
                                     std::string_view query, evtHandle bookmark, uint32_t flags) {
  // Named locals keep the converted, zero-terminated text alive while the call uses the c_str()
  // pointers; a string_view promises no terminator of its own. An empty query is passed as null.
  std::u16string ch = wide(channel), q = wide(query);
  evtHandle h =
      plat::EvtSubscribe(0, signal, ch.c_str(), query.empty() ? nullptr : q.c_str(), bookmark, nullptr, nullptr, flags);
  if (!h) return base::fail(lastEvtError());
  return h;
}

base::Result<size_t> evtNext(evtHandle resultSet, std::span<evtHandle> handles, uint32_t timeout) {
  uint32_t got = 0;
  if (!plat::EvtNext(resultSet, uint32_t(handles.size()), handles.data(), timeout, 0, &got)) {
    uint32_t n = plat::GetLastError();
    // Both mean that nothing is there to read now, so they answer 0 handles; a caller cannot tell
    // the end of the results from a timeout.
    if (n == plat::kErrorNoMoreItems || n == plat::kErrorTimeout) return size_t{0};
    return base::fail(evtError(n));
  }
  return size_t(got);
}

void evtClose(evtHandle h) {
  // A zero handle is skipped, so a handle that was never opened can be passed.
  if (h != 0) (void)plat::EvtClose(h);
}

base::Result<std::string> evtRender(evtHandle h, uint32_t flags) {
  // Sizes are exchanged in bytes while the buffer counts UTF-16 units: 4096 units are offered as
  // 8192 bytes.
  std::u16string buf(4096, u'\0');
  uint32_t used = 0, props = 0;
  if (!plat::EvtRender(0, h, flags, uint32_t(buf.size() * 2), buf.data(), &used, &props)) {
    uint32_t n = plat::GetLastError();
    if (n != plat::kErrorInsufficientBuffer) return base::fail(evtError(n));
    // After the refusal, used holds the bytes needed. The extra unit covers an odd count: 20,000
    // bytes give 10,001 units, offered as 20,002 bytes.
    buf.assign(used / 2 + 1, u'\0');
    if (!plat::EvtRender(0, h, flags, uint32_t(buf.size() * 2), buf.data(), &used, &props))
      return base::fail(lastEvtError());
  }
  // The reported size can include the terminator, so trailing zero units are dropped; otherwise
  // they would end up in the XML text. The min keeps the view inside the buffer.
  size_t units = std::min<size_t>(used / 2, buf.size());
  while (units > 0 && buf[units - 1] == u'\0') --units;
  return base::fromUTF16(std::u16string_view(buf.data(), units));
}

base::Result<evtHandle> evtCreateBookmark(std::string_view xml) {
  std::u16string w = wide(xml);
  // Empty XML is passed as null, which asks for a new bookmark that is not yet set to any event.
  evtHandle h = plat::EvtCreateBookmark(xml.empty() ? nullptr : w.c_str());
  if (!h) return base::fail(lastEvtError());
  return h;
}

base::Result<std::pair<uint64_t, uint64_t>> evtLogInfo(std::string_view channel) {
  std::u16string ch = wide(channel);
  evtOwned log(plat::EvtOpenLog(0, ch.c_str(), plat::kEvtOpenChannelPath));
  if (!log.get()) return base::fail(lastEvtError());
  plat::EVT_VARIANT v{};
  uint32_t used = 0;
  if (!plat::EvtGetLogInfo(log.get(), plat::kEvtLogOldestRecordNumber, sizeof v, &v, &used))
    return base::fail(lastEvtError());
  // Copied out before the second query, which writes its answer into the same variant.
  uint64_t oldest = v.UInt64Val;
  if (!plat::EvtGetLogInfo(log.get(), plat::kEvtLogNumberOfLogRecords, sizeof v, &v, &used))
    return base::fail(lastEvtError());
  return std::pair{oldest, v.UInt64Val};
}

base::Result<bool> channelEnabled(std::string_view channel) {
  std::u16string ch = wide(channel);
  evtOwned cfg(plat::EvtOpenChannelConfig(0, ch.c_str(), 0));
  if (!cfg.get()) return base::fail(lastEvtError());
  plat::EVT_VARIANT v{};
  uint32_t used = 0;
  if (!plat::EvtGetChannelConfigProperty(cfg.get(), plat::kEvtChannelConfigEnabled, 0, sizeof v, &v, &used))
    return base::fail(lastEvtError());
  // The variant's value is a union, so BooleanVal means something only when the type says boolean.
  // The error raised here is the wrapper's own text, not a Windows error.
  if (v.Type != plat::kEvtVarTypeBoolean)
    return base::fail(fmt::format("channel {}: enabled flag has variant type {}", channel, v.Type));
  return v.BooleanVal != 0;
}

bool channelExists(std::string_view channel) {
  auto info = evtLogInfo(channel);
  // Only the not-found number means missing. Any other failure, such as denied access, still
  // answers true.
  return info || evtErrno(info.error()) != plat::kErrorEvtChannelNotFound;
}

}  // namespace halvarine::agent
