// The leak corpus: configuration blobs, log lines and command lines with planted secrets of
// every class the finders know ([[S:...]]) and near misses that must stay in clear ([[K:...]]).
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/mask/obs.h"
#include "internal/mask/scan.h"

namespace halvarine::mask {
namespace {

struct marked {
  size_t s, e;
  bool secret;
};

struct sample {
  std::string text;
  std::vector<marked> marks;
};

std::string readCorpus(const std::string& name) {
  std::ifstream f(std::string(HALVARINE_SOURCE_DIR) + "/internal/mask/testdata/leak/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The text with its markers removed, and where each marked value now lies.
sample unmark(std::string_view in) {
  sample out;
  size_t i = 0;
  while (i < in.size()) {
    size_t open = in.find("[[", i);
    if (open == std::string_view::npos || open + 4 > in.size() || (in[open + 2] != 'S' && in[open + 2] != 'K') ||
        in[open + 3] != ':') {
      size_t stop = open == std::string_view::npos ? in.size() : open + 1;
      out.text.append(in.substr(i, stop - i));
      i = stop;
      continue;
    }
    out.text.append(in.substr(i, open - i));
    size_t close = in.find("]]", open + 4);
    std::string_view value = in.substr(open + 4, close - open - 4);
    out.marks.push_back({out.text.size(), out.text.size() + value.size(), in[open + 2] == 'S'});
    out.text.append(value);
    i = close + 2;
  }
  return out;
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
  sample smp = unmark(raw);
  std::vector<span> spans;
  freeTextSpans(e, kind, smp.text, spans);
  std::vector<span> merged = mergeSpans(spans);
  for (const marked& m : smp.marks) {
    std::string value = smp.text.substr(m.s, m.e - m.s);
    if (m.secret) {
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
    if (m.secret && value.size() >= 6) {
      EXPECT_EQ(masked.find(value), std::string::npos) << value << "\n" << masked;
    }
  }
  EXPECT_TRUE(o.Warnings().empty());
}

TEST(LeakCorpus, NoPlantedSecretSurvivesAndNoNearMissIsMasked) {
  auto e = corpusEngine();
  size_t secrets = 0, nearMisses = 0, samples = 0;
  for (const auto& blob : split(readCorpus("blobs.txt"), "\n====\n")) {
    checkSample(*e, freeText::blob, blob, secrets, nearMisses);
    ++samples;
  }
  for (const auto& line : split(readCorpus("logs.txt"), "\n")) {
    checkSample(*e, freeText::logLine, line, secrets, nearMisses);
    ++samples;
  }
  for (const auto& line : split(readCorpus("cmdlines.txt"), "\n")) {
    checkSample(*e, freeText::commandLine, line, secrets, nearMisses);
    ++samples;
  }
  // The corpus must have been read, or the test proves nothing.
  EXPECT_GT(samples, 200u);
  EXPECT_GT(secrets, 200u);
  EXPECT_GT(nearMisses, 150u);
}

}  // namespace
}  // namespace halvarine::mask
