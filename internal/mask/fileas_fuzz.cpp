// libFuzzer target: FileAs reads whole files from the host. Whatever the file holds and under
// whichever reading, a password planted in it must not come out in clear.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/mask/fileas.h"

namespace {

constexpr std::string_view kPlanted = "Pl4nted-Secret-Value-93";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvarine::mask;
  static const auto engine = New(nullptr, nullptr);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // An input that holds the planted text itself may rightly keep it in clear where nothing names
  // it a secret; the check below is for the planted line alone.
  if (in.find(kPlanted) != std::string_view::npos) return 0;
  // The first byte picks the path (and so the reading); the planted line stands on a line of its
  // own after the input, as a configuration or shadow line would.
  static const char* const paths[] = {"/srv/app.conf", "/etc/shadow", "/home/u/id_rsa", "/srv/run.sh",
                                      "/srv/.htpasswd"};
  size_t pick = size > 0 ? static_cast<unsigned char>(in[0]) % 5 : 0;
  std::string planted = pick == 1 ? "root:" + std::string(kPlanted) + ":1" : "password = " + std::string(kPlanted);
  std::string text = std::string(in) + "\n" + planted + "\n";
  Obs obs = engine->Begin({});
  fileResult r = FileAs(obs, 0, paths[pick], text, {}, size > 1 && (in[1] & 1));
  if (r.text.find(kPlanted) != std::string::npos) __builtin_trap();
  FileAs(obs, std::nullopt, paths[pick], in, {}, false);
  return 0;
}
