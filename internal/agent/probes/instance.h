// The gate in front of a running service instance's own program: its file is opened only when
// that very file is the image of a process running now, and held open with read sharing only
// while the agent uses it, so the file checked is the file read or run. A run also needs a
// trusted signature and happens under a reduced token, in the system folder, with a fixed
// environment; a version scan only reads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "internal/agent/core/children.h"
#include "internal/agent/core/fileutil.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace halvarine::agent {

// A refusal: its reason code ("invalid_value", "not_found", "source_unreadable",
// "precondition_missing") and its message, the text of the error.
struct instanceRefusal {
  std::string reason;
  std::string msg;
};

// The most of a file a version scan reads, and the longest printable run it tests.
inline constexpr int64_t kVersionScanBytes = 268'435'456;
inline constexpr size_t kVersionRunBytes = 4096;
inline constexpr size_t kVersionRunShortest = 4;

// An opened instance program, the caller's until Close.
class instanceBinary {
 public:
  instanceBinary() = default;
  instanceBinary(instanceBinary&& o) noexcept
      : f(std::exchange(o.f, -1)), canon(std::move(o.canon)), tok(std::exchange(o.tok, std::nullopt)) {}
  instanceBinary& operator=(instanceBinary&&) = delete;
  ~instanceBinary() { (void)Close(); }

  int f = -1;         // the open file, read sharing only
  std::string canon;  // the final path of the open file
  std::optional<platform::restrictedToken> tok;

  // A child command that runs this very file (from its open descriptor) with the arguments,
  // under a reduced token; the error of making that token otherwise, which is then the error of
  // starting it. The binary must stay open until the command has started.
  base::Result<std::unique_ptr<processCommand>> command(const base::context& ctx, std::vector<std::string> args);
  // Releases the token and closes the file: the file's close error, or an invalid-argument
  // error when there is no file.
  base::Status Close();
};

using instanceOpen = std::expected<instanceBinary, instanceRefusal>;

instanceOpen openRunningBinary(std::string_view path);
// Whether a running process has the path as its image, ignoring case.
bool imageOfRunningProcess(std::string_view path);
base::Status verifyAuthenticode(std::string_view path, int fd);
// For runs: the image of a running process with a trusted signature.
instanceOpen openInstanceBinary(std::string_view path);

struct instanceVersion {
  std::string version;
  std::string pathRead;
  std::string package;  // always empty here
  std::string packageVersion;
};
// The first printable run of the binary, or of the named version file beside it, that matches
// the pattern. Nothing is run and no signature is checked; the context is not consulted.
std::expected<instanceVersion, instanceRefusal> readInstanceVersion(const base::context& ctx, std::string_view path,
                                                                    std::string_view versionFile, const RE2& pattern);
// The bare file name beside the binary, opened as a regular file of the binary's own folder.
std::expected<canonicalFile, instanceRefusal> openVersionFile(std::string_view binaryPath, std::string_view name);

// Reads fd from its first byte over at most limit bytes: the first printable run (TAB and
// 0x20-0x7E) of 4 to 4,096 bytes that the pattern matches; none without a match.
base::Result<std::optional<std::string>> scanVersionString(int fd, const RE2& pattern,
                                                           int64_t limit = kVersionScanBytes);

}  // namespace halvarine::agent
