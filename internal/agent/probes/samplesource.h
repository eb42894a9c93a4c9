// Status pages of the host's web and application servers (nginx, Apache, HAProxy, PHP-FPM):
// the readers and their page parsers, and the fetch of one page over HTTP or HTTPS, HAProxy's
// stats socket ("show stat") or FastCGI straight from a PHP-FPM pool. The fetch only talks to
// this server and returns the page or a short reason; the metrics document's web samples read
// every source through it, and a "unix" or "fcgi" local_probe item's run reports through it
// whether its page can be read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/files/filehost.h"
#include "internal/agent/plan/plan.h"
#include "internal/agent/probes/localnet.h"
#include "internal/base/ctx.h"

namespace halvarine::agent {

using sampleFigures = std::map<std::string, double>;

// One reader of status pages: the metric family its labels begin with, and its page parser
// (none for a reader that reads no page); an empty answer means the text is not such a page.
struct sampleReader {
  std::string family;
  std::function<sampleFigures(std::string_view)> parse;
};
const std::map<std::string, sampleReader, std::less<>>& sampleReaders();

// The page parsers.
sampleFigures parseNginxStatus(std::string_view page);
sampleFigures parseApacheStatus(std::string_view page);
sampleFigures parseHAProxyStats(std::string_view page);
sampleFigures parsePHPFPMStatus(std::string_view page);

// A figure of a page: 1 to 24 bytes of digits with at most one ".", from 0 to 1e18.
std::optional<double> sampleNumber(std::string_view text);
// The label of a source's figures: the family, and "." and the first six bytes of the
// sanitised instance key when there is one.
std::string sampleLabel(std::string_view family, std::string_view instanceKey);

// The status-page client's settings: every step within 1 s, header blocks of at most 16 KiB,
// no keep-alive, no compression, redirects returned as they are, no certificate check and no
// server name. One per process, made once on first use (safe for concurrent use: it keeps no
// state between fetches).
struct samplePageClient {
  base::duration connect = std::chrono::seconds(1);
  base::duration step = std::chrono::seconds(1);
  uint32_t headerMax = 16 * 1024;
};
const samplePageClient& pageClient();

// The fetch's answer: a page, or a reason ("address", "permission", "not_found", "refused",
// "timeout", "answer"); an empty page with no reason is a 200 answer with an empty body.
struct sampleFetch {
  std::string page;
  std::string reason;
};

using fetchFn = std::function<sampleFetch(const base::context&, const samplePageClient&, const planSource&)>;
// The process-wide fetch, replaceable as a whole (tests); its default is defaultFetchSample.
fetchFn& fetchSample();
sampleFetch defaultFetchSample(const base::context& ctx, const samplePageClient& client, const planSource& s);

sampleFetch sampleHTTP(const base::context& ctx, const samplePageClient& client, const std::string& url,
                       const std::string& host);
// The pool status over FastCGI; "answer" for a script part that would make PHP-FPM run a script.
sampleFetch fcgiGet(const base::context& ctx, localConn& conn, const std::string& path, ioClock::time_point deadline);
void fcgiRecord(std::string& buf, uint8_t type, std::string_view content);
// What a FastCGI answer yields: the output after the header end, or "answer".
sampleFetch fcgiAnswer(std::string_view output);
std::string sampleWhy(const base::context& ctx, const base::Error& err);

// One run of a "unix" or "fcgi" local_probe item: one observation.
void runSampleSource(fileHost& host, const base::context& ctx, const planItem& item);

}  // namespace halvarine::agent
