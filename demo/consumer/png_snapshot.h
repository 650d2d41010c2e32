// A picture written as a PNG file, encoded with FFmpeg's PNG encoder.
#pragma once

#include <string>

#include "demo/consumer/picture.h"

namespace demo {

// Writes `picture` to `path` as 8-bit RGB; false with the reason in `error` on failure.
bool write_png(const Picture& picture, const std::string& path, std::string* error);

}  // namespace demo
