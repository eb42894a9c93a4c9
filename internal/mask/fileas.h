// Whole files through the masking engine: their class (summarised, secret file, normal), how a
// log file is masked (whole or by line), and FileAs, which picks the reading that suits a file
// (a catalog summary, the shadow reader, a secret-file rule, a known format, a key summary, the
// command-line reader or the generic finders) and masks it once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/mask/engine.h"
#include "internal/mask/obs.h"

namespace halvarine::mask {

// Classification and the catalog's file matching look only at this many first bytes.
inline constexpr size_t kHeadBytes = 8192;

std::string_view headOf(std::string_view text);

// Whether the text holds "-----BEGIN ", with which every armoured block opens; searched by its
// rare "BEGIN " rather than its dashes, which many values hold.
bool holdsArmourBegin(std::string_view text);

// Whether a head is a private-key file: the PuTTY header opens it, or it holds a private-key
// block and, every armoured block removed (certificates and OpenVPN keys too), no line of its
// own: no name, quoted or not, with "=" or ":" (JSON and YAML members included), and no
// directive of a name, blanks and a value.
bool isKeyFile(std::string_view head);

// "summary", "secret_file", "normal"; the empty text instead of "normal" without a catalog.
std::string Classify(const Engine& e, std::string_view path, std::string_view head);

// "summary", "file" (mask the text whole with FileAs) or "lines" (mask each line).
std::string LogMode(const Obs& obs, std::string_view path, std::string_view formatId, std::string_view text);

struct fileResult {
  std::string text;       // masked text, or the summary that stands in its place
  std::string coverage;   // "format", "generic" or "none"
  std::string fileClass;  // "summary", "secret_file" or "normal"
};

// The masked form of one whole file; every Summary recorded carries the file index.
fileResult FileAs(Obs& obs, std::optional<int64_t> file, std::string_view path, std::string_view text,
                  std::string_view formatId, bool secretFile);

}  // namespace halvarine::mask
