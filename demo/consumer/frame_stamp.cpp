#include "demo/consumer/frame_stamp.h"

#include <algorithm>

namespace demo {

namespace {

// Compression blurs edges and shifts levels a little; a box must read clearly dark or bright.
constexpr int kDark = 70;
constexpr int kBright = 185;

// Mean brightness of a small square at the centre of box `index`.
int box_level(const LumaView& p, int index) {
    const int x0 = p.width * index / kBoxes, x1 = p.width * (index + 1) / kBoxes;
    const int bar = p.height / kBarHeightDivisor;
    const int cx = (x0 + x1) / 2, cy = bar / 2;
    const int r = std::max(0, std::min((x1 - x0) / 4, bar / 4));
    int sum = 0, n = 0;
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            sum += p.luma(p.context, x, y);
            ++n;
        }
    return sum / n;
}

}  // namespace

std::optional<std::uint32_t> read_stamp(const LumaView& picture) {
    if (picture.width < kBoxes * 2 || picture.height < kBarHeightDivisor * 2 || !picture.luma) return std::nullopt;
    auto bit = [&](int index) -> std::optional<bool> {
        const int level = box_level(picture, index);
        if (level <= kDark) return false;
        if (level >= kBright) return true;
        return std::nullopt;
    };
    if (bit(0) != true || bit(1) != false || bit(kBoxes - 2) != false || bit(kBoxes - 1) != true) return std::nullopt;
    std::uint32_t stamp = 0;
    for (int b = 0; b < kStampBits; ++b) {
        const auto value = bit(2 + b);
        if (!value) return std::nullopt;
        if (*value) stamp |= 1u << b;
    }
    return stamp;
}

}  // namespace demo
