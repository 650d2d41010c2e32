// JPEG frames for test cameras, encoded by libavcodec's MJPEG encoder from a colour map.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/windows.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace platform::mf {

class JpegEncoder {
public:
    JpegEncoder() = default;
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Even width and height.
    HRESULT open(uint32_t width, uint32_t height);
    // One JPEG image of the picture into `out` (resized to the image's length).
    HRESULT encode(const uint8_t* colours, std::vector<BYTE>& out);

private:
    void close();
    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint32_t width_ = 0, height_ = 0;
    int64_t pts_ = 0;
};

}  // namespace platform::mf
