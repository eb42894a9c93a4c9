// The finder sets for the three kinds of free text: a blob (error texts, configuration values,
// probe output), a log line or event text, and a process command line. Each collects the spans
// of its finders in a fixed order; masking applies them in one pass.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/mask/engine.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {

enum class freeText { blob, logLine, commandLine };

// The spans of the finders that suit the kind of text, appended to out.
void freeTextSpans(const Engine& e, freeText kind, std::string_view text, std::vector<span>& out);

// The text masked by those finders, without file, position or comments.
std::string maskFreeText(Obs& obs, freeText kind, std::string_view text);

// Free texts: error texts, configuration values, probe output, environment blocks.
std::string Blob(Obs& obs, std::string_view text);
// One log line or event text.
std::string LogLine(Obs& obs, std::string_view line);
// One process command line.
std::string CommandLine(Obs& obs, std::string_view line);

}  // namespace halvarine::mask
