// Wide strings (UTF-16 code units) as Python sees them.
#pragma once

#include <string>

#include <pybind11/pybind11.h>

#include "platform/windows.h"

namespace vyx::module {

// The text of `units`, decoded as little-endian UTF-16 under strict error handling: an unpaired
// surrogate raises UnicodeDecodeError. Unlike a decode that looks for a byte-order mark, a leading
// U+FEFF or U+FFFE stays part of the text.
pybind11::str decode_wide(const WString& units);

}  // namespace vyx::module
