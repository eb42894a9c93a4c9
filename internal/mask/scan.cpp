#include "internal/mask/scan.h"

#include "internal/mask/facts.h"
#include "internal/mask/inline.h"

namespace halvarine::mask {

namespace {
// Every entry point gives the assignment finders this confidence.
constexpr std::string_view kInlineConf = "low";
}  // namespace

void freeTextSpans(const Engine& e, freeText kind, std::string_view text, std::vector<span>& out) {
  textScope facts(text);
  // One scan for the whole text says which finders can find anything in it; most host text
  // names no secret word, program or shape, and the finders that need one are passed by.
  const uint32_t a = e.anchorsOf(text);
  const bool words = a & anchorWord;
  const bool commands = a & (anchorWord | anchorProgram);
  switch (kind) {
    case freeText::blob:
      if (words || commands) {
        // A blob of many lines is read by the line-oriented finders only where its lines allow.
        if (e.byLines(text)) {
          const auto wordLines = e.linesWith(text, anchorWord);
          if (words) e.inlineSpans(text, true, kInlineConf, out, &wordLines);
          if (commands) {
            const auto cmdLines = e.linesWith(text, anchorWord | anchorProgram);
            const auto programLines = e.linesWith(text, anchorProgram);
            e.embeddedCmdSpans(text, out, &cmdLines, &programLines);
          }
        } else {
          if (words) e.inlineSpans(text, true, kInlineConf, out);
          if (commands) e.embeddedCmdSpans(text, out);
        }
      }
      structureSpans(text, false, out, &e, a);
      break;
    case freeText::logLine:
      if (words) e.inlineSpans(text, false, kInlineConf, out);
      if (commands) e.embeddedCmdSpans(text, out);
      structureSpans(text, true, out, &e, a);
      break;
    case freeText::commandLine:
      if (commands) e.cmdArgSpansDepth(text, true, 3, out);
      if (words) e.inlineMidAt(text, 0, text.size(), kInlineConf, 2, out);
      if (words) e.phraseSpans(text, kInlineConf, out);
      structureSpans(text, true, out, &e, a);
      break;
  }
  e.valueSpans(text, out, a);
}

std::string maskFreeText(Obs& obs, freeText kind, std::string_view text) {
  textScope facts(text);
  std::vector<span> spans;
  freeTextSpans(obs.engine(), kind, text, spans);
  return obs.apply(text, std::move(spans), std::nullopt, std::nullopt, {}, {}, false, {});
}

std::string Blob(Obs& obs, std::string_view text) { return maskFreeText(obs, freeText::blob, text); }

std::string LogLine(Obs& obs, std::string_view line) { return maskFreeText(obs, freeText::logLine, line); }

std::string CommandLine(Obs& obs, std::string_view line) { return maskFreeText(obs, freeText::commandLine, line); }

}  // namespace halvarine::mask
