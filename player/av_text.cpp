/*
 * Converts wide strings to UTF-8 with a measuring call and a filling call, and turns library error
 * codes into text through a fixed stack buffer.
 */
#include "player/av_text.h"

#include <cstring>

extern "C" {
#include <libavutil/error.h>
}

std::string wide_to_utf8(const WString& text) {
    if (text.empty()) return "";
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return "";
    std::string out(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), length, nullptr, nullptr);
    // The measured length includes the terminator, so "abc" measures 4 and keeps 3.
    out.resize(static_cast<size_t>(length) - 1);
    return out;
}

std::string av_error_string(int code) {
    char buffer[64];
    std::memset(buffer, 0, sizeof buffer);
    av_strerror(code, buffer, sizeof buffer);
    buffer[sizeof buffer - 1] = '\0';
    return std::string(buffer);
}
