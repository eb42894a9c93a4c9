#include "internal/mask/scan.h"

#include "internal/mask/inline.h"

namespace halvarine::mask {

namespace {
// Every entry point gives the assignment finders this confidence.
constexpr std::string_view inlineConf = "low";
}  // namespace

void freeTextSpans(const Engine& e, freeText kind, std::string_view text, std::vector<span>& out) {
  switch (kind) {
    case freeText::blob:
      e.inlineSpans(text, true, inlineConf, out);
      e.embeddedCmdSpans(text, out);
      structureSpans(text, false, out, &e);
      break;
    case freeText::logLine:
      e.inlineSpans(text, false, inlineConf, out);
      e.embeddedCmdSpans(text, out);
      structureSpans(text, true, out, &e);
      break;
    case freeText::commandLine:
      e.cmdArgSpansDepth(text, true, 3, out);
      e.inlineMidAt(text, 0, text.size(), inlineConf, 2, out);
      e.phraseSpans(text, inlineConf, out);
      structureSpans(text, true, out, &e);
      break;
  }
  e.valueSpans(text, out);
}

std::string maskFreeText(Obs& obs, freeText kind, std::string_view text) {
  std::vector<span> spans;
  freeTextSpans(obs.engine(), kind, text, spans);
  return obs.apply(text, std::move(spans), std::nullopt, std::nullopt, {}, {}, false, {});
}

std::string Blob(Obs& obs, std::string_view text) { return maskFreeText(obs, freeText::blob, text); }

std::string LogLine(Obs& obs, std::string_view line) { return maskFreeText(obs, freeText::logLine, line); }

std::string CommandLine(Obs& obs, std::string_view line) { return maskFreeText(obs, freeText::commandLine, line); }

}  // namespace halvarine::mask
