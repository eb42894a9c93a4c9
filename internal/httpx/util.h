// Small text helpers of this module. They stay private so that httpx needs nothing from the
// agent; the shared base versions replace them once every caller can reach those.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvarine::httpx::util {

bool isSpace(char c);
std::string_view trim(std::string_view s);
std::string lower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);
// Go's %q for the ASCII texts this module quotes (URLs, schemes); other bytes as \xNN.
std::string quote(std::string_view s);
std::string base64Std(std::string_view bytes);
std::string base64RawURL(std::string_view bytes);
// Strict standard base64 with padding; empty when the text is not that form.
bool decodeBase64Std(std::string_view s, std::string& out);
// A text over `limit` bytes is cut at a UTF-8 boundary and "…" appended.
std::string boundText(std::string_view s, size_t limit);
// Splits at any of the separator characters, dropping empty pieces.
std::vector<std::string_view> fields(std::string_view s, std::string_view seps);

}  // namespace halvarine::httpx::util
