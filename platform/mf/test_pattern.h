// The pictures a declared test camera draws: four moving patterns with the frame number drawn in
// the top-left corner, and their layouts in each raw subtype. The README describes the patterns
// so that a receiver can check what it got.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::mf::testpattern {

enum Colour : uint8_t { White, Yellow, Cyan, Green, Magenta, Red, Blue, Black, Gray, kColourCount };

inline constexpr int kPatternCount = 4;

// The colour of every pixel, row-major, width * height entries.
void render(int pattern, uint64_t frame, uint32_t width, uint32_t height, uint8_t* colours);

// Layouts from a colour map; chroma is taken from the top-left pixel of each chroma block.
// Width and height are even for the subsampled layouts.
void writeNv12(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out);
void writeI420(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out);
void writeYuy2(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out);
void writeP010(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out);  // 10 bits, high bits of LE words
void writeRgb24(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* out);  // bottom-up B, G, R
// Full-range planar 4:2:0 for the JPEG encoder.
void writeJ420(const uint8_t* colours, uint32_t width, uint32_t height, uint8_t* y, ptrdiff_t yStride, uint8_t* u,
               ptrdiff_t uStride, uint8_t* v, ptrdiff_t vStride);

}  // namespace platform::mf::testpattern
