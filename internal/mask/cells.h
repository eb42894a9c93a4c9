// Entry points for values that arrive one at a time: table cells, a setting's value beside its
// name, the lines of a column or event stream that may carry a private key or a named secret,
// and a value known to be secret.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/mask/obs.h"

namespace halvarine::mask {

// What InStream keeps between the lines of one column or event stream.
struct Stream {
  bool inKey = false;   // a private-key block is open
  std::string pending;  // a secret's name announced for the next line's value
};

// A cell, masked whole under a secret column name, else by the log-line finders.
std::string Cell(Obs& obs, std::string_view column, std::string_view value);
// A value under a setting name read from the same row; answers whether it was masked.
std::pair<std::string, bool> NamedCell(Obs& obs, std::string_view column, std::string_view name,
                                       std::string_view value);
// Whether the line is secret, and the key name to mask it under with Secret.
std::pair<bool, std::string> InStream(const Obs& obs, Stream& st, std::string_view line);
// One line of a log or event stream: the lines of a private-key block (and a value announced
// by the line before) masked whole under InStream's key, every other line as LogLine masks it.
std::string LogLine(Obs& obs, Stream& st, std::string_view line);
// The value masked whole, the blanks around it kept; a blank value is returned unchanged.
std::string Secret(Obs& obs, std::string_view value, std::string_view key);

}  // namespace halvarine::mask
