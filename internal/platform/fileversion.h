// File version information (GetFileVersionInfoSize, GetFileVersionInfo, VerQueryValue) by our own
// reader of a PE image's RT_VERSION resource. Every offset and length read from the image is
// checked against the file before it is used: an image whose headers or resource entries run
// past the file has no version resource, and nothing outside the file is read. Tests build PE
// images with version resources (windres and ld of binutils-mingw-w64).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace halvarine::platform {

// The error of a file without a (readable) version resource: "no version resource".
const base::Error& errNoVersionResource();

// The size of the file's version information; errNoVersionResource for a file that is no PE
// image with an RT_VERSION resource (a folder among them).
base::Result<uint32_t> GetFileVersionInfoSize(std::string_view winPath);
// The version information itself, at most size bytes; the open's or the read's error.
base::Result<std::string> GetFileVersionInfo(std::string_view winPath, uint32_t size);

// A value of the version information: the root block "\" gives VS_FIXEDFILEINFO,
// "\VarFileInfo\Translation" the language and code page pairs, "\StringFileInfo\<lang><cp>\<name>"
// a string (text true: UTF-16LE without its closing zero). Block names match without regard to
// case, as on Windows. None when the block is missing or its layout runs past its parent.
struct verValue {
  std::string data;
  bool text = false;
};
std::optional<verValue> VerQueryValue(std::string_view info, std::string_view subBlock);

// The RT_VERSION resource of a PE image read through readAt (offset, length: those bytes, or none
// past the end) of an image of `size` bytes; errNoVersionResource when there is none.
using imageReader = std::function<std::optional<std::string>(uint64_t offset, uint32_t length)>;
base::Result<std::string> peVersionResource(uint64_t size, const imageReader& readAt);
// The same over an image in memory.
base::Result<std::string> peVersionResource(std::string_view image);

}  // namespace halvarine::platform
