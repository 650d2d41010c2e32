/*
 * Draws a picture in two steps that meet in a colour map holding one Colour index per pixel.
 * render fills the map from the pattern, the frame number and the size, and stamps the number on
 * top; a write function then turns the map into one pixel layout by looking each index up in a
 * table. Rows equal to an earlier one are copied in the output instead of converted again. The
 * only state that outlives a call is the constant conversion tables, so equal arguments give equal
 * bytes.
 */
#include "platform/mf/test_pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace platform::mf::testpattern {
namespace {

// Indexed by Colour, so the rows must stay in the enum's order: a colour moved or added there
// needs the same change here, in R, G, B.
constexpr uint8_t kRgb[kColourCount][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0}, {255, 0, 255},
    {255, 0, 0},     {0, 0, 255},   {0, 0, 0},     {128, 128, 128},
};

struct Yuv {
    uint8_t y, u, v;
};

// Rounds before clamping, and clamps before the cast, which would otherwise wrap. Full-range U of
// blue is 128 + 0.5 * 255 = 255.5, which rounds to 256 and has to become 255, not 0.
uint8_t clampRound(double value) { return uint8_t(std::clamp(std::lround(value), 0L, 255L)); }

// BT.601: limited range for the raw subtypes, full range (as JPEG files hold it) for MJPEG.
struct Tables {
    Yuv limited[kColourCount];
    Yuv full[kColourCount];
    Tables() {
        for (int c = 0; c < kColourCount; ++c) {
            const double r = kRgb[c][0], g = kRgb[c][1], b = kRgb[c][2];
            // Red gives Y = 16 + 65.481 = 81, U = 128 - 37.797 = 90 and V = 128 + 112 = 240. White
            // reaches Y = 235 and black stays at 16, the ends of the limited range.
            limited[c] = {clampRound(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
                          clampRound(128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255),
                          clampRound(128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255)};
            full[c] = {clampRound(0.299 * r + 0.587 * g + 0.114 * b),
                       clampRound(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
                       clampRound(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
        }
    }
};
// Built on the first call, which the language makes thread-safe for a local static, and only read
// afterwards.
const Tables& tables() {
    static const Tables instance;
    return instance;
}

// In order of falling luma. render pattern 2 reads the array backwards to start with black.
constexpr uint8_t kBars[8] = {White, Yellow, Cyan, Green, Magenta, Red, Blue, Black};

// Seven segments a..g as bits 0..6.
constexpr uint8_t kDigitSegments[10] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};

// The frame number: white seven-segment digits of 4u x 7u at (1 + 5k)u, u in a black box of
// (5 digits + 1)u x 9u at the top-left corner, u = max(1, height / 120).
void drawNumber(uint64_t frame, uint32_t width, uint32_t height, uint8_t* colours) {
    // Frame 42 at height 720 has u = 6, so the box is 11 * 6 = 66 by 54 pixels and the digits
    // start at x = 6 and x = 36.
    const std::string digits = std::to_string(frame);
    const uint32_t u = std::max<uint32_t>(1, height / 120);
    // The 64-bit product is clipped to the picture, so on a narrow one the box ends at the right
    // edge and the digits beyond it are cut off.
    const uint32_t boxWidth = std::min<uint64_t>(width, uint64_t(5 * digits.size() + 1) * u);
    const uint32_t boxHeight = std::min<uint32_t>(height, 9 * u);
    for (uint32_t y = 0; y < boxHeight; ++y) {
        uint8_t* row = colours + size_t(y) * width;
        std::memset(row, Black, boxWidth);
        // The first and last u rows of the box stay black as a margin; the digits fill the 7u
        // between them.
        if (y < u || y >= 8 * u) continue;
        const uint32_t cy = y - u;  // row inside the 7u cell
        for (size_t k = 0; k < digits.size(); ++k) {
            const uint8_t segments = kDigitSegments[digits[k] - '0'];
            const uint32_t x0 = uint32_t((1 + 5 * k) * u);
            for (uint32_t cx = 0; cx < 4 * u && x0 + cx < boxWidth; ++cx) {
                const bool left = cx < u, right = cx >= 3 * u;
                // Both halves include the middle rows 3u to 4u, so vertical strokes join there
                // without a gap. Digit 1 is 0x06, segments b and c, and becomes one unbroken
                // column 7u high.
                const bool upper = cy < 4 * u, lower = cy >= 3 * u;
                const bool on = ((segments & 0x01) && cy < u) ||             // a
                                ((segments & 0x02) && right && upper) ||      // b
                                ((segments & 0x04) && right && lower) ||      // c
                                ((segments & 0x08) && cy >= 6 * u) ||         // d
                                ((segments & 0x10) && left && lower) ||       // e
                                ((segments & 0x20) && left && upper) ||       // f
                                ((segments & 0x40) && cy >= 3 * u && cy < 4 * u);  // g
                if (on) row[x0 + cx] = White;
            }
        }
    }
}

// Whether colour row y repeats row y - step: most rows of the patterns do, and their output rows
// are then copied instead of converted again.
bool repeats(const uint8_t* colours, uint32_t width, uint32_t y, uint32_t step) {
    // Step is 1 for output with a row per map row, 2 for chroma, where the previous output row
    // came from y - 2. Testing y first keeps the comparison from reading before the map.
    return y >= step && std::memcmp(colours + size_t(y) * width, colours + size_t(y - step) * width, width) == 0;
}

// Luma rows of 8-bit samples.
void writeLuma(const uint8_t* colours, uint32_t width, uint32_t height, const Yuv* t, uint8_t* out, ptrdiff_t stride) {
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = out + ptrdiff_t(y) * stride;
        if (repeats(colours, width, y, 1)) {
            // The source is the output row just written, one stride back, whatever the stride.
            // Only width bytes are copied, so padding after a row is left alone.
            std::memcpy(row, row - stride, width);
            continue;
        }
        const uint8_t* c = colours + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) row[x] = t[c[x]].y;
    }
}

}  // namespace

