#include "internal/mask/scan_xml.h"

#include <algorithm>
#include <string>

#include "internal/mask/scan_common.h"

namespace halvarine::mask {
namespace {

struct xmlElem {
  std::string_view name;
  bool hasChild = false;
  long ts = -1;   // start of the first text run, -1 while there is none
  size_t te = 0;  // end of the last text run
};

struct xmlScan {
  std::string_view t;
  std::vector<xmlElem> open;
  std::vector<field> out;

  std::vector<std::string> names(size_t count) const {
    std::vector<std::string> p;
    p.reserve(count);
    for (size_t i = 0; i < count; ++i) p.emplace_back(open[i].name);
    return p;
  }

  // Records t[s, e), trimmed, as a text run of the innermost open element.
  void textRun(size_t s, size_t e) {
    while (s < e && isScanBlank(t[s])) ++s;
    while (e > s && isScanBlank(t[e - 1])) --e;
    if (s == e || open.empty()) return;
    xmlElem& top = open.back();
    if (top.ts < 0) top.ts = static_cast<long>(s);
    top.te = e;
  }

  // Closes the open elements from the innermost down to index k; each leaf with text becomes a
  // field.
  void closeTo(size_t k) {
    while (open.size() > k) {
      xmlElem el = open.back();
      open.pop_back();
      if (!el.hasChild && el.ts >= 0)
        out.push_back({std::string(el.name), names(open.size()), static_cast<size_t>(el.ts), el.te, {}, {}});
    }
  }

  // Past the end of the construct that ends with close, searched from from; the text's end when
  // it does not close.
  size_t skipPast(std::string_view close, size_t from) const {
    long at = indexFrom(t, close, from);
    return at < 0 ? t.size() : static_cast<size_t>(at) + close.size();
  }

  size_t runTo(size_t i, std::string_view stops) const {
    while (i < t.size() && !isScanBlank(t[i]) && stops.find(t[i]) == std::string_view::npos) ++i;
    return i;
  }

  void skipBlanks(size_t& i) const {
    while (i < t.size() && isScanBlank(t[i])) ++i;
  }

  // A closing tag at lt; false when no ">" follows, which ends the scan.
  bool closingTag(size_t lt, size_t& pos) {
    size_t ns = lt + 2;
    size_t ne = runTo(ns, ">");
    long gt = indexFrom(t, ">", ne);
    if (gt < 0) return false;
    std::string_view name = t.substr(ns, ne - ns);
    for (size_t i = open.size(); i-- > 0;) {
      if (open[i].name == name) {
        closeTo(i);
        break;
      }
    }
    pos = static_cast<size_t>(gt) + 1;
    return true;
  }

  // An opening tag at lt with its attributes; false when the element would lie deeper than the
  // scanner reads, which ends the scan.
  bool openingTag(size_t lt, size_t& pos) {
    size_t ns = lt + 1;
    size_t ne = runTo(ns, "/>");
    if (ne == ns) {
      pos = ns;
      return true;
    }
    if (open.size() >= kMaxScanDepth) return false;
    if (!open.empty()) open.back().hasChild = true;
    open.push_back({t.substr(ns, ne - ns)});
    bool selfClosing = false;
    size_t i = ne;
    for (;;) {
      skipBlanks(i);
      if (i >= t.size() || t[i] == '>') break;
      if (t[i] == '/') {
        selfClosing = true;
        ++i;
        continue;
      }
      size_t as = i;
      i = runTo(i, "/=>");
      std::string_view attr = t.substr(as, i - as);
      skipBlanks(i);
      if (i >= t.size() || t[i] != '=') continue;
      ++i;
      skipBlanks(i);
      size_t vs = i, ve = i;
      if (i < t.size() && (t[i] == '"' || t[i] == '\'')) {
        vs = i + 1;
        long q = indexFrom(t, t.substr(i, 1), vs);
        ve = q < 0 ? t.size() : static_cast<size_t>(q);
        i = q < 0 ? t.size() : ve + 1;
      } else {
        ve = i = runTo(i, ">");
        if (ve == vs) continue;
      }
      out.push_back({std::string(attr), names(open.size()), vs, ve, {}, {}});
    }
    pos = i < t.size() ? i + 1 : t.size();
    if (selfClosing) closeTo(open.size() - 1);
    return true;
  }

  // A document type declaration: up to the first ">" outside square brackets.
  size_t skipDeclaration(size_t from) const {
    long brackets = 0;
    for (size_t i = from; i < t.size(); ++i) {
      if (t[i] == '[') {
        ++brackets;
      } else if (t[i] == ']') {
        --brackets;
      } else if (t[i] == '>' && brackets <= 0) {
        return i + 1;
      }
    }
    return t.size();
  }

  void run() {
    size_t pos = 0;
    while (pos <= t.size()) {
      long lt = indexFrom(t, "<", pos);
      textRun(pos, lt < 0 ? t.size() : static_cast<size_t>(lt));
      if (lt < 0) break;
      auto at = static_cast<size_t>(lt);
      std::string_view rest = t.substr(at);
      if (rest.starts_with("<!--")) {
        pos = skipPast("-->", at + 4);
      } else if (rest.starts_with("<![CDATA[")) {
        size_t cs = at + 9;
        long ce = indexFrom(t, "]]>", cs);
        textRun(cs, ce < 0 ? t.size() : static_cast<size_t>(ce));
        pos = ce < 0 ? t.size() : static_cast<size_t>(ce) + 3;
      } else if (rest.starts_with("<?")) {
        pos = skipPast("?>", at + 2);
      } else if (rest.starts_with("<!")) {
        pos = skipDeclaration(at + 2);
      } else if (rest.starts_with("</")) {
        if (!closingTag(at, pos)) break;
      } else if (!openingTag(at, pos)) {
        break;
      }
      if (pos >= t.size()) break;
    }
    closeTo(0);
    sortByStart(out);
  }
};

}  // namespace

std::vector<field> parseXML(std::string_view text) {
  xmlScan sc{text};
  sc.run();
  return std::move(sc.out);
}

}  // namespace halvarine::mask
