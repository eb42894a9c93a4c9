// The connection test of the diagnostic report: the road to the centre walked step by step
// (name, port, certificate and pin, the enrolment page, the clock), one numbered line a step,
// ending at the first step that fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/ctx.h"
#include "internal/base/error.h"

namespace halvarine::agent {

// Appends one line (without its line feed) to the report.
using lineWriter = std::function<void(std::string_view line)>;
// The administrator's sentence for a connection error (the connection book's explainConnErr).
using connErrExplainer = std::function<std::string(const base::Error&)>;

// origin: scheme, host and optional port of the centre; fingerprint: the setting as written,
// possibly empty. Uses the process-wide proxy and source address of httpx.
void connectionTest(const base::context& ctx, const lineWriter& write, std::string_view origin,
                    std::string_view fingerprint, const connErrExplainer& explain);

// The sentence about a clock difference in seconds (positive: this host is ahead).
std::string skewWords(int64_t seconds);

// An HTTP Date header in IMF-fixdate, RFC 850 or asctime form.
std::optional<base::Time> parseHTTPDate(std::string_view s);

}  // namespace halvarine::agent
