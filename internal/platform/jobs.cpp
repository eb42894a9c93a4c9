/*
 * Implements job limits as plain writes to the control files of a cgroup v2 directory. The factory
 * creates that directory below the group the process is in and returns an object bound to its
 * path; limits, membership and the memory reading all go through files there. A value the kernel
 * refuses comes back as a failed write.
 */
#include "internal/platform/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace halvarine::platform {
namespace {

using base::Error;

base::Status writeFile(const std::string& path, const std::string& text) {
  std::ofstream f(path);
  if (!f) return base::fail(Error::path("open", path, errno));
  f << text;
  // The stream buffers the text, so a refusal by the kernel shows only after this flush; without
  // it the check below would pass too early.
  f.flush();
  if (!f) return base::fail(Error::path("write", path, errno));
  return base::ok();
}

std::string ownCgroup() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line)) {
    // A v2 entry such as "0::/user.slice" yields "/user.slice"; v1 lines carry other prefixes and
    // are skipped.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return {};
}

// A cgroup v2 group of its own below the agent's current one.
class cgroupJob : public jobObject {
 public:
  explicit cgroupJob(std::string dir) : dir_(std::move(dir)) {}
  base::Status setCpuRateHardCap(uint32_t rate) override {
    // cpu.max is per period on one processor: the whole machine's share needs the count.
    unsigned n = std::max(1u, std::thread::hardware_concurrency());
    uint64_t period = 100000;
    // Example: rate 2500 (25%) on 8 processors gives 2500 * 100000 * 8 / 10000 = 200000 per period
    // of 100000, the time of two processors.
    uint64_t quota = uint64_t(rate) * period * n / 10000;
    return writeFile(dir_ + "/cpu.max", fmt::format("{} {}", quota, period));
  }
  base::Status setJobMemoryLimit(uint64_t bytes) override {
    return writeFile(dir_ + "/memory.max", std::to_string(bytes));
  }
  base::Status assignCurrentProcess() override { return writeFile(dir_ + "/cgroup.procs", std::to_string(::getpid())); }
  base::Result<uint64_t> peakJobMemory() override {
    // Kernels without memory.peak fall through to the present usage, which can be below the peak.
    for (const char* name : {"/memory.peak", "/memory.current"}) {
      std::ifstream f(dir_ + name);
      uint64_t v = 0;
      if (f >> v) return v;
    }
    return base::fail(Error::path("read", dir_ + "/memory.peak", errno ? errno : EIO));
  }

 private:
  std::string dir_;
};

class cgroupFactory : public jobFactory {
 public:
  base::Result<std::shared_ptr<jobObject>> create() override {
    const std::string root = "/sys/fs/cgroup";
    struct stat st {};
    if (::stat((root + "/cgroup.controllers").c_str(), &st) != 0) {
      return base::fail(Error::sys(ENOSYS, "no cgroup v2 hierarchy"));
    }
    std::string parent = root + ownCgroup();
    (void)writeFile(parent + "/cgroup.subtree_control", "+cpu +memory");
    std::string dir = fmt::format("{}/halvarine-job-{}", parent, ::getpid());
    // The name holds only the pid, so a second create() in one process finds the directory there
    // and shares its limits.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::fail(Error::path("mkdir", dir, errno));
    return std::shared_ptr<jobObject>(std::make_shared<cgroupJob>(dir));
  }
};

}  // namespace

jobFactory& jobFactory::system() {
  static cgroupFactory f;
  return f;
}

}  // namespace halvarine::platform
