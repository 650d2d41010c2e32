// Test pictures and their camera layouts, written from the BT.601 limited-range definitions and
// the layouts' byte orders, independently of the conversions under test.
#pragma once

#include "tests/vcam/reference_yuv.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace reference {

struct Picture {
    int width = 0, height = 0;
    std::vector<double> y, u, v;  // full resolution, 8-bit scale, limited range
};

// A smooth picture (slow gradients) that differs with `seed`, so chroma subsampling and
// interpolation change little.
inline Picture smoothPicture(int width, int height, int seed = 0) {
    Picture p{width, height, {}, {}, {}};
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x) {
            const double r = 40 + 170.0 * x / width;
            const double g = 60 + 150.0 * row / height;
            const double b = 128 + 80 * std::sin((x + row + seed * 17) * 0.05);
            p.y.push_back(lumaOf(r, g, b));
            p.u.push_back(blueDifferenceOf(r, g, b));
            p.v.push_back(redDifferenceOf(r, g, b));
        }
    return p;
}

inline double at(const std::vector<double>& plane, const Picture& p, int x, int y) {
    return plane[static_cast<size_t>(y) * p.width + x];
}
// Chroma of the 2 x 2 block at (cx, cy), mean of its pixels.
inline double blockMean(const std::vector<double>& plane, const Picture& p, int cx, int cy) {
    double sum = 0;
    int n = 0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            const int x = 2 * cx + dx, y = 2 * cy + dy;
            if (x < p.width && y < p.height) sum += at(plane, p, x, y), ++n;
        }
    return sum / n;
}

inline std::vector<uint8_t> nv12(const Picture& p) {
    std::vector<uint8_t> out;
    for (double v : p.y) out.push_back(clampByte(v));
    for (int cy = 0; cy < p.height / 2; ++cy)
        for (int cx = 0; cx < p.width / 2; ++cx) {
            out.push_back(clampByte(blockMean(p.u, p, cx, cy)));
            out.push_back(clampByte(blockMean(p.v, p, cx, cy)));
        }
    return out;
}

inline std::vector<uint8_t> i420(const Picture& p) {
    std::vector<uint8_t> out;
    for (double v : p.y) out.push_back(clampByte(v));
    for (const auto* plane : {&p.u, &p.v})
        for (int cy = 0; cy < p.height / 2; ++cy)
            for (int cx = 0; cx < p.width / 2; ++cx) out.push_back(clampByte(blockMean(*plane, p, cx, cy)));
    return out;
}

// Y0 U Y1 V, chroma the mean of the pixel pair.
inline std::vector<uint8_t> yuy2(const Picture& p) {
    std::vector<uint8_t> out;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; x += 2) {
            out.push_back(clampByte(at(p.y, p, x, y)));
            out.push_back(clampByte((at(p.u, p, x, y) + at(p.u, p, x + 1, y)) / 2));
            out.push_back(clampByte(at(p.y, p, x + 1, y)));
            out.push_back(clampByte((at(p.v, p, x, y) + at(p.v, p, x + 1, y)) / 2));
        }
    return out;
}

// 16-bit little-endian words holding the 10-bit value in their high bits; luma, then U/V pairs.
inline std::vector<uint8_t> p010(const Picture& p) {
    std::vector<uint8_t> out;
    auto word = [&](double v8) {
        const long v10 = std::lround(std::fmin(1023.0, std::fmax(0.0, v8 * 4)));
        const uint16_t w = static_cast<uint16_t>(v10 << 6);
        out.push_back(static_cast<uint8_t>(w & 0xFF));
        out.push_back(static_cast<uint8_t>(w >> 8));
    };
    for (double v : p.y) word(v);
    for (int cy = 0; cy < p.height / 2; ++cy)
        for (int cx = 0; cx < p.width / 2; ++cx) {
            word(blockMean(p.u, p, cx, cy));
            word(blockMean(p.v, p, cx, cy));
        }
    return out;
}

inline void rgbOf(double y, double u, double v, double rgb[3]) {
    const double c = 1.164 * (y - 16);
    rgb[0] = c + 1.596 * (v - 128);
    rgb[1] = c - 0.392 * (u - 128) - 0.813 * (v - 128);
    rgb[2] = c + 2.017 * (u - 128);
}

// Bottom-up BGR24 of the picture.
inline std::vector<uint8_t> bottomUpBgr(const Picture& p) {
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height * 3);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            double rgb[3];
            rgbOf(at(p.y, p, x, y), at(p.u, p, x, y), at(p.v, p, x, y), rgb);
            uint8_t* o = &out[(static_cast<size_t>(p.height - 1 - y) * p.width + x) * 3];
            o[0] = clampByte(rgb[2]);
            o[1] = clampByte(rgb[1]);
            o[2] = clampByte(rgb[0]);
        }
    return out;
}

// The camera's RGB24 sample: B, G, R bytes per pixel as Media Foundation lays RGB24 out, rows
// bottom-up.
inline std::vector<uint8_t> rgb24Sample(const Picture& p) { return bottomUpBgr(p); }

// Largest and mean absolute difference.
struct Difference {
    int worst = 0;
    double mean = 0;
};
inline Difference compare(const std::vector<uint8_t>& expected, const uint8_t* actual) {
    Difference d;
    double sum = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
        const int e = std::abs(int(expected[i]) - int(actual[i]));
        d.worst = std::max(d.worst, e);
        sum += e;
    }
    d.mean = expected.empty() ? 0 : sum / expected.size();
    return d;
}

enum class JpegSampling { S420, S422, S444, Grey };

// A JPEG of the picture written by libjpeg from its Y'CbCr values (no colour conversion), so the
// decoded planes are the picture's own values up to compression loss.
std::vector<uint8_t> jpeg(const Picture& p, JpegSampling sampling, int quality = 97);

}  // namespace reference
