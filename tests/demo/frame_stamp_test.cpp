// The stamp bar read back from pictures drawn here from the bar's layout, in every layout the
// cameras deliver, at several sizes, with compression-like noise, and refused where it is unclean.
#include "demo/consumer/frame_stamp.h"
#include "demo/consumer/picture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

namespace {

using demo::Picture;
using demo::PixelLayout;

struct Case {
    PixelLayout layout;
    int width, height;
};

// Sets one pixel's brightness: luma for YUV layouts (chroma neutral), grey for RGB24 (bottom-up).
void put(Picture& p, int x, int y, int level) {
    const std::size_t w = static_cast<std::size_t>(p.width);
    const auto v = static_cast<std::uint8_t>(std::clamp(level, 0, 255));
    switch (p.layout) {
    case PixelLayout::YUY2: p.data[(static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)) * 2] = v; break;
    case PixelLayout::NV12: p.data[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = v; break;
    default: {
        std::uint8_t* px = &p.data[(static_cast<std::size_t>(p.height - 1 - y) * w + static_cast<std::size_t>(x)) * 3];
        px[0] = px[1] = px[2] = v;
    }
    }
}

// A mid-grey picture with the bar of `stamp`: box i covers columns [w*i/26, w*(i+1)/26) of the
// top h/20 rows; boxes 0 and 25 white, 1 and 24 black, box 2+b white when bit b is set. `noise`
// adds up to that much to every pixel; `grey_box` paints one box mid-grey.
Picture stamped(const Case& c, std::uint32_t stamp, int noise = 0, int grey_box = -1) {
    Picture p;
    p.layout = c.layout;
    p.width = c.width;
    p.height = c.height;
    p.data.assign(demo::picture_bytes(c.layout, c.width, c.height), 128);
    std::mt19937 random(stamp);
    std::uniform_int_distribution<int> jitter(-noise, noise);
    const int bar = c.height / 20;
    for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x) {
            int level = 128;
            if (y < bar) {
                const int box = x * 26 / c.width;
                const bool white = box == 0 || box == 25 || (box >= 2 && box <= 23 && ((stamp >> (box - 2)) & 1));
                level = box == grey_box ? 128 : white ? 235 : 16;
            }
            put(p, x, y, level + (noise ? jitter(random) : 0));
        }
    return p;
}

class StampTest : public ::testing::TestWithParam<Case> {};

TEST_P(StampTest, ReadsTheBar) {
    for (std::uint32_t stamp : {0u, 1u, 0x2AAAAAu, 0x155555u, demo::kStampModulus - 1, 1234567u}) {
        for (int noise : {0, 25}) {
            const Picture p = stamped(GetParam(), stamp, noise);
            const auto read = demo::read_stamp(demo::luma_view(p));
            ASSERT_TRUE(read.has_value()) << stamp << " noise " << noise;
            EXPECT_EQ(*read, stamp) << "noise " << noise;
        }
    }
}

TEST_P(StampTest, RefusesPicturesWithoutACleanBar) {
    Picture plain = stamped(GetParam(), 77);
    std::fill(plain.data.begin(), plain.data.end(), 128);
    EXPECT_FALSE(demo::read_stamp(demo::luma_view(plain)));
    for (int box : {0, 1, 10, 24, 25})  // a frame box or a bit that is neither dark nor bright
        EXPECT_FALSE(demo::read_stamp(demo::luma_view(stamped(GetParam(), 0x3FFFFF, 0, box)))) << box;
}

std::string name(const ::testing::TestParamInfo<Case>& info) {
    return std::string(demo::layout_name(info.param.layout)) + "_" + std::to_string(info.param.width) + "x" +
           std::to_string(info.param.height);
}

INSTANTIATE_TEST_SUITE_P(Layouts, StampTest,
                         ::testing::Values(Case{PixelLayout::NV12, 1280, 720}, Case{PixelLayout::YUY2, 640, 360},
                                           Case{PixelLayout::RGB24, 320, 180}, Case{PixelLayout::NV12, 1920, 1080}),
                         name);

TEST(StampAge, CountsAcrossTheWrap) {
    const std::uint64_t base = std::uint64_t(demo::kStampModulus) * 1000;
    EXPECT_EQ(demo::stamp_age_ms(100, base + 350), 250);
    EXPECT_EQ(demo::stamp_age_ms(demo::kStampModulus - 10, base + 5), 15);
    EXPECT_EQ(demo::stamp_age_ms(42, base + 42), 0);
}

}  // namespace
