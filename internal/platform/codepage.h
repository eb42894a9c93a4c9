// Code pages: the console output and OEM code pages (GetConsoleOutputCP, GetOEMCP) and
// MultiByteToWideChar over glibc iconv. Tests set the two code page values; 0 means no console.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvarine::platform {

constexpr uint32_t kCpACP = 0;
constexpr uint32_t kCpOEMCP = 1;
constexpr uint32_t kCpUTF8 = 65001;

// The console output code page; 0 for a process without a console (the service). Default 0.
uint32_t consoleOutputCP();
void setConsoleOutputCP(uint32_t cp);
// The system's OEM code page; default 437.
uint32_t oemCP();
void setOEMCP(uint32_t cp);
// The system's ANSI code page; default 1252.
uint32_t ansiCP();

// The iconv name of a code page ("CP437", "UTF-8", ...), nullopt for one iconv lacks.
std::optional<std::string> iconvName(uint32_t cp);

// MultiByteToWideChar(cp, 0, data, out, outUnits): with outUnits 0 it measures and writes
// nothing; otherwise it converts into out. Bytes the code page cannot map become U+FFFD (no
// error, as with no flags). Answers the count of UTF-16 units, 0 on failure (an unknown code
// page, empty data, or a buffer too small).
int multiByteToWideChar(uint32_t cp, std::string_view data, char16_t* out, int outUnits);

}  // namespace halvarine::platform
