/*
 * Dials the centre, shakes hands over TLS, asks for one page and compares the answer's Date header
 * with the local clock, writing what it learns as it goes. Later steps live on what earlier ones
 * leave behind (target, connection, TLS stream, response header), so their order is fixed and a
 * failed step returns. A fingerprint mismatch or a status other than 200 is reported without
 * stopping. The date goes through parseHTTPDate, which tries three parsers built on one text
 * cursor, and the difference goes through skewWords.
 */
#include "internal/agent/core/conntest.h"

#include <openssl/x509.h>

#include <array>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/httpx/pinned.h"
#include "internal/httpx/proxy.h"
#include "internal/httpx/url.h"

namespace halvarine::agent {

namespace http = boost::beast::http;
using base::Error;

namespace {

// The pin as the agent keeps one trusted on first contact: unpadded URL-safe base64.
std::string unpaddedURL(std::string_view pin) {
  // A pin that does not decode comes back unchanged, so the report still shows something to
  // compare.
  auto raw = base::decodeBase64Std(pin);
  return raw ? base::base64RawURL(*raw) : std::string(pin);
}

// A subject may hold several common names; the loop feeds each index back in as the next start and
// keeps the last hit. Returns an empty string when there is none or it cannot be turned into
// UTF-8.
std::string commonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = -1, last = -1;
  while ((idx = X509_NAME_get_index_by_NID(name, NID_commonName, idx)) >= 0) last = idx;
  if (last < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, last));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  // ASN1_STRING_to_UTF8 allocated this buffer, so it is released here, after the copy into out.
  OPENSSL_free(utf8);
  return out;
}

// The day is in UTC, as certificate times are. struct tm counts years from 1900 and months from 0,
// hence the two additions.
std::string validUntil(X509* cert) {
  struct tm t {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &t) != 1) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
}

// ---- HTTP dates ---------------------------------------------------------------------------

struct cursor {
  std::string_view s;
  // Consumes the text only on a match; a failed call leaves s as it was, which lets oneOf, month
  // and the optional blank in asctime try further.
  bool lit(std::string_view l) {
    if (!s.starts_with(l)) return false;
    s.remove_prefix(l.size());
    return true;
  }
  // Stops at maxDigits even if more digits follow: num(2, 2) on "1994" takes "19", and the literal
  // expected next then fails on "94". Callers ask for four digits at most, so v cannot overflow.
  bool num(int minDigits, int maxDigits, int& out) {
    int n = 0, v = 0;
    while (n < maxDigits && n < static_cast<int>(s.size()) && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
    if (n < minDigits) return false;
    s.remove_prefix(static_cast<size_t>(n));
    out = v;
    return true;
  }
  // Only the word is matched; the weekday is not compared with the date that follows.
  bool oneOf(const std::array<std::string_view, 7>& names) {
    for (auto n : names) {
      if (lit(n)) return true;
    }
    return false;
  }
  bool month(int& m) {
    static constexpr std::array<std::string_view, 12> names = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
      if (lit(names[static_cast<size_t>(i)])) {
        m = i + 1;
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& mi, int& se) {
    return num(2, 2, h) && lit(":") && num(2, 2, mi) && lit(":") && num(2, 2, se);
  }
};

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Expects fields read by num, so none is negative. The calendar check turns away days such as 31
// February, and a leap second (60) is refused too.
std::optional<base::Time> civil(int y, int mo, int d, int h, int mi, int se) {
  using namespace std::chrono;
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return base::Time(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(se);
}

std::optional<base::Time> imfFixdate(std::string_view s) {
  cursor c{s};
  int d, mo, y, h, mi, se;
  // The closing empty() check refuses trailing text; without it "... GMT extra" would pass.
  if (!(c.oneOf(kShortDays) && c.lit(", ") && c.num(2, 2, d) && c.lit(" ") && c.month(mo) && c.lit(" ") &&
        c.num(4, 4, y) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" GMT") && c.s.empty())) {
    return std::nullopt;
  }
  return civil(y, mo, d, h, mi, se);
}

std::optional<base::Time> rfc850(std::string_view s) {
  cursor c{s};
  int d, mo, y, h, mi, se;
  if (!(c.oneOf(kLongDays) && c.lit(", ") && c.num(2, 2, d) && c.lit("-") && c.month(mo) && c.lit("-") &&
        c.num(2, 2, y) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" "))) {
    return std::nullopt;
  }
  // A zone abbreviation of three to five capitals; unknown ones read as UTC.
  if (c.s.size() < 3 || c.s.size() > 5) return std::nullopt;
  for (char ch : c.s) {
    if (ch < 'A' || ch > 'Z') return std::nullopt;
  }
  // Two-digit years pivot at 69: 94 becomes 1994, 69 becomes 1969, 68 becomes 2068.
  y += y >= 69 ? 1900 : 2000;
  return civil(y, mo, d, h, mi, se);
}

std::optional<base::Time> asctime(std::string_view s) {
  cursor c{s};
  int d, mo, y, h, mi, se;
  if (!(c.oneOf(kShortDays) && c.lit(" ") && c.month(mo) && c.lit(" "))) return std::nullopt;
  // The result is ignored on purpose: a one-digit day is padded with a second blank ("Nov  6"), a
  // two-digit day is not ("Nov 16").
  c.lit(" ");
  if (!(c.num(1, 2, d) && c.lit(" ") && c.clock(h, mi, se) && c.lit(" ") && c.num(4, 4, y) && c.s.empty())) {
    return std::nullopt;
  }
  return civil(y, mo, d, h, mi, se);
}

}  // namespace

