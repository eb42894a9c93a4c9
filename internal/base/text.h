// Text forms the agent writes byte for byte as the centre and its other peers write and read
// them (Go's conventions): %q quoting, duration and RFC 3339 texts, UTF-8 checks, UTF-16
// conversion, Unicode case folding, shell-style pattern matching and Windows path cleaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace halvarine::base {

// %q: a double-quoted text with Go's escapes (\a \b \f \n \r \t \v \\ \", \xNN for invalid
// bytes, \uNNNN / \UNNNNNNNN for non-printable characters); printable Unicode is kept.
std::string goQuote(std::string_view s);

// Go's Duration.String: "1h0m5s", "5m1s", "-6m40s", "800ms", "1.5s", "0s".
std::string goDuration(duration d);
// Go's %v of a float64 (strconv 'g', shortest): "0.5", "100000", "1e+06", "1.5e-05", "NaN",
// "+Inf".
std::string goFloat(double v);

// Durations shown to administrators: whole seconds, h/m/s from the largest non-zero unit
// down, "0s" for zero, a leading minus for negative values ("1h0m5s", "5m1s", "-6m40s").
std::string adminDuration(duration d);

// RFC 3339 texts. utc: Z; otherwise the local zone as an offset ("+02:00", Z when UTC).
// fraction: 0 (whole seconds), 3 (milliseconds, cut), 9 (Go's RFC3339Nano: trailing zeros
// dropped).
std::string rfc3339(Time t, bool utc = true, int fraction = 0);
// RFC 3339 in UTC, whole seconds, of a count of Unix seconds that may lie outside the span of
// Time (a file's stamp after 2262): clamped to the years 0001 to 9999 that the form can write.
std::string rfc3339Unix(int64_t sec);
// Local time with exactly three digits of milliseconds, as every log line writes it.
std::string logTime(Time t);
// Parses RFC 3339 with or without a fraction and with Z or an offset.
Result<Time> parseRFC3339(std::string_view s);
// Go's zero time, "0001-01-01T00:00:00Z". Time counts nanoseconds in 64 bits (years 1678 to
// 2262), so the zero time is the sentinel Time::min(); the text functions map it to and from
// its Go text, and other times outside that span are refused by parseRFC3339.
Time zeroTime();
bool isZero(Time t);
int64_t unixSeconds(Time t);
Time fromUnix(int64_t sec, int64_t nsec = 0);

// UTF-8.
bool validUTF8(std::string_view s);
// Each run of invalid bytes becomes one U+FFFD (Go's strings.ToValidUTF8 with "\uFFFD").
std::string toValidUTF8(std::string_view s);
// Decodes one code point at s[i]; answers (rune, width); invalid gives (0xFFFD, 1), and i at or
// past the end gives (0xFFFD, 0).
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);
void appendRune(std::string& out, char32_t r);
// The text with each byte that is not valid UTF-8 replaced by U+FFFD, and for every byte of it
// (and its end) the offset in the original of the character it belongs to: RE2 lets no part of
// a pattern match an invalid byte, so text from outside is matched in this form and the offsets
// of a match are mapped back through orig.
struct charText {
  std::string text;
  std::vector<size_t> orig;
};
charText asCharText(std::string_view s);

// UTF-16 (code units in host order). Unpaired surrogates become U+FFFD on decoding; invalid
// UTF-8 becomes U+FFFD on encoding.
std::u16string toUTF16(std::string_view s);
std::string fromUTF16(std::u16string_view s);

// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols, U+0020) and IsSpace.
bool isPrintRune(char32_t r);
bool isSpaceRune(char32_t r);

// Unicode simple case mapping and folding (Go's unicode.ToLower/ToUpper, strings.EqualFold).
char32_t toLowerRune(char32_t r);
char32_t toUpperRune(char32_t r);
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// ASCII-only variants for protocol words.
std::string asciiLower(std::string_view s);
bool asciiEqualFold(std::string_view a, std::string_view b);

// Small helpers of text and its encodings.
std::string_view trimSpace(std::string_view s);  // Unicode white space, as Go's TrimSpace
bool hasPrefixFold(std::string_view s, std::string_view prefix);
std::string hexLower(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);
// base64: standard with padding, URL-safe without padding; decoders are strict.
std::string base64Std(std::string_view bytes);
std::string base64RawURL(std::string_view bytes);
std::optional<std::string> decodeBase64Std(std::string_view s);
std::optional<std::string> decodeBase64RawURL(std::string_view s);

// Go's path.Match: '*' (no '/'), '?', '[...]' classes with ranges and '^', '\\' escapes.
// A malformed pattern answers errBadPattern.
const Error& errBadPattern();  // "syntax error in pattern"
Result<bool> pathMatch(std::string_view pattern, std::string_view name);
// Go's filepath.Match on Windows: the same, separated at '\\' and without escapes.
Result<bool> windowsPathMatch(std::string_view pattern, std::string_view name);

// Go's filepath.Clean as it works on Windows: purely lexical; '/' and '\\' both separate, the
// result uses '\\'; drive letters, UNC shares and device prefixes are kept as the volume;
// "." and ".." are resolved, ".." above a root is dropped; "" becomes ".".
std::string cleanWindowsPath(std::string_view path);

}  // namespace halvarine::base
