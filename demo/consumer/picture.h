// One received picture in the layout the camera delivered it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "demo/consumer/frame_stamp.h"

namespace demo {

enum class PixelLayout {
    RGB24,  // B, G, R; bottom row first
    YUY2,   // Y0, U, Y1, V; top row first
    NV12,   // luma plane, then interleaved U/V at half resolution
};

struct Picture {
    PixelLayout layout = PixelLayout::RGB24;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> data;
};

inline const char* layout_name(PixelLayout layout) {
    switch (layout) {
    case PixelLayout::YUY2: return "YUY2";
    case PixelLayout::NV12: return "NV12";
    default: return "RGB24";
    }
}

// Bytes of one picture of the layout.
inline std::size_t picture_bytes(PixelLayout layout, int width, int height) {
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    switch (layout) {
    case PixelLayout::YUY2: return pixels * 2;
    case PixelLayout::NV12: return pixels * 3 / 2;
    default: return pixels * 3;
    }
}

// Brightness of a pixel (0..255), for reading the stamp bar; `picture` must hold
// picture_bytes() bytes.
inline int picture_luma(const void* context, int x, int y) {
    const auto& p = *static_cast<const Picture*>(context);
    const std::size_t w = static_cast<std::size_t>(p.width);
    switch (p.layout) {
    case PixelLayout::YUY2: return p.data[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 2];
    case PixelLayout::NV12: return p.data[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)];
    default: {
        const std::uint8_t* px = &p.data[(static_cast<std::size_t>(p.height - 1 - y) * w + static_cast<std::size_t>(x)) * 3];
        return (29 * px[0] + 150 * px[1] + 77 * px[2]) >> 8;
    }
    }
}

inline LumaView luma_view(const Picture& p) { return LumaView{p.width, p.height, &p, &picture_luma}; }

}  // namespace demo
