// The diagnostic report: what the settings file holds, what the running service says about
// itself, a connection test made now, this host's addresses, disk and queue, and the end of
// the agent's log; every token, enrolment link, credential and password-like value hidden.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/core/status.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// The report of the diagnose command: the record through the status pipe (5 s), command mode.
std::string Diagnose(const base::context& ctx, const std::string& dataDir, const std::string& version);

// Exactly one of record and statusErr is given. In command mode the process-wide proxy and
// source address are set from the settings file before the connection test. Scrubbed.
std::string diagnosticReport(const base::context& ctx, const std::string& dataDir, const std::string& version,
                             const std::optional<Status>& record, const std::optional<base::Error>& statusErr,
                             bool commandMode);

// The last lines of a text file, read from at most its last mostBytes.
base::Result<std::vector<std::string>> tailLines(const std::string& path, size_t mostLines, int64_t mostBytes);

struct dirCount {
  int64_t files = 0, bytes = 0;
};
dirCount dirSize(const std::string& dir);

struct diskSpace {
  uint64_t freeToCaller = 0, total = 0;
};
std::optional<diskSpace> diskFree(const std::string& path);

// Hidden texts, enrolment links, Bearer and Basic credentials, user and password in URLs, and
// values after secret-like names become "(hidden)".
std::string scrub(std::string_view text, const std::vector<std::string>& hidden);

// The zone part of the time line: "+1:00", "-3:30", "+0:00".
std::string zoneOffsetText(long offsetSeconds);

// The `diagnose` subcommand: 0 written, 1 not written, 2 wrong use.
int runDiagnose(const std::vector<std::string>& args, std::FILE* out = stdout, std::FILE* err = stderr);

// Writes the report with CR LF line ends, owner-only; without a chosen name the default name in
// the current folder, else in the temporary folder under an unpredictable name. Answers the path.
base::Result<std::string> writeReport(const std::string& text, const std::string& out, const std::string& defaultName,
                                      const std::string& tempDir);

}  // namespace halvarine::agent
