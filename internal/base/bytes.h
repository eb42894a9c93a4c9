// Little-endian integers in the binary forms the agent reads (security descriptors and SIDs,
// version resources, the structures of Windows calls), whatever the host's byte order. The
// caller has checked the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace halvarine::base {

constexpr uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
constexpr uint32_t le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline uint16_t le16(std::string_view b, size_t at) { return le16(reinterpret_cast<const uint8_t*>(b.data() + at)); }
inline uint32_t le32(std::string_view b, size_t at) { return le32(reinterpret_cast<const uint8_t*>(b.data() + at)); }

}  // namespace halvarine::base
