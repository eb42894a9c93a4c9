// obstool -spool DIR -books DIR [-node KEY] [-tenant ID] [-buffer MB]
//
// Reads one JSON object a line from standard input and emits each as one observation through the
// agent's observation builder (masking, sealing, the sent book's full-or-unchanged decision, the size
// bound) into the spool folder DIR, as a sensor of the agent would:
//   {"kind": "probe", "item": "p1", "status": "ok", "reason": "", "data": {...},
//    "errors": ["text masked as host text"], "cells": {"column": "value masked by its column"},
// Every text of data and cells is masked as a table cell under its member's name.
//    "subject": {"path": "..."}}
// The books (sent.json and the others) are kept in the second folder, so the tool never touches the
// books of an agent that delivers the same spool. At the end pending confirmations are spooled and
// the books written; it prints "emitted N" and, per line, the source key and whether it went full.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/json.hpp>

#include "internal/agent/spool/builder.h"
#include "internal/base/json.h"

namespace bj = boost::json;
using namespace halvarine;
using namespace halvarine::agent;

namespace {

struct toolHost : obsHost {
  Buffer* buf = nullptr;
  std::string node, tenant;
  std::string nodeKey() override { return node; }
  std::string tenantId() override { return tenant; }
  Buffer* spool() override { return buf; }
  std::shared_ptr<const mask::Engine> engine() override { return nullptr; }
  void rerunItems(const std::vector<std::string>&) override {}
};

// Every text in the data is host text: masked as a cell under its member's name, as sensors do.
void maskTexts(obsBuilder& ob, bj::value& v, std::string_view name) {
  if (v.is_string()) {
    v = maskCell(ob, name, std::string_view(v.get_string()));
  } else if (v.is_array()) {
    for (auto& e : v.get_array()) maskTexts(ob, e, name);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) maskTexts(ob, kv.value(), kv.key());
  }
}

std::string text(const bj::object& o, std::string_view k) {
  const bj::value* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string spoolDir, books;
  toolHost host;
  int64_t bufferMB = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i], v = argv[i + 1];
    if (f == "-spool")
      spoolDir = v;
    else if (f == "-books")
      books = v;
    else if (f == "-node")
      host.node = v;
    else if (f == "-tenant")
      host.tenant = v;
    else if (f == "-buffer")
      bufferMB = std::stoll(v);
    else {
      std::fprintf(stderr, "obstool: unknown flag %s\n", f.c_str());
      return 2;
    }
  }
  if (spoolDir.empty() || books.empty()) {
    std::fprintf(stderr, "usage: obstool -spool DIR -books DIR [-node KEY] [-tenant ID] [-buffer MB]\n");
    return 2;
  }
  std::error_code ec;
  std::filesystem::create_directories(books, ec);
  auto b = NewBuffer(spoolDir, bufferMB);
  if (!b) {
    std::fprintf(stderr, "obstool: %s\n", b.error().text().c_str());
    return 1;
  }
  host.buf = b->get();
  base::logger log;
  obsHub hub(log, base::clockSource::real(), books, host);
  int64_t n = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto v = base::json::parse(line);
    if (!v || !v->is_object()) {
      std::fprintf(stderr, "obstool: line %lld is not a JSON object\n", static_cast<long long>(n + 1));
      return 2;
    }
    const bj::object& in = v->get_object();
    auto ob = hub.beginObs(text(in, "kind"));
    obsItem it;
    it.id = text(in, "item");
    it.kind = text(in, "kind");
    if (!it.id.empty()) ob.forItem(it);
    if (auto s = text(in, "status"); !s.empty()) ob.doc.status = s;
    ob.doc.reasonCode = text(in, "reason");
    if (const bj::value* s = in.if_contains("subject"); s && s->is_object())
      ob.doc.subject = subjectFromMap(&s->get_object());
    if (const bj::value* e = in.if_contains("errors"); e && e->is_array())
      for (const auto& t : e->get_array())
        if (t.is_string()) ob.errorf(std::string_view(t.get_string()));
    bj::value data = bj::object();
    if (const bj::value* d = in.if_contains("data"); d && d->is_object()) data = *d;
    if (const bj::value* c = in.if_contains("cells"); c && c->is_object()) data.get_object()["cells"] = *c;
    maskTexts(ob, data, "");
    ob.doc.data = std::move(data);
    ob.emit();
    if (ob.spoolErr) {
      std::fprintf(stderr, "obstool: %s\n", ob.spoolErr->text().c_str());
      return 1;
    }
    n++;
  }
  hub.sent.flushConfirms();
  hub.sent.write();
  hub.changes.flush();
  std::printf("emitted %lld\n", static_cast<long long>(n));
  return 0;
}
