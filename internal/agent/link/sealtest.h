// Test helper: seals deliveries with the Python test centre's own envelope code, so the agent's
// opening is checked against an independent implementation.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <boost/json.hpp>

#include "internal/agent/link/envelope.h"
#include "internal/base/text.h"

namespace halvarine::agent::testutil {

inline std::string centreSeal(std::string_view pub, std::string_view label, std::string_view ad,
                              std::string_view plaintext, int v = 1) {
  std::string src = HALVARINE_SOURCE_DIR;
  std::string cmd = "/usr/bin/python3 " + src + "/internal/agent/link/testdata/seal.py " + base::base64Std(pub) + " " +
                    std::string(label) + " '" + base::hexLower(ad) + "' '" + base::hexLower(plaintext) + "' " +
                    std::to_string(v) + " " + src;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The same sealing in this process, for the many cases after the centre's has been checked once.
inline std::string localSeal(std::string_view pub, std::string_view label, std::string_view ad,
                             std::string_view plaintext, int v = 1) {
  auto e = sealEnvelope(pub, label, ad, plaintext);
  if (!e) return {};
  boost::json::object o;
  o.emplace("v", v);
  o.emplace("epk", e->epk);
  o.emplace("nonce", e->nonce);
  o.emplace("ct", e->ct);
  return boost::json::serialize(o);
}

inline boost::json::object sealedMessage(std::string_view envJSON, int64_t version) {
  boost::json::object m;
  m.emplace("t", "reuse_key");
  m.emplace("version", version);
  m.emplace("envelope", boost::json::parse(envJSON));
  return m;
}

}  // namespace halvarine::agent::testutil
