// What a declared test camera's picture should look like after the engine's conversion: the
// camera's colour map (its picture as drawn, before any pixel layout) turned into bottom-up BGR or
// limited-range NV12 by the BT.601 formulas written here, and compared away from colour edges,
// where subsampling and compression legitimately differ.
#pragma once

#include "platform/mf/test_pattern.h"
#include "tests/vcam/reference_yuv.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace patternref {

namespace tp = platform::mf::testpattern;

// The colours as the camera's documentation names them.
inline void rgbOf(uint8_t colour, double rgb[3]) {
    static const double table[tp::kColourCount][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255},
                                                      {0, 255, 0},     {255, 0, 255}, {255, 0, 0},
                                                      {0, 0, 255},     {0, 0, 0},     {128, 128, 128}};
    for (int i = 0; i < 3; ++i) rgb[i] = table[colour][i];
}

inline std::vector<uint8_t> colours(int pattern, uint64_t frame, int w, int h) {
    std::vector<uint8_t> map(size_t(w) * h);
    tp::render(pattern, frame, w, h, map.data());
    return map;
}

inline std::vector<uint8_t> expected(const std::vector<uint8_t>& map, int w, int h, int layout) {
    std::vector<uint8_t> out(layout == 0 ? size_t(w) * h * 3 : size_t(w) * h * 3 / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double rgb[3];
            rgbOf(map[size_t(y) * w + x], rgb);
            if (layout == 0) {
                uint8_t* o = &out[(size_t(h - 1 - y) * w + x) * 3];
                o[0] = uint8_t(rgb[2]);
                o[1] = uint8_t(rgb[1]);
                o[2] = uint8_t(rgb[0]);
            } else {
                out[size_t(y) * w + x] = reference::clampByte(reference::lumaOf(rgb[0], rgb[1], rgb[2]));
                if (x % 2 == 0 && y % 2 == 0) {
                    uint8_t* uv = &out[size_t(w) * h + size_t(y / 2) * w + x];
                    uv[0] = reference::clampByte(reference::blueDifferenceOf(rgb[0], rgb[1], rgb[2]));
                    uv[1] = reference::clampByte(reference::redDifferenceOf(rgb[0], rgb[1], rgb[2]));
                }
            }
        }
    return out;
}

// Whether every pixel within `radius` of (x, y) has the colour of (x, y).
inline bool interior(const std::vector<uint8_t>& map, int w, int h, int x, int y, int radius = 3) {
    const uint8_t c = map[size_t(y) * w + x];
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
            if (map[size_t(yy) * w + xx] != c) return false;
        }
    return true;
}

struct Score {
    double mean = std::numeric_limits<double>::infinity();
    int worst = 255;
    uint64_t frame = 0;
};

// Rows and columns of the top-left corner that the frame number may cover (six digits), left
// out of the comparison: the rest of the picture repeats with the motion's period.
inline int numberRows(int h) { return 9 * std::max(1, h / 120) + 4; }
inline int numberColumns(int h) { return 31 * std::max(1, h / 120) + 4; }

// Mean and largest difference over the bytes of interior pixels (every second row and column,
// outside the frame number).
inline Score score(const std::vector<uint8_t>& map, const std::vector<uint8_t>& actual, int w, int h, int layout) {
    const std::vector<uint8_t> want = expected(map, w, h, layout);
    Score s;
    s.worst = 0;
    double sum = 0;
    size_t n = 0;
    auto add = [&](size_t i) {
        const int d = std::abs(int(want[i]) - int(actual[i]));
        s.worst = std::max(s.worst, d);
        sum += d;
        ++n;
    };
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) {
            if (y < numberRows(h) && x < numberColumns(h)) continue;
            if (!interior(map, w, h, x, y)) continue;
            if (layout == 0) {
                for (int c = 0; c < 3; ++c) add((size_t(h - 1 - y) * w + x) * 3 + c);
            } else {
                add(size_t(y) * w + x);
                if (x % 2 == 0 && y % 2 == 0) {
                    add(size_t(w) * h + size_t(y / 2) * w + x);
                    add(size_t(w) * h + size_t(y / 2) * w + x + 1);
                }
            }
        }
    s.mean = n ? sum / n : s.mean;
    return s;
}

// The best-matching frame of `pattern` among frame numbers 0..last. The patterns move at least
// 2 pixels a frame across the picture, so 2 * max(w, h) frames hold every position.
inline Score bestMatch(int pattern, const std::vector<uint8_t>& actual, int w, int h, int layout, uint64_t last) {
    Score best;
    last = std::min<uint64_t>(last, 2 * uint64_t(std::max(w, h)));
    for (uint64_t f = 0; f <= last; ++f) {
        Score s = score(colours(pattern, f, w, h), actual, w, h, layout);
        s.frame = f;
        if (s.mean < best.mean) best = s;
    }
    return best;
}

}  // namespace patternref
