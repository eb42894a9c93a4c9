// The Windows Event Log API (EvtSubscribe, EvtNext, EvtRender, bookmarks, log and channel
// information) over channels kept as files under <platform root>/eventlog/channels: one folder a
// channel (channel.json: name, numbering, count of clears, enabled flag and its variant type, denial; records.jsonl:
// one record a line). Tests write and clear channels with appendEvent/clearChannel or
// testing/eventlog.py, and fail EvtNext with failEvtNext.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"
#include "internal/platform/waitable.h"

namespace halvarine::platform {

using EVT_HANDLE = uintptr_t;

// Windows error numbers the API answers.
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorInvalidData = 13;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoMoreItems = 259;
inline constexpr uint32_t kErrorNotFound = 1168;
inline constexpr uint32_t kErrorTimeout = 1460;
inline constexpr uint32_t kErrorInvalidOperation = 4317;
inline constexpr uint32_t kErrorEvtInvalidQuery = 15001;
inline constexpr uint32_t kErrorEvtChannelNotFound = 15007;

// EvtSubscribe flags.
inline constexpr uint32_t kEvtSubscribeToFutureEvents = 1;
inline constexpr uint32_t kEvtSubscribeStartAtOldestRecord = 2;
inline constexpr uint32_t kEvtSubscribeStartAfterBookmark = 3;
inline constexpr uint32_t kEvtSubscribeStrict = 0x10000;
// EvtRender flags.
inline constexpr uint32_t kEvtRenderEventXml = 1;
inline constexpr uint32_t kEvtRenderBookmark = 2;
// EvtOpenLog flag: the path names a channel.
inline constexpr uint32_t kEvtOpenChannelPath = 1;
// EvtGetLogInfo properties.
inline constexpr uint32_t kEvtLogNumberOfLogRecords = 5;
inline constexpr uint32_t kEvtLogOldestRecordNumber = 6;
// EvtGetChannelConfigProperty: EvtChannelConfigEnabled.
inline constexpr uint32_t kEvtChannelConfigEnabled = 0;
// EVT_VARIANT types.
inline constexpr uint32_t kEvtVarTypeUInt64 = 10;
inline constexpr uint32_t kEvtVarTypeBoolean = 13;

// EVT_VARIANT: 16 bytes.
struct EVT_VARIANT {
  union {
    uint64_t UInt64Val;
    uint32_t BooleanVal;
  };
  uint32_t Count;
  uint32_t Type;
};
static_assert(sizeof(EVT_VARIANT) == 16);

// The calling thread's last error, as GetLastError.
uint32_t GetLastError();

// Each answers 0 or false on failure and sets the thread's last error.
EVT_HANDLE EvtSubscribe(EVT_HANDLE session, std::shared_ptr<autoResetEvent> signalEvent, const char16_t* channelPath,
                        const char16_t* query, EVT_HANDLE bookmark, void* context, void* callback, uint32_t flags);
bool EvtNext(EVT_HANDLE resultSet, uint32_t eventsSize, EVT_HANDLE* events, uint32_t timeout, uint32_t flags,
             uint32_t* returned);
bool EvtClose(EVT_HANDLE object);
bool EvtRender(EVT_HANDLE context, EVT_HANDLE fragment, uint32_t flags, uint32_t bufferSize, void* buffer,
               uint32_t* bufferUsed, uint32_t* propertyCount);
EVT_HANDLE EvtCreateBookmark(const char16_t* bookmarkXml);
bool EvtUpdateBookmark(EVT_HANDLE bookmark, EVT_HANDLE event);
EVT_HANDLE EvtOpenLog(EVT_HANDLE session, const char16_t* path, uint32_t flags);
bool EvtGetLogInfo(EVT_HANDLE log, uint32_t propertyId, uint32_t bufferSize, EVT_VARIANT* buffer, uint32_t* bufferUsed);
EVT_HANDLE EvtOpenChannelConfig(EVT_HANDLE session, const char16_t* channelPath, uint32_t flags);
bool EvtGetChannelConfigProperty(EVT_HANDLE channelConfig, uint32_t propertyId, uint32_t flags, uint32_t bufferSize,
                                 EVT_VARIANT* buffer, uint32_t* bufferUsed);

// ---- the stand-in's own side: what writes channels (the agent's own events, tests) ----

// One event as a provider writes it.
struct eventRecord {
  std::string provider;
  uint32_t eventId = 0;
  uint8_t level = 4;
  uint16_t task = 0;
  uint8_t opcode = 0;
  std::string keywords = "0x80000000000000";
  std::optional<base::Time> time;  // none: the stand-in's clock
  std::string computer = "HOST";
  std::string userSid;
  uint32_t processId = 4;
  std::vector<std::pair<std::string, std::string>> data;  // EventData/Data by Name (empty: no Name)
  std::string binary;                                     // EventData/Binary, hexadecimal
  std::string userData;                                   // inner XML of UserData (no EventData then)
};

// The rendered XML of a record as the channel would hold it with that number.
std::string eventXml(const std::string& channel, uint64_t recordId, const eventRecord& r, base::Time at);

// Makes the channel when missing (enabled, numbering from 1).
base::Status createChannel(const std::string& channel);
// Appends one event; answers its record number. The channel is made when missing.
base::Result<uint64_t> appendEvent(const std::string& channel, const eventRecord& r);
// Removes every record; the numbering goes on, or starts again at 1.
base::Status clearChannel(const std::string& channel, bool keepNumbers);
// Settings of channel.json: the enabled flag, the variant type its property answers in, and
// whether opening the channel is denied.
base::Status setChannelEnabled(const std::string& channel, bool enabled, uint32_t variantType = kEvtVarTypeBoolean);
base::Status setChannelDenied(const std::string& channel, bool denied);
// The next EvtNext calls on subscriptions of the channel fail with these numbers, one a call.
void failEvtNext(const std::string& channel, std::vector<uint32_t> errors);
// The clock the stand-in stamps events written without a time with (the agent's; nullptr: the
// system clock).
void setEventLogClock(base::clockSource* clock);

// The XML of the records of a channel, oldest first (tests, the agent's own Application events).
std::vector<std::pair<uint64_t, std::string>> channelRecords(const std::string& channel);

}  // namespace halvarine::platform
