// What a test camera's pictures must show, from the patterns as the README describes them,
// written here on their own so that the camera's drawing code is checked, not restated.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

struct Rgb {
    int r, g, b;
};

namespace reference {

inline constexpr Rgb kWhite{255, 255, 255}, kYellow{255, 255, 0}, kCyan{0, 255, 255}, kGreen{0, 255, 0},
    kMagenta{255, 0, 255}, kRed{255, 0, 0}, kBlue{0, 0, 255}, kBlack{0, 0, 0}, kGray{128, 128, 128};
inline constexpr Rgb kBars[8] = {kWhite, kYellow, kCyan, kGreen, kMagenta, kRed, kBlue, kBlack};

struct Point {
    uint32_t x, y;
    Rgb colour;
};

// Points in the middle of flat areas of pattern p at frame n (at least 8 pixels from any edge for
// pictures of 320 x 240 and up), away from the frame number in the top-left corner.
inline std::vector<Point> probes(int pattern, uint64_t n, uint32_t w, uint32_t h) {
    std::vector<Point> points;
    switch (pattern) {
        case 0:  // bar k covers the x with ((x + 4n) mod w) * 8 / w == k
            for (uint32_t k = 0; k < 8; ++k) {
                const uint64_t centre = uint64_t(k) * w / 8 + w / 16;
                points.push_back({uint32_t((centre + w - (4 * n) % w) % w), h / 2, kBars[k]});
            }
            break;
        case 1: {  // squares of side max(16, h / 6) shifted by 2n both ways, yellow where the sum is even
            const uint64_t side = std::max<uint32_t>(16, h / 6);
            for (uint32_t i = 1; i < 4; ++i)
                for (uint32_t j = 2; j < 4; ++j) {
                    const uint64_t x = (i * side + side / 2 + side * 8 - (2 * n) % side) % (side * 8);
                    const uint64_t y = (j * side + side / 2 + side * 8 - (2 * n) % side) % (side * 8);
                    if (x >= w || y >= h) continue;
                    const bool odd = (((x + 2 * n) / side) + ((y + 2 * n) / side)) % 2 != 0;
                    points.push_back({uint32_t(x), uint32_t(y), odd ? kBlue : kYellow});
                }
            break;
        }
        case 2:  // horizontal bars, bar k of ((y + 2n) mod h) * 8 / h in reverse order, black first
            for (uint32_t k = 0; k < 8; ++k) {
                const uint64_t centre = uint64_t(k) * h / 8 + h / 16;
                points.push_back({w - 8, uint32_t((centre + h - (2 * n) % h) % h), kBars[7 - k]});
            }
            break;
        case 3: {  // a green box of w/4 from x = 4n mod w (wrapping), rows 3h/8 to 5h/8, on grey
            const uint64_t left = (4 * n) % w;
            points.push_back({uint32_t((left + w / 8) % w), h / 2, kGreen});
            points.push_back({uint32_t((left + w / 8 + w / 2) % w), h / 2, kGray});
            points.push_back({w / 2, h - 8, kGray});
            break;
        }
    }
    return points;
}

// BT.601 in limited range (raw subtypes) and full range (JPEG).
struct Yuv {
    double y, u, v;
};
inline Yuv limited(Rgb c) {
    return {16 + 0.2568 * c.r + 0.5041 * c.g + 0.0979 * c.b, 128 - 0.1482 * c.r - 0.2910 * c.g + 0.4392 * c.b,
            128 + 0.4392 * c.r - 0.3678 * c.g - 0.0714 * c.b};
}
inline Yuv full(Rgb c) {
    return {0.299 * c.r + 0.587 * c.g + 0.114 * c.b, 128 - 0.1687 * c.r - 0.3313 * c.g + 0.5 * c.b,
            128 + 0.5 * c.r - 0.4187 * c.g - 0.0813 * c.b};
}

// The frame number read from a luma plane: seven-segment digits of 4u x 7u at x = (1 + 5k)u,
// y = u, with u = max(1, h / 120), in a black box; -1 when no digit can be read.
template <class Luma>
long readNumber(Luma luma, uint32_t h) {
    const double u = std::max<uint32_t>(1, h / 120);
    // Segment centres a..g inside a cell, in units of u.
    const double centres[7][2] = {{2, 0.5}, {3.5, 2}, {3.5, 5}, {2, 6.5}, {0.5, 5}, {0.5, 2}, {2, 3.5}};
    const int digits[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
    std::string text;
    for (int k = 0; k < 12; ++k) {
        // The black box ends u after the last digit: the gap behind a digit cell is black.
        if (luma(uint32_t((5 * k + 5.5) * u), uint32_t(0.5 * u)) > 40) break;
        int lit = 0;
        for (int s = 0; s < 7; ++s) {
            const uint32_t x = uint32_t((1 + 5 * k) * u + centres[s][0] * u);
            const uint32_t y = uint32_t(u + centres[s][1] * u);
            if (luma(x, y) > 180) lit |= 1 << s;
        }
        if (lit == 0) break;
        int digit = -1;
        for (int d = 0; d < 10; ++d)
            if (digits[d] == lit) digit = d;
        if (digit < 0) return -1;
        text += char('0' + digit);
    }
    return text.empty() ? -1 : std::stol(text);
}

}  // namespace reference
