// Test helper of the leak corpora: samples whose values are marked [[X:value]], X one letter of
// the corpus's own set (S a planted secret, K a value that must stay in clear, ...).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvarine::mask::leaktest {

struct marked {
  size_t s, e;  // where the value lies in the unmarked text
  char mark;
};

struct sample {
  std::string text;
  std::vector<marked> marks;
};

// The text with its markers removed, and where each marked value now lies.
inline sample unmark(std::string_view in, std::string_view letters) {
  sample out;
  size_t i = 0;
  while (i < in.size()) {
    size_t open = in.find("[[", i);
    if (open == std::string_view::npos || open + 4 > in.size() ||
        letters.find(in[open + 2]) == std::string_view::npos || in[open + 3] != ':') {
      size_t stop = open == std::string_view::npos ? in.size() : open + 1;
      out.text.append(in.substr(i, stop - i));
      i = stop;
      continue;
    }
    out.text.append(in.substr(i, open - i));
    size_t close = in.find("]]", open + 4);
    std::string_view value = in.substr(open + 4, close - open - 4);
    out.marks.push_back({out.text.size(), out.text.size() + value.size(), in[open + 2]});
    out.text.append(value);
    i = close + 2;
  }
  return out;
}

}  // namespace halvarine::mask::leaktest
