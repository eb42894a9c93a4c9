// What the probe tests share: a copy of a real program on the test's drive, running for the life
// of the test (so it is the image of a running process), and the trust list of the platform root.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include "internal/agent/plan/plan.h"
#include "internal/base/text.h"
#include "internal/platform/fs_testutil.h"
#include "internal/platform/paths.h"

namespace halvarine::agent::testutil {

// A probe item of the publisher "kyv" asking the catalog's probe with these parameters.
inline planItem probeItem(std::string id, std::string probe, boost::json::object params) {
  planItem it;
  it.id = std::move(id);
  it.publisher = "kyv";
  it.kind = "probe";
  it.source = planSource{};
  it.source->kind = "probe";
  it.source->probe_id = std::move(probe);
  it.source->params = std::move(params);
  return it;
}

// Copies the host program to rel below the drive and starts it with args until destroyed.
class runningCopy {
 public:
  runningCopy(const platform::testutil::mappedDir& drive, const std::string& program, const std::string& rel,
              std::vector<std::string> args)
      : path_(drive.host(rel)) {
    std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
    std::filesystem::copy_file(program, path_, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path_.c_str(), 0755);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(path_.c_str())};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path_.c_str(), argv.data());
      ::_exit(127);
    }
    // The image is the copy once exec has happened: wait for /proc to say so.
    for (int i = 0; i < 6000; ++i) {
      std::error_code ec;
      auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
      if (!ec && exe == path_) break;
      ::usleep(10'000);
    }
  }
  ~runningCopy() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  }
  runningCopy(const runningCopy&) = delete;
  runningCopy& operator=(const runningCopy&) = delete;
  const std::string& host() const { return path_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

// The SHA-256 of a host file, lower-case hex.
inline std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Makes the trust stand-in of the current platform root accept exactly these host files.
inline void trustFiles(const std::vector<std::string>& hostPaths) {
  std::ofstream f(platform::platformFile("trusted"));
  for (const auto& p : hostPaths) f << sha256File(p) << "\n";
}

}  // namespace halvarine::agent::testutil
