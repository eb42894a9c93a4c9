// The files of bench/agent_config_bench's tree, which bench/mask_fileas_bench masks one by one as
// well, and whose masked entries the builder's tests put in a line: all must read the same text, so
// it is made in one place.
#pragma once

#include <fmt/format.h>

#include <string>

namespace halvarine::configtree {

inline constexpr int kConfigFileBytes = 4096;

// One configuration file of exactly kConfigFileBytes: settings lines, a section header now and
// then, and a credential every few lines, so that the masking has names to judge and values to
// replace. folder and file make its names and values differ from those of the other files.
inline std::string configFileText(int folder, int file) {
  std::string out;
  for (int line = 0; out.size() < kConfigFileBytes; line++) {
    if (line % 12 == 0) {
      out += fmt::format("[section_{}]\n", line / 12);
    } else if (line % 7 == 3) {
      out += fmt::format("db_password = Pw-{:04d}-{:04d}-{:03d}-xQ9\n", folder, file, line);
    } else if (line % 11 == 5) {
      out += fmt::format("api_token = tok_{:08x}{:08x}\n", folder * 7919 + file, line * 104729);
    } else {
      out += fmt::format("setting_{}_{} = value-{}-{}\n", folder, line, file, line * 31);
    }
  }
  out.resize(kConfigFileBytes - 1);
  out += '\n';
  return out;
}

}  // namespace halvarine::configtree
