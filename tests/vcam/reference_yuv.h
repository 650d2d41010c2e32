// Reference colour conversions written from the BT.601 limited-range definitions, independent of
// the code under test, for checking its output pixel by pixel.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace reference {

inline double lumaOf(double r, double g, double b) { return 16.0 + (65.481 * r + 128.553 * g + 24.966 * b) / 255.0; }
inline double blueDifferenceOf(double r, double g, double b) {
    return 128.0 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255.0;
}
inline double redDifferenceOf(double r, double g, double b) {
    return 128.0 + (112.0 * r - 93.786 * g - 18.214 * b) / 255.0;
}
inline uint8_t clampByte(double v) { return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v)))); }

// YUY2, top row first, of a bottom-up BGR frame; chroma is the mean over each 2 x 2 block.
inline std::vector<uint8_t> yuy2FromBottomUpBgr(const uint8_t* bgr, int width, int height) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 2);
    auto pixel = [&](int x, int y) {  // y counts from the top of the picture
        return bgr + (static_cast<size_t>(height - 1 - y) * width + x) * 3;
    };
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; x += 2) {
            double u = 0, v = 0;
            int by = y & ~1;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    const uint8_t* p = pixel(x + dx, by + dy);
                    u += blueDifferenceOf(p[2], p[1], p[0]);
                    v += redDifferenceOf(p[2], p[1], p[0]);
                }
            uint8_t* o = &out[(static_cast<size_t>(y) * width + x) * 2];
            const uint8_t* p0 = pixel(x, y);
            const uint8_t* p1 = pixel(x + 1, y);
            o[0] = clampByte(lumaOf(p0[2], p0[1], p0[0]));
            o[1] = clampByte(u / 4);
            o[2] = clampByte(lumaOf(p1[2], p1[1], p1[0]));
            o[3] = clampByte(v / 4);
        }
    }
    return out;
}

// YUY2 of an NV12 frame: luma as it is, each chroma pair shared by the two rows of its block.
inline std::vector<uint8_t> yuy2FromNv12(const uint8_t* nv12, int width, int height) {
    std::vector<uint8_t> out(static_cast<size_t>(width) * height * 2);
    const uint8_t* chroma = nv12 + static_cast<size_t>(width) * height;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; x += 2) {
            uint8_t* o = &out[(static_cast<size_t>(y) * width + x) * 2];
            const uint8_t* uv = chroma + static_cast<size_t>(y / 2) * width + x;
            o[0] = nv12[static_cast<size_t>(y) * width + x];
            o[1] = uv[0];
            o[2] = nv12[static_cast<size_t>(y) * width + x + 1];
            o[3] = uv[1];
        }
    return out;
}

// Largest difference between two byte images of the same size.
inline int maxDifference(const std::vector<uint8_t>& a, const uint8_t* b) {
    int worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    return worst;
}

}  // namespace reference