void render(int pattern, uint64_t frame, uint32_t width, uint32_t height, uint8_t* colours) {
    // The patterns below take remainders by width and height, so an empty picture has to leave
    // here.
    if (width == 0 || height == 0) return;
    switch (pattern) {
        default:
        case 0: {  // eight vertical bars moving left by 4 pixels a frame
            // At width 640 a bar is 80 wide. In frame 1 the shift is 4, so x = 76 gives 80 * 8 /
            // 640 = 1 and yellow starts there instead of at 80.
            const uint64_t shift = (frame * 4) % width;
            for (uint32_t x = 0; x < width; ++x) colours[x] = kBars[((x + shift) % width) * 8 / width];
            for (uint32_t y = 1; y < height; ++y) std::memcpy(colours + size_t(y) * width, colours, width);
            break;
        }
        case 1: {  // yellow and blue squares moving diagonally by 2 pixels a frame
            // At least 16 pixels, so small pictures still show squares; 480 rows give 80.
            const uint64_t side = std::max<uint32_t>(16, height / 6);
            const uint64_t shift = frame * 2;
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* row = colours + size_t(y) * width;
                const uint64_t rowSquare = (y + shift) / side;
                // Rows in the same band of squares are identical. With side 80 and shift 20 (frame
                // 10), y = 60 is the first row of band 1 and is computed; the rows after it are
                // copied until the next band.
                if (y > 0 && rowSquare == (y - 1 + shift) / side) {
                    std::memcpy(row, row - width, width);
                    continue;
                }
                // The colour is the parity of square column plus square row, which alternates in
                // both directions.
                for (uint32_t x = 0; x < width; ++x) row[x] = ((x + shift) / side + rowSquare) % 2 ? Blue : Yellow;
            }
            break;
        }
        case 2: {  // eight horizontal bars, black first, moving up by 2 pixels a frame
            // With 480 rows a bar is 60 high. Frame 0 starts with index 7, black; in frame 1 the
            // shift of 2 brings blue up from row 60 to row 58.
            const uint64_t shift = (frame * 2) % height;
            for (uint32_t y = 0; y < height; ++y)
                std::memset(colours + size_t(y) * width, kBars[7 - ((y + shift) % height) * 8 / height], width);
            break;
        }
        case 3: {  // a green box of width/4 over the middle quarter of the rows, on grey, moving right by 4
            const uint64_t left = (frame * 4) % width;
            const uint32_t boxWidth = width / 4;
            for (uint32_t y = 0; y < height; ++y) {
                uint8_t* row = colours + size_t(y) * width;
                std::memset(row, Gray, width);
                // Multiplying before dividing keeps the eighths exact where they can be: 480 rows
                // give a box over rows 180 to 299.
                if (y < height * 3 / 8 || y >= height * 5 / 8) continue;
                // The remainder wraps the box around the right edge: at width 640, frame 150 has
                // left = 600, and the 160 columns cover 600 to 639 and then 0 to 119.
                for (uint32_t i = 0; i < boxWidth; ++i) row[(left + i) % width] = Green;
            }
            break;
        }
    }
    // Last, so that the pattern cannot paint over the number.
    drawNumber(frame, width, height, colours);
}

void writeNv12(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out) {
    const Yuv* t = tables().limited;
    writeLuma(colours, width, height, t, out, width);
    uint8_t* uv = out + size_t(width) * height;
    // One row of interleaved U, V pairs serves two luma rows and is also width bytes long. The
    // write to x + 1 stays inside it because width is even.
    for (uint32_t y = 0; y < height; y += 2, uv += width) {
        if (repeats(colours, width, y, 2)) {
            std::memcpy(uv, uv - width, width);
            continue;
        }
        const uint8_t* row = colours + size_t(y) * width;
        for (uint32_t x = 0; x < width; x += 2) {
            uv[x] = t[row[x]].u;
            uv[x + 1] = t[row[x]].v;
        }
    }
}

