/*
 * Converts bytes of a numbered code page to UTF-16 through iconv, and holds the console and OEM
 * page numbers as process-wide atomics. multiByteToWideChar runs the whole conversion on both the
 * measuring and the filling call, so the two agree as long as page and data stay the same. The
 * iconv name comes from iconvName, which also resolves the ANSI and OEM placeholders.
 */
#include "internal/platform/codepage.h"

#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <vector>

namespace halvarine::platform {

namespace {

std::atomic<uint32_t> consoleCP{0};
std::atomic<uint32_t> oemPage{437};

struct namedCodePage {
  uint32_t cp;
  const char* name;
};
// A page missing here falls back to "CP" and its number, as 437 does with "CP437".
constexpr namedCodePage kNamedPages[] = {
    {20127, "ASCII"},       {28591, "ISO-8859-1"}, {28592, "ISO-8859-2"}, {28595, "ISO-8859-5"},
    {28605, "ISO-8859-15"}, {20866, "KOI8-R"},     {21866, "KOI8-U"},     {932, "CP932"},
    {936, "GBK"},           {949, "CP949"},        {950, "BIG5"},         {54936, "GB18030"},
    {51932, "EUC-JP"},      {1200, "UTF-16LE"},    {1201, "UTF-16BE"},    {kCpUTF8, "UTF-8"},
};

// An empty result can mean failure or empty input; ok tells them apart.
std::vector<char16_t> convert(uint32_t cp, std::string_view data, bool& ok) {
  ok = false;
  std::vector<char16_t> out;
  auto name = iconvName(cp);
  if (!name) return out;
  // Naming the byte order keeps iconv from writing a byte order mark, and the units are joined low
  // byte first below.
  iconv_t cd = iconv_open("UTF-16LE", name->c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return out;
  std::string in(data);
  char* ip = in.data();
  size_t il = in.size();
  char tmp[1024];
  while (il > 0) {
    char* op = tmp;
    size_t ol = sizeof tmp;
    size_t rc = iconv(cd, &ip, &il, &op, &ol);
    for (char* p = tmp; p + 1 < op; p += 2) {
      out.push_back(static_cast<char16_t>(static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[1]) << 8));
    }
    if (rc == static_cast<size_t>(-1)) {
      // The output chunk is full; iconv has already moved ip and il, so the loop goes on from
      // there.
      if (errno == E2BIG) continue;
      if (errno == EILSEQ || errno == EINVAL) {
        // An invalid or cut-off sequence: one replacement character per bad byte, as the
        // system's conversion without flags does.
        out.push_back(u'\uFFFD');
        // Skips a single byte, so the cut-off pair E2 82 gives two replacement characters: one for
        // E2, and one for 82, which cannot start a sequence.
        ++ip;
        --il;
        // Puts the converter back in its initial state before the next byte.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      iconv_close(cd);
      return {};
    }
  }
  iconv_close(cd);
  ok = true;
  return out;
}

}  // namespace

uint32_t consoleOutputCP() { return consoleCP.load(); }
void setConsoleOutputCP(uint32_t cp) { consoleCP.store(cp); }
uint32_t oemCP() { return oemPage.load(); }
void setOEMCP(uint32_t cp) { oemPage.store(cp); }
uint32_t ansiCP() { return 1252; }

std::optional<std::string> iconvName(uint32_t cp) {
  if (cp == kCpACP) cp = ansiCP();
  if (cp == kCpOEMCP) cp = oemCP();
  std::string name;
  for (const namedCodePage& n : kNamedPages) {
    if (n.cp == cp) name = n.name;
  }
  if (name.empty()) name = fmt::format("CP{}", cp);
  // Opened only to learn whether iconv knows the name.
  iconv_t cd = iconv_open("UTF-16LE", name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  iconv_close(cd);
  return name;
}

int multiByteToWideChar(uint32_t cp, std::string_view data, char16_t* out, int outUnits) {
  if (data.empty() || outUnits < 0) return 0;
  bool ok = false;
  std::vector<char16_t> w = convert(cp, data, ok);
  if (!ok || w.empty()) return 0;
  if (outUnits == 0) return static_cast<int>(w.size());
  // A short buffer is left untouched; there is no partial result.
  if (static_cast<size_t>(outUnits) < w.size() || !out) return 0;
  std::memcpy(out, w.data(), w.size() * sizeof(char16_t));
  return static_cast<int>(w.size());
}

}  // namespace halvarine::platform
