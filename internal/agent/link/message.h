// The one record every channel message travels in, both ways, with its JSON form; the
// message ids of observations; and the outbox that acknowledgements wait in for the channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace halvarine::agent {

struct profileRef {
  int64_t version = 0;
  std::string url;
};

// What the agent states at the start of each session and in every poll.
struct helloInfo {
  int64_t ProfileVersion = 0;
  std::string AgentVersion;
  std::string OsqueryVersion;
  std::string Platform = "windows";
  std::string Capabilities;     // raw JSON; left out when empty
  std::string EnvelopeBinding;  // raw JSON; left out when empty
  int64_t ReuseKeyVersion = 0;
  std::map<std::string, int64_t> Secrets;
};

// Raw members hold JSON text inserted as it is; the empty text leaves the member out.
struct message {
  std::string T;
  std::string ID;
  int64_t TS = 0;
  std::string Core;  // raw
  std::string Signature;
  std::optional<helloInfo> Hello;
  std::string LogType;
  std::vector<std::string> Lines;  // raw
  std::string Body;                // raw
  int64_t Version = 0;
  std::string URL;
  std::optional<int64_t> Stored;
  std::vector<std::string> NeedFull;
  std::string Error;
  std::string Code;
  std::string Message;
  bool NodeInvalid = false;
  int64_t ProfileVersion = 0;
  std::optional<profileRef> Profile;
  std::vector<message> Messages;
  std::string Task;  // raw
  std::string TaskID;
  std::string Envelope;  // raw
  std::string Name;
  bool Remove = false;
};

std::string encodeMessage(const message& m);
std::string encodeHello(const helloInfo& h);
// Unknown members are ignored; a known member of the wrong type fails the message.
base::Result<message> decodeMessage(std::string_view text);

// 16 random bytes as lower-case hex in groups of 4, 2, 2, 2 and 6 bytes joined by "-".
std::string newID();

inline constexpr size_t kOutboxSize = 256;
// The outbox holds at most this many bytes of message content, whatever their number.
inline constexpr size_t kOutboxBytes = 4 * 1024 * 1024;

// Acknowledgements wait here without blocking their producers; the sender or the poll drains it.
class ackOutbox {
 public:
  explicit ackOutbox(base::logger& log) : log_(&log), q_(kOutboxSize) {}
  // Drops the message with a warning when the outbox is full, by count or by bytes.
  void enqueue(message m);
  std::optional<message> tryPop() { return taken(q_.tryPop()); }
  std::optional<message> pop(const base::context& ctx, base::duration d) { return taken(q_.pop(ctx, d)); }
  size_t size() const { return q_.size(); }
  size_t bytes() const { return bytes_.load(); }
  // Notified after every message put in (the live session's sender waits on it); none: nobody.
  void setWake(std::shared_ptr<base::wakeSignal> s) { wake_.store(std::move(s)); }

 private:
  // What a message holds in its texts, the measure of the byte bound.
  static size_t contentBytes(const message& m);
  std::optional<message> taken(std::optional<message> m) {
    if (m) bytes_.fetch_sub(contentBytes(*m));
    return m;
  }
  base::logger* log_;
  base::Queue<message> q_;
  std::atomic<size_t> bytes_{0};
  std::atomic<std::shared_ptr<base::wakeSignal>> wake_;
};

}  // namespace halvarine::agent
