// The time stamp bar of the demo's generated stream: a row of black and white boxes across the top
// of the picture that carries the wall-clock millisecond at which the publisher made the frame.
// The publisher draws it (demo/services.py builds the same layout as FFmpeg filters); reading it
// back from a received picture gives the latency from publisher to consumer.
#pragma once

#include <cstdint>
#include <optional>

namespace demo {

// Layout, relative to the picture so that it survives scaling: kBoxes boxes of equal width across
// the full width, kBarHeightDivisor-th of the height tall. Boxes 0 and kBoxes-1 are white, 1 and
// kBoxes-2 black (a frame of those four tells the bar from any picture); the boxes in between are
// bits 0 and up of the millisecond count, white for 1.
inline constexpr int kBoxes = 26;
inline constexpr int kStampBits = kBoxes - 4;
inline constexpr int kBarHeightDivisor = 20;
inline constexpr std::uint32_t kStampModulus = 1u << kStampBits;

// A picture as the consumer has it: `luma(x, y)` gives the brightness 0..255 of a pixel.
struct LumaView {
    int width = 0;
    int height = 0;
    const void* context = nullptr;
    int (*luma)(const void* context, int x, int y) = nullptr;
};

// The millisecond count (modulo kStampModulus) that the bar holds, or nothing when the picture has
// no clean bar.
std::optional<std::uint32_t> read_stamp(const LumaView& picture);

// Milliseconds from `stamp` to `now_ms` (both wall-clock), across the wrap of the count.
inline std::int64_t stamp_age_ms(std::uint32_t stamp, std::uint64_t now_ms) {
    const std::uint32_t now = static_cast<std::uint32_t>(now_ms % kStampModulus);
    return static_cast<std::int64_t>((now + kStampModulus - stamp) % kStampModulus);
}

}  // namespace demo
