// libFuzzer target: the identity store's folder as found on disk. The input is laid down as each
// kind of record (a device, a signed profile, its trust, a manually added network, the selection)
// and read back through the store: no fault, and a device record that reads must save and read
// back to the same record.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "internal/base/testing/fuzzdir.h"
#include <string_view>

#include "internal/store/store.h"

namespace {

const std::string& tempRoot() { return halvarine::testutil::fuzzTempRoot("store"); }

void put(const std::string& path, std::string_view bytes) { halvarine::testutil::putFile(path, bytes); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine;
  namespace fs = std::filesystem;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)store::ParseProfile(in);

  const std::string dir = tempRoot() + "/store", copy = tempRoot() + "/copy";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::remove_all(copy, ec);
  for (const char* sub : {"", "/devices", "/profiles", "/manual"}) {
    if (::mkdir((dir + sub).c_str(), 0700) != 0) std::abort();
  }
  put(dir + "/devices/a.json", in);
  put(dir + "/profiles/a.json", in);
  put(dir + "/profiles/a.trust", in);
  put(dir + "/manual/a.json", in);
  put(dir + "/selected.json", in);

  store::Store s{dir};
  (void)s.SignedProfiles();
  (void)s.SignedProfile("a");
  (void)s.Trust("a");
  (void)s.Manuals();
  (void)s.Manual("a");
  (void)s.Selected();
  auto devices = s.Devices();
  if (!devices) return 0;
  store::Store c{copy};
  if (!c.Init()) std::abort();
  for (const auto& d : *devices) {
    if (!c.SaveDevice(d)) continue;
    auto back = c.DeviceFor(d.profile_id);
    if (!back) std::abort();
    if (boost::json::serialize(store::encodeDevice(*back)) != boost::json::serialize(store::encodeDevice(d)))
      std::abort();
  }
  return 0;
}
