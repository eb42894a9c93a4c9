#include "internal/agent/probes/parsers.h"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include "internal/agent/spool/builder.h"

namespace halvarine::agent {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
// White space as the parsers trim it (ASCII: the output is Format-List, systemctl, mysqld).
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls fn with every line of the text, split at LF (a last line without LF included).
template <typename Fn>
void eachLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      fn(text.substr(start));
      return;
    }
    fn(text.substr(start, nl - start));
    start = nl + 1;
  }
}

struct section {
  size_t indent;
  std::string name;
};

}  // namespace

std::optional<keyValueLine> cutKeyValue(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != ':') continue;
    if (i + 1 < line.size() && !isBlank(line[i + 1])) continue;
    std::string_view key = trim(line.substr(0, i));
    if (key.empty() || key.find_first_of("=\"'") != std::string_view::npos) return std::nullopt;
    return keyValueLine{std::string(key), std::string(trim(line.substr(i + 1)))};
  }
  return std::nullopt;
}

probeRows parseKeyValue(std::string_view text) {
  probeRows rows;
  probeRow cur;
  std::vector<section> open;
  std::optional<std::string> last;
  eachLine(text, [&](std::string_view line) {
    while (!line.empty() && (isBlank(line.back()) || line.back() == '\r')) line.remove_suffix(1);
    if (trim(line).empty()) {
      if (!cur.empty()) rows.push_back(std::move(cur));
      cur.clear();
      open.clear();
      last.reset();
      return;
    }
    size_t indent = 0;
    while (indent < line.size() && isBlank(line[indent])) ++indent;
    while (!open.empty() && open.back().indent >= indent) open.pop_back();
    std::string_view body = trim(line);
    auto kv = cutKeyValue(body);
    bool continuation = !kv;
    if (kv && indent >= 1 && open.empty() && last && !cur.at(*last).empty() && kv->key.find('.') == std::string::npos &&
        kv->key.find_first_of(" \t") != std::string::npos) {
      continuation = true;
    }
    if (continuation) {
      if (!last) return;
      std::string& v = cur[*last];
      v = std::string(trim(v + " " + std::string(body)));
      return;
    }
    std::string full = open.empty() ? kv->key : open.back().name + "." + kv->key;
    if (kv->value.empty()) {
      open.push_back({indent, std::move(full)});
      last.reset();
      return;
    }
    cur[full] = std::move(kv->value);
    last = std::move(full);
  });
  if (!cur.empty()) rows.push_back(std::move(cur));
  return rows;
}

probeRows parseKeyValueEq(std::string_view text) {
  probeRows rows;
  probeRow cur;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    if (line.empty()) {
      if (!cur.empty()) rows.push_back(std::move(cur));
      cur.clear();
      return;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = trim(line.substr(0, eq));
    if (name.empty()) return;
    cur[std::string(name)] = std::string(trim(line.substr(eq + 1)));
  });
  if (!cur.empty()) rows.push_back(std::move(cur));
  return rows;
}

probeRows parseMysqldVariables(std::string_view text) {
  enum { heading, dashes, table, done } state = heading;
  probeRow rec;
  eachLine(text, [&](std::string_view raw) {
    std::string_view line = trim(raw);
    switch (state) {
      case heading:
        if (line.starts_with("Variables (--variable-name=value)")) {
          state = dashes;
        }
        return;
      case dashes:
        if (line.starts_with("---")) state = table;
        return;
      case table: {
        if (line.empty()) {
          state = done;
          return;
        }
        size_t sp = line.find_first_of(" \t");
        if (sp == std::string_view::npos) {
          rec[std::string(line)] = "";
        } else {
          rec[std::string(line.substr(0, sp))] = std::string(trim(line.substr(sp)));
        }
        return;
      }
      case done:
        return;
    }
  });
  if (rec.empty()) return {};
  return {std::move(rec)};
}

std::optional<keyValueLine> cutProperty(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
      continue;
    }
    if (line[i] != ':' && line[i] != '=') continue;
    std::string_view key = trim(line.substr(0, i));
    if (key.empty()) return std::nullopt;
    return keyValueLine{std::string(key), std::string(trim(line.substr(i + 1)))};
  }
  return std::nullopt;
}

probeRows parseProperties(std::string_view text) {
  std::vector<std::string> lines;
  {
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lf += text[i];
    }
    eachLine(lf, [&](std::string_view l) { lines.emplace_back(l); });
  }
  auto lstrip = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\f')) s.remove_prefix(1);
    return s;
  };
  probeRow rec;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line(lstrip(lines[i]));
    if (line.empty() || line[0] == '#' || line[0] == '!') continue;
    while (!line.empty() && line.back() == '\\' && i + 1 < lines.size()) {
      line.pop_back();
      line += lstrip(lines[++i]);
    }
    auto kv = cutProperty(line);
    if (!kv) continue;
    rec[kv->key] = std::move(kv->value);
  }
  if (rec.empty()) return {};
  return {std::move(rec)};
}

boost::json::array maskProbeRows(obsBuilder& b, const probeRows& rows) {
  boost::json::array out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    b.o.SetRow(static_cast<int64_t>(i));
    boost::json::object rec;
    // std::map holds the names in ascending byte order already.
    for (const auto& [name, value] : rows[i]) rec[name] = maskCell(b, name, value);
    out.push_back(std::move(rec));
  }
  b.o.SetRow(std::nullopt);
  return out;
}

}  // namespace halvarine::agent
