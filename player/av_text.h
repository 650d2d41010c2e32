// Text helpers of the stream player: wide strings to UTF-8 for the media library, and the media
// library's error codes as text.
#pragma once

#include <string>

#include "platform/windows.h"

std::string wide_to_utf8(const WString& text);
// The library's text for `code`, at most 63 bytes.
std::string av_error_string(int code);
