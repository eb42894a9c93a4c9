// A small RESP (version 2) client over one TCP connection to the host's own Redis server on
// 127.0.0.1, and the two readers on it: "redis_info" (INFO and eighteen CONFIG GET values in one
// exchange, without a login) and the engine "redis" of the database questions (one command of a
// read-only list, after a login with the secret store's account when one is held).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/probes/dbquery.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

class obsBuilder;
struct probeRun;

// One parsed reply. A nil bulk string, a nil array and an empty array leave all three empty; an
// error reply is data, not a failed read.
struct redisReply {
  std::string str;
  std::string err;
  std::vector<redisReply> arr;
};

// "output quota exceeded": the exchange's byte budget ran out.
const base::Error& errOutputQuota();

// What the reader stack reads from: up to n bytes into the buffer, at least one, or an error.
using redisSource = std::function<base::Result<size_t>(char* buf, size_t n)>;

// A reader that takes at most `left` bytes from its source.
struct quotaReader {
  redisSource r;
  int64_t left = 0;
  base::Result<size_t> Read(char* buf, size_t n);
};

// The buffered reader over the quota: every reply of one exchange is read through one of these.
class redisReader {
 public:
  redisReader(redisSource src, int64_t budget) : q_{std::move(src), budget} {}
  base::Result<std::string> line();
  // Exactly n bytes.
  base::Status full(std::string& out, size_t n);

 private:
  base::Status fill();
  quotaReader q_;
  char buf_[4096];
  size_t pos_ = 0, end_ = 0;
};

std::string redisCommand(const std::vector<std::string>& words);
base::Result<std::string> readRedisLine(redisReader& r);
base::Result<redisReply> readRedisReplyMax(redisReader& r, int depth, int maxDepth);
// The code of an error reply: its first word when that has 1 to 32 bytes, else "ERR".
std::string redisErrCode(std::string_view text);

using redisFields = std::map<std::string, std::string>;
redisFields parseRedisInfo(std::string_view text);

struct redisInfoRead {
  std::optional<redisFields> fields;
  bool truncated = false;
  bool timedOut = false;
  std::string reason;  // empty: the read counts as done (err may still say a later reply failed)
  std::optional<base::Error> err;
};
redisInfoRead readRedisInfo(const base::context& ctx, std::string_view port, base::duration limit, int64_t budget);

// The fields whose change moves the revision, as name NUL value LF lines in name order.
std::string redisStableText(const redisFields& fields);
// The row with each field masked by its name; a secret configuration value whole.
boost::json::object maskRedisRow(obsBuilder& b, const redisFields& fields);

// The words to send, or the refusal text.
std::expected<std::vector<std::string>, std::string> redisCommandCheck(std::string_view statement);
dbResult queryRedis(const base::context& ctx, const std::vector<std::string>& words, std::string_view port,
                    base::duration limit, int64_t budget, size_t rowLimit);
probeRows redisRows(std::string_view command, const redisReply& reply);
std::string redisFlat(const redisReply& reply);

// The "redis_info" probe: ends the run through its finishing step.
void runRedisInfo(probeRun& run);

}  // namespace halvarine::agent
