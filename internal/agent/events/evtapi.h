// Thin wrappers over the Windows Event Log API. Every failure is an error whose number
// (`evtErrno`) is the Windows error number, with Windows's text; the wrappers never retry, except
// the one larger render after error 122.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/waitable.h"

namespace halvarine::agent {

using evtHandle = platform::EVT_HANDLE;

// The Windows error number an Event Log wrapper failed with; 0 for any other error.
uint32_t evtErrno(const base::Error& e);
base::Error evtError(uint32_t number);

base::Result<evtHandle> evtSubscribe(const std::shared_ptr<platform::autoResetEvent>& signal, std::string_view channel,
                                     std::string_view query, evtHandle bookmark, uint32_t flags);
// The number of handles filled in; no more items (259) and a timeout (1460) give 0.
base::Result<size_t> evtNext(evtHandle resultSet, std::span<evtHandle> handles, uint32_t timeout);
void evtClose(evtHandle h);
// flags 1: the event as XML; 2: a bookmark.
base::Result<std::string> evtRender(evtHandle h, uint32_t flags);
base::Result<evtHandle> evtCreateBookmark(std::string_view xml);
// (oldest record number, number of records).
base::Result<std::pair<uint64_t, uint64_t>> evtLogInfo(std::string_view channel);
base::Result<bool> channelEnabled(std::string_view channel);
// False only when the channel is not found (15007).
bool channelExists(std::string_view channel);

// Closes the handle when it goes.
class evtOwned {
 public:
  evtOwned() = default;
  explicit evtOwned(evtHandle h) : h_(h) {}
  ~evtOwned() { evtClose(h_); }
  evtOwned(const evtOwned&) = delete;
  evtOwned& operator=(const evtOwned&) = delete;
  evtOwned(evtOwned&& o) noexcept : h_(std::exchange(o.h_, 0)) {}
  evtOwned& operator=(evtOwned&& o) noexcept {
    if (this != &o) {
      evtClose(h_);
      h_ = std::exchange(o.h_, 0);
    }
    return *this;
  }
  evtHandle get() const { return h_; }

 private:
  evtHandle h_ = 0;
};

}  // namespace halvarine::agent