namespace {

// Luma, then U and V planes at half resolution, each at its own stride.
void writePlanes420(const uint8_t* colours, uint32_t width, uint32_t height, const Yuv* t, uint8_t* y,
                    ptrdiff_t yStride, uint8_t* u, ptrdiff_t uStride, uint8_t* v, ptrdiff_t vStride) {
    writeLuma(colours, width, height, t, y, yStride);
    const uint32_t half = width / 2;
    for (uint32_t row = 0; row < height; row += 2) {
        // Each chroma row is placed by its own stride, so the planes may be padded and need not be
        // adjacent.
        uint8_t* uRow = u + ptrdiff_t(row / 2) * uStride;
        uint8_t* vRow = v + ptrdiff_t(row / 2) * vStride;
        if (repeats(colours, width, row, 2)) {
            std::memcpy(uRow, uRow - uStride, half);
            std::memcpy(vRow, vRow - vStride, half);
            continue;
        }
        const uint8_t* c = colours + size_t(row) * width;
        for (uint32_t x = 0; x < width; x += 2) {
            uRow[x / 2] = t[c[x]].u;
            vRow[x / 2] = t[c[x]].v;
        }
    }
}

}  // namespace

void writeI420(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out) {
    const ptrdiff_t half = width / 2;
    uint8_t* u = out + size_t(width) * height;
    // At 640 x 480, U starts at 307200 and V at 307200 + 320 * 240 = 384000.
    uint8_t* v = u + size_t(half) * (height / 2);
    writePlanes420(colours, width, height, tables().limited, out, width, u, half, v, half);
}

void writeYuy2(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out) {
    const Yuv* t = tables().limited;
    const size_t stride = size_t(width) * 2;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = out + stride * y;
        if (repeats(colours, width, y, 1)) {
            std::memcpy(row, row - stride, stride);
            continue;
        }
        const uint8_t* c = colours + size_t(y) * width;
        for (uint32_t x = 0; x < width; x += 2, row += 4) {
            // Two pixels share four bytes in the order Y, U, Y, V; the right pixel adds only its
            // luma.
            const Yuv& a = t[c[x]];
            row[0] = a.y;
            row[1] = a.u;
            row[2] = t[c[x + 1]].y;
            row[3] = a.v;
        }
    }
}

void writeP010(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out) {
    // 8-bit limited-range values scaled to 10 bits (x4), in the high 10 bits of each word (x64).
    const Yuv* t = tables().limited;
    auto word = [](uint8_t* p, uint8_t value) {
        // x4 and x64 together are a shift by 8: white's 235 becomes 940 in 10 bits and 0xEB00 in
        // the word. Writing the bytes one by one keeps them little-endian on any host.
        const uint16_t w = uint16_t(value) << 8;
        p[0] = uint8_t(w & 0xFF);
        p[1] = uint8_t(w >> 8);
    };
    const size_t stride = size_t(width) * 2;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = out + stride * y;
        if (repeats(colours, width, y, 1)) {
            std::memcpy(row, row - stride, stride);
            continue;
        }
        const uint8_t* c = colours + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) word(row + 2 * x, t[c[x]].y);
    }
    uint8_t* uv = out + stride * height;
    for (uint32_t y = 0; y < height; y += 2, uv += stride) {
        if (repeats(colours, width, y, 2)) {
            std::memcpy(uv, uv - stride, stride);
            continue;
        }
        const uint8_t* row = colours + size_t(y) * width;
        for (uint32_t x = 0; x < width; x += 2) {
            // x counts pixels and a sample takes two bytes, so the U, V pair of pixels x and x + 1
            // fills bytes 2x to 2x + 3.
            word(uv + 2 * x, t[row[x]].u);
            word(uv + 2 * x + 2, t[row[x]].v);
        }
    }
}

void writeRgb24(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out) {
    const size_t stride = size_t(width) * 3;
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = out + stride * (height - 1 - y);  // bottom-up
        if (repeats(colours, width, y, 1)) {
            // Rows are written from the end of the buffer towards its start, so the previous
            // picture row lies one stride after this one.
            std::memcpy(row, row + stride, stride);
            continue;
        }
        const uint8_t* c = colours + size_t(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t* rgb = kRgb[c[x]];
            row[3 * x] = rgb[2];
            row[3 * x + 1] = rgb[1];
            row[3 * x + 2] = rgb[0];
        }
    }
}

void writeJ420(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* y, ptrdiff_t yStride, uint8_t* u,
               ptrdiff_t uStride, uint8_t* v, ptrdiff_t vStride) {
    writePlanes420(colours, width, height, tables().full, y, yStride, u, uStride, v, vStride);
}

}  // namespace platform::mf::testpattern
