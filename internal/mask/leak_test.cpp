// The leak corpus: configuration blobs, log lines and command lines with planted secrets of
// every class the finders know ([[S:...]]), secrets only a catalog's formats reveal ([[C:...]])
// and near misses that must stay in clear ([[K:...]]), with and without a catalog.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/mask/cells.h"
#include "internal/mask/leak_testutil.h"
#include "internal/mask/obs.h"
#include "internal/mask/scan.h"

namespace halvarine::mask {
namespace {

using leaktest::marked;
using leaktest::sample;

std::string readCorpus(const std::string& name) {
  std::ifstream f(std::string(HALVARINE_SOURCE_DIR) + "/internal/mask/testdata/leak/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> split(const std::string& text, std::string_view sep) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (true) {
    size_t next = text.find(sep, at);
    parts.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    if (next == std::string::npos) break;
    at = next + sep.size();
  }
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  return parts;
}

std::shared_ptr<const Engine> corpusEngine() {
  auto cat = std::make_shared<Catalog>();
  valueFormat card;
  card.id = "card";
  card.re2 = {"\\b[0-9][0-9 -]{10,22}[0-9]\\b", std::make_shared<re2::RE2>("\\b[0-9][0-9 -]{10,22}[0-9]\\b")};
  card.kind = "token";
  card.validate = "luhn";
  cat->valueFormats.push_back(card);
  return New(cat, nullptr);
}

void checkSample(const Engine& e, freeText kind, const std::string& raw, size_t& secrets, size_t& nearMisses) {
  sample smp = leaktest::unmark(raw, "SKC");
  // Without a catalog a catalog-only secret is neither a secret nor a near miss.
  if (!e.cat) std::erase_if(smp.marks, [](const marked& m) { return m.mark == 'C'; });
  std::vector<span> spans;
  freeTextSpans(e, kind, smp.text, spans);
  std::vector<span> merged = mergeSpans(spans);
  for (const marked& m : smp.marks) {
    std::string value = smp.text.substr(m.s, m.e - m.s);
    if (m.mark != 'K') {
      ++secrets;
      size_t covered = m.s;
      for (const span& sp : merged)
        if (sp.s <= covered && sp.e > covered) covered = sp.e;
      EXPECT_GE(covered, m.e) << "planted secret left in clear: " << value << "\n in: " << smp.text;
    } else {
      ++nearMisses;
      for (const span& sp : merged)
        EXPECT_FALSE(sp.s < m.e && sp.e > m.s) << "near miss masked: " << value << "\n in: " << smp.text;
    }
  }
  Obs o = e.Begin({});
  std::string masked = maskFreeText(o, kind, smp.text);
  for (const marked& m : smp.marks) {
    std::string value = smp.text.substr(m.s, m.e - m.s);
    if (m.mark != 'K' && value.size() >= 6) {
      EXPECT_EQ(masked.find(value), std::string::npos) << value << "\n" << masked;
    }
  }
  EXPECT_TRUE(o.Warnings().empty());
}

void checkCorpus(const Engine& e) {
  size_t secrets = 0, nearMisses = 0, samples = 0;
  for (const auto& blob : split(readCorpus("blobs.txt"), "\n====\n")) {
    checkSample(e, freeText::blob, blob, secrets, nearMisses);
    ++samples;
  }
  for (const auto& line : split(readCorpus("logs.txt"), "\n")) {
    checkSample(e, freeText::logLine, line, secrets, nearMisses);
    ++samples;
    // The same text as a table cell under a column that names nothing.
    sample smp = leaktest::unmark(line, "SKC");
    Obs o = e.Begin({});
    std::string masked = Cell(o, "message", smp.text);
    for (const marked& m : smp.marks) {
      std::string value = smp.text.substr(m.s, m.e - m.s);
      if (m.mark == 'S' && value.size() >= 6) {
        EXPECT_EQ(masked.find(value), std::string::npos) << value << "\n" << masked;
      }
    }
  }
  for (const auto& line : split(readCorpus("cmdlines.txt"), "\n")) {
    checkSample(e, freeText::commandLine, line, secrets, nearMisses);
    ++samples;
  }
  // The corpus must have been read, or the test proves nothing.
  EXPECT_GT(samples, 200u);
  EXPECT_GT(secrets, 200u);
  EXPECT_GT(nearMisses, 150u);
}

TEST(LeakCorpus, NoPlantedSecretSurvivesAndNoNearMissIsMasked) {
  for (const auto& e : {corpusEngine(), New(nullptr, nullptr)}) {
    SCOPED_TRACE(e->cat ? "catalog" : "no catalog");
    checkCorpus(*e);
  }
}

}  // namespace
}  // namespace halvarine::mask
