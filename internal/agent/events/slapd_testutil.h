// Debian's slapd as the domain's directory, started by testing/slapd/slapd.py in a folder of the
// test's own and reached over its ldapi socket; `use` writes its address where the platform's
// domain-controller locator reads it (the platform root in force). Ended when the object goes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "internal/base/testing/testutil.h"
#include "internal/base/text.h"
#include "internal/platform/ldap.h"

namespace halvarine::agent::testutil {

inline constexpr const char* kSlapdSuffix = "DC=corp,DC=example";

class slapdDirectory {
 public:
  explicit slapdDirectory(int users = 0, bool dnsHost = true) {
    std::string cmd = "/usr/bin/python3 " + script() + " start " + dir_.str() + " --users " + std::to_string(users) +
                      (dnsHost ? "" : " --no-dns-host");
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) throw std::runtime_error("slapd.py did not start");
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) uri_ += buf;
    int rc = ::pclose(p);
    uri_ = std::string(base::trimSpace(uri_));
    if (rc != 0 || uri_.empty()) throw std::runtime_error("slapd did not start: " + cmd);
  }
  ~slapdDirectory() { (void)std::system(("/usr/bin/python3 " + script() + " stop " + dir_.str()).c_str()); }
  slapdDirectory(const slapdDirectory&) = delete;
  slapdDirectory& operator=(const slapdDirectory&) = delete;

  const std::string& uri() const { return uri_; }
  // Makes it the directory of the host's domain for the platform root in force.
  void use() const { (void)platform::setDirectoryAddress(uri_); }

 private:
  static std::string script() { return std::string(HALVARINE_SOURCE_DIR) + "/testing/slapd/slapd.py"; }
  halvarine::testutil::tempDir dir_{"slapd"};
  std::string uri_;
};

}  // namespace halvarine::agent::testutil
