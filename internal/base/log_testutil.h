// The rotating log's test fixture: a fresh folder and the log's path in it.
#pragma once

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/testutil.h"

namespace halvarine::base {

class RotatingFileTest : public ::testing::Test {
 protected:
  halvarine::testutil::tempDir tmp_{"halvarine-log"};
  void SetUp() override {
    dir_ = tmp_.str();
    path_ = dir_ + "/agent.log";
  }
  static std::string read(const std::string& p) { return halvarine::testutil::readFile(p); }
  static void put(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  std::string dir_, path_;
};

}  // namespace halvarine::base
