// The check that admits a log reader's time_format: a known name, or a layout (base/timelayout.h)
// that reads back what it writes and holds a date or time element.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/timelayout.h"

namespace halvarine::agent {

// The layout of a time_format: a named format's layout, or the text itself when it passes.
base::Result<std::string> lineTimeLayout(std::string_view timeFormat);

}  // namespace halvarine::agent
