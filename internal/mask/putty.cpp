/*
 * Reads the clear-text lines of a PuTTY key file and decrypts nothing. One function finds the
 * algorithm in the header line, and the other takes that name and fills a keyInfo from the
 * encryption and public-key lines. Both scan the text from its start and share no state.
 */
#include "internal/mask/putty.h"

#include <charconv>
#include <vector>

#include "internal/base/text.h"
#include "internal/mask/sshkey.h"

namespace halvarine::mask {
namespace {

// text split at every line feed; a final line feed leaves an empty last line.
std::vector<std::string_view> splitLF(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(text);
      return out;
    }
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A decimal integer with an optional sign; 0 when the text is not one.
long parseCount(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus goes first.
  if (s.starts_with('+')) s.remove_prefix(1);
  long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The whole text must be the number: "3x" and an overflowing count both give 0.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

}  // namespace

std::optional<std::string> puttyHeaderAlgorithm(std::string_view text) {
  constexpr std::string_view kHeader = "PuTTY-User-Key-File-";
  for (std::string_view line : splitLF(text)) {
    if (!line.starts_with(kHeader)) continue;
    size_t i = kHeader.size();
    size_t digits = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Needs a version number and then a colon, as in "PuTTY-User-Key-File-3: ssh-rsa"; a line that
    // fails this does not end the search.
    if (i == digits || i >= line.size() || line[i] != ':') continue;
    ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t s = i;
    while (i < line.size() && !isAsciiSpace(line[i])) ++i;
    if (i > s) return std::string(line.substr(s, i - s));
  }
  return std::nullopt;
}

keyInfo puttyInfo(std::string_view text, std::string_view algorithm) {
  keyInfo k;
  k.format = "putty";
  k.type = std::string(algorithm);
  for (std::string_view line : splitLF(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("Encryption:")) k.encrypted = base::trimSpace(line.substr(11)) != "none";
  }
  // The lines below are views into flat, so it must outlive them.
  std::string flat;
  flat.reserve(text.size());
  for (char c : text)
    if (c != '\r') flat.push_back(c);
  std::vector<std::string_view> lines = splitLF(flat);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("Public-Lines:")) continue;
    long count = parseCount(base::trimSpace(lines[i].substr(13)));
    // The sign is tested before the cast, which would turn -1 into a huge count. With 10 lines and
    // i = 4, at most 5 can follow.
    if (count < 0 || static_cast<size_t>(count) > lines.size() - i - 1) break;
    std::string joined;
    for (size_t j = 0; j < static_cast<size_t>(count); ++j) joined.append(lines[i + 1 + j]);
    if (auto wire = base::decodeBase64Std(joined)) sshPublic(k, *wire);
    break;
  }
  return k;
}

}  // namespace halvarine::mask