// No text fits two forms, since what follows the day name differs ("Sun, ", "Sunday, ", "Sun "),
// so the order of the attempts does not change the result.
std::optional<base::Time> parseHTTPDate(std::string_view s) {
  if (auto t = imfFixdate(s)) return t;
  if (auto t = rfc850(s)) return t;
  return asctime(s);
}

// One second either way counts as equal, because an HTTP date carries whole seconds only. Up to
// and including 300 seconds is called fine; 301 is a problem.
std::string skewWords(int64_t seconds) {
  if (seconds >= -1 && seconds <= 1) return "none (the same as the KYV centre)";
  int64_t abs = seconds < 0 ? -seconds : seconds;
  std::string side = seconds < 0 ? "behind" : "ahead of";
  if (abs <= 300)
    return "this server's clock is " + base::adminDuration(std::chrono::seconds(abs)) + " " + side +
           " the KYV centre's (fine)";
  return "PROBLEM: this server's clock is " + base::adminDuration(std::chrono::seconds(abs)) + " " + side +
         " the KYV centre's. Check the date, time and time zone here (a wrong time zone shows as whole hours)";
}

void connectionTest(const base::context& ctx, const lineWriter& write, std::string_view origin,
                    std::string_view fingerprint, const connErrExplainer& explainFn) {
  auto explain = [&](const Error& e) { return explainFn ? explainFn(e) : e.text(); };

  auto u = httpx::parseURL(origin);
  if (!u || u->host.empty()) {
    write(fmt::format("PROBLEM:          {} is not an address", base::goQuote(origin)));
    return;
  }
  const std::string host = u->host;
  const std::string target = httpx::joinHostPort(host, u->port.empty() ? "443" : u->port);
  write("target:           " + target);

  httpx::proxyRef proxy = httpx::CurrentProxy();
  // An unusable proxy setting can leave via empty as well; the error then comes out of DialTCP at
  // the port step.
  auto via = proxy ? proxy->For(target) : std::nullopt;
  // With a proxy the name is not looked up here, so step 1 is left out of the report.
  if (via) {
    write("through proxy:    " + via->text());
  } else if (httpx::isIPLiteral(host)) {
    write("1 name:           not needed (an IP address)");
  } else {
    auto [lctx, lcancel] = base::context::withTimeout(ctx, std::chrono::seconds(6));
    // The addresses serve the report alone: DialTCP below is given the target by name, not this
    // list.
    auto addrs = httpx::lookupHost(lctx, host);
    lcancel();
    if (!addrs) {
      write("1 name:           FAILED - " + explain(addrs.error()));
      return;
    }
    write(fmt::format("1 name:           ok - {} is {}", host, fmt::join(*addrs, ", ")));
  }
  if (auto src = httpx::CurrentSourceIP()) write("leaving from:     " + src->to_string());

  // One limit of ten seconds spans the dial, the handshake, the request and the reading of the
  // header. The guard cancels it on each return below.
  auto [cctx, cancel] = base::context::withTimeout(ctx, std::chrono::seconds(10));
  struct cleanupGuard {
    base::cancelFn& c;
    ~cleanupGuard() { c(); }
  } cleanup{cancel};
  // Taken from the context rather than the system, so a test's clock governs both the connect time
  // and the skew.
  base::clockSource& clock = ctx.clock();
  base::Time started = clock.now();
  auto conn = httpx::DialTCP(cctx, target);
  if (!conn) {
    write("2 port:           FAILED - " + explain(conn.error()));
    return;
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started).count();
  write(fmt::format("2 port:           ok - connected in {} ms", took));

  conn->setDeadline(clock.now() + std::chrono::seconds(10));
  // Made on the first run and shared by later ones. The expected fingerprint is not passed to the
  // handshake but compared further down, so a mismatch still gets its subject, date and pin into
  // the report.
  static const auto probe = httpx::newTLSContext(std::nullopt);
  auto tls = httpx::clientHandshake(cctx, std::move(*conn), *probe, host);
  if (!tls) {
    // The handshake's own text, without the "tls: " that the pinned client puts first.
    Error cause = tls.error().cause() && tls.error().text().starts_with("tls: ") ? *tls.error().cause() : tls.error();
    write("3 certificate:    FAILED - " + explain(base::wrap("tls handshake", cause)));
    return;
  }
  X509* leaf = (*tls)->peerCertificate();
  if (!leaf) {
    write("3 certificate:    FAILED - the server showed no certificate");
    return;
  }
  write(fmt::format("3 certificate:    ok - subject {}, valid until {}", base::goQuote(commonName(leaf)),
                    validUntil(leaf)));
  const std::string shown = unpaddedURL(httpx::SPKIPin(leaf));
  write("  fingerprint:    " + shown);
  // Only surrounding blanks are forgiven. The rest is compared as text, so the same pin with
  // base64 padding or a "pin-sha256:" prefix counts as different.
  const std::string want(base::trimSpace(fingerprint));
  if (fingerprint.empty()) {
    write("  agent.conf gives no fingerprint: the agent trusts the certificate it sees first");
  } else if (want == shown) {
    write("  the same as in agent.conf");
  } else {
    write("  PROBLEM: agent.conf expects " + want + " - another service answers here, or the KYV certificate changed");
  }

  http::request<http::empty_body> req{http::verb::get, "/v1/agent/bootstrap", 11};
  req.set(http::field::host, target);
  auto& t = **tls;
  auto w = t.wait(cctx, [&](httpx::ioHandler h) { http::async_write(t.stream(), req, h); });
  if (!w) {
    write("4 KYV answer:     FAILED - " + w.error().text());
    return;
  }
  boost::beast::flat_buffer buf(4096);
  http::response_parser<http::empty_body> p;
  // Tells Beast to treat the message as complete after its header, whatever body length it
  // announces. Must be set before the read starts.
  p.skip(true);
  auto r = t.wait(cctx, [&](httpx::ioHandler h) { http::async_read_header(t.stream(), buf, p, h); });
  if (!r) {
    write("4 KYV answer:     FAILED - no HTTP answer (" + r.error().text() + "): this does not look like a KYV centre");
    return;
  }
  unsigned status = p.get().result_int();
  if (status == 200) {
    write("4 KYV answer:     ok - a KYV centre answers (HTTP 200)");
  } else {
    write(fmt::format(
        "4 KYV answer:     HTTP {} for the agent enrolment page - reachable, but this may not be a KYV centre, or it "
        "takes no agents",
        status));
  }

  // Reached whatever the status, since an error page can carry a Date as well. A missing header
  // and an unreadable one end in the same line.
  auto date = p.get().find(http::field::date);
  std::optional<base::Time> at;
  if (date != p.get().end()) at = parseHTTPDate(std::string_view(date->value().data(), date->value().size()));
  if (!at) {
    write("5 clock:          the answer carries no time");
    return;
  }
  // Positive when this host is ahead, the sign skewWords expects. The time the answer took to
  // arrive is counted in.
  auto passed = clock.now() - *at;
  // Rounded to whole seconds, halves away from zero.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(passed).count();
  // Integer division cuts towards zero, so the half second must carry the sign: 1.5 s gives
  // 2'000'000'000 and 2, -1.5 s gives -2.
  int64_t secs = (ns >= 0 ? ns + 500'000'000 : ns - 500'000'000) / 1'000'000'000;
  write("5 clock:          " + skewWords(secs));
}

}  // namespace halvarine::agent
