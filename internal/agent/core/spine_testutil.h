// Small helpers the spine's tests share: files another thread or process wrote, a bounded wait
// for a condition, and a fresh folder per test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/testutil.h"

namespace halvarine::agent::testutil {

using halvarine::testutil::readFile;

inline std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Waits (real time, at most 60 s) for a condition another thread makes true.
inline bool until(const std::function<bool()>& pred) {
  // Generous: the bound only ends a test that would otherwise hang, and a loaded machine is slow.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// An empty folder named after the running test.
inline std::filesystem::path freshDir(const std::string& prefix) {
  auto p = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace halvarine::agent::testutil
