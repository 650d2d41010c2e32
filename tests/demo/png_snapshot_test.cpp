// Snapshots of pictures in each delivered layout, decoded again and compared with the colours
// computed here from the layout's definition (BT.601 limited range for the YUV layouts).
#include "demo/consumer/png_snapshot.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using demo::Picture;
using demo::PixelLayout;

// Both sizes are even and so are the quadrant edges at 32 and 24, so in the picture built here no
// chroma sample covers two colours.
constexpr int kWidth = 64, kHeight = 48;

struct Rgb {
    int r, g, b;
};

// The picture's own colour at (x, y), top row first: four quadrants of different colours.
void yuv_at(int x, int y, int* Y, int* U, int* V) {
    // The right half adds 1 and the lower half adds 2: (40, 10) gives 1 and (40, 30) gives 3.
    const int q = (x < kWidth / 2 ? 0 : 1) + (y < kHeight / 2 ? 0 : 2);
    // Each row holds Y, U, V. The first one runs through rgb_of as c = 75.66, d = -38, e = 112 and
    // comes out as 254, 0, 0, a plain red.
    static const int table[4][3] = {{81, 90, 240}, {145, 54, 34}, {41, 240, 110}, {210, 16, 146}};
    *Y = table[q][0];
    *U = table[q][1];
    *V = table[q][2];
}

// Luma 16 is black and 235 is white, so the factor 1.164 stretches 219 steps to 255. Clamping
// comes before rounding, because saturated colours land slightly outside 0 to 255 and must still
// fit a byte.
Rgb rgb_of(int Y, int U, int V) {
    const double c = 1.164 * (Y - 16), d = U - 128, e = V - 128;
    auto clip = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
    return {clip(c + 1.596 * e), clip(c - 0.392 * d - 0.813 * e), clip(c + 2.017 * d)};
}

Rgb rgb_at(int x, int y) {
    int Y, U, V;
    yuv_at(x, y, &Y, &U, &V);
    return rgb_of(Y, U, V);
}

// Builds the same four quadrants in the asked layout. The buffer is exactly picture_bytes long,
// which the refusal test relies on when it takes one byte away.
Picture make(PixelLayout layout) {
    Picture p{layout, kWidth, kHeight, std::vector<std::uint8_t>(demo::picture_bytes(layout, kWidth, kHeight))};
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            int Y, U, V;
            yuv_at(x, y, &Y, &U, &V);
            const std::size_t i = static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x);
            switch (layout) {
            case PixelLayout::NV12:
                p.data[i] = static_cast<std::uint8_t>(Y);
                // One U, V pair serves a block of 2 by 2 pixels and is written when the loop meets
                // the block's top left pixel.
                if (x % 2 == 0 && y % 2 == 0) {
                    // The chroma plane follows the 3072 luma bytes, and each of its rows is again
                    // kWidth bytes long. Pixel (2, 2) gives 3072 + 64 + 2 = 3138.
                    const std::size_t c = kWidth * kHeight + static_cast<std::size_t>(y / 2) * kWidth +
                                          static_cast<std::size_t>(x);
                    p.data[c] = static_cast<std::uint8_t>(U);
                    p.data[c + 1] = static_cast<std::uint8_t>(V);
                }
                break;
            case PixelLayout::YUY2:
                p.data[i * 2] = static_cast<std::uint8_t>(Y);
                // Even pixels carry U and odd ones V, so two neighbours share one pair in the byte
                // order Y, U, Y, V.
                p.data[i * 2 + 1] = static_cast<std::uint8_t>(x % 2 == 0 ? U : V);
                break;
            default: {
                const Rgb c = rgb_of(Y, U, V);
                // RGB24 is stored bottom row first with blue leading: the top left pixel goes to
                // row 47, at byte 47 * 64 * 3 = 9024.
                std::uint8_t* px = &p.data[(static_cast<std::size_t>(kHeight - 1 - y) * kWidth + static_cast<std::size_t>(x)) * 3];
                px[0] = static_cast<std::uint8_t>(c.b);
                px[1] = static_cast<std::uint8_t>(c.g);
                px[2] = static_cast<std::uint8_t>(c.r);
            }
            }
        }
    return p;
}

// The PNG file decoded to RGB24 rows, top row first.
std::vector<std::uint8_t> decode(const std::string& path, int* width, int* height) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_PNG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // Stays empty, with width and height untouched, unless decoding succeeds and yields RGB24. The
    // caller's zero sizes then fail its assertions before it indexes the result.
    std::vector<std::uint8_t> rgb;
    if (avcodec_open2(ctx, codec, nullptr) == 0 && av_new_packet(packet, static_cast<int>(file.size())) == 0) {
        // The bytes are copied because av_new_packet allocates the padding that the decoder may
        // read past the end.
        std::copy(file.begin(), file.end(), packet->data);
        if (avcodec_send_packet(ctx, packet) == 0 && avcodec_receive_frame(ctx, frame) == 0 &&
            frame->format == AV_PIX_FMT_RGB24) {
            *width = frame->width;
            *height = frame->height;
            // Rows are copied one by one, since linesize can be larger than the three bytes per
            // pixel in use.
            for (int y = 0; y < frame->height; ++y)
                rgb.insert(rgb.end(), frame->data[0] + y * frame->linesize[0],
                           frame->data[0] + y * frame->linesize[0] + frame->width * 3);
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return rgb;
}

class PngTest : public ::testing::TestWithParam<PixelLayout> {};

TEST_P(PngTest, KeepsColoursAndOrientation) {
    // mkdtemp writes the final name over the X characters, so this has to be a modifiable array.
    char folder[] = "/tmp/vyx-png-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/snapshot.png";
    std::string error;
    ASSERT_TRUE(demo::write_png(make(GetParam()), path, &error)) << error;
    int width = 0, height = 0;
    const std::vector<std::uint8_t> rgb = decode(path, &width, &height);
    ASSERT_EQ(width, kWidth);
    ASSERT_EQ(height, kHeight);
    // Away from quadrant edges, where 4:2:0 and 4:2:2 chroma is shared between colours.
    for (int y : {4, 20, 28, 44})
        for (int x : {4, 28, 36, 60}) {
            const Rgb want = rgb_at(x, y);
            const std::uint8_t* got = &rgb[(static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)) * 3];
            // Four levels of slack absorb rounding in the conversion. The quadrants differ by far
            // more, so a flipped picture or swapped channels would still fail.
            EXPECT_NEAR(got[0], want.r, 4) << x << "," << y;
            EXPECT_NEAR(got[1], want.g, 4) << x << "," << y;
            EXPECT_NEAR(got[2], want.b, 4) << x << "," << y;
        }
    // The file goes first, because a folder can only be removed once it is empty.
    std::remove(path.c_str());
    std::remove(folder);
}

TEST_P(PngTest, RefusesShortPicturesAndUnwritablePlaces) {
    Picture p = make(GetParam());
    std::string error;
    EXPECT_FALSE(demo::write_png(p, "/nonexistent-folder/x.png", &error));
    EXPECT_FALSE(error.empty());
    // With one byte missing the data no longer fills the layout. The exact message shows that the
    // size was the reason and not the path.
    p.data.pop_back();
    EXPECT_FALSE(demo::write_png(p, "/tmp/never-written.png", &error));
    EXPECT_EQ(error, "no complete picture");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PngTest, ::testing::Values(PixelLayout::RGB24, PixelLayout::YUY2, PixelLayout::NV12),
                         [](const ::testing::TestParamInfo<PixelLayout>& info) {
                             // The name becomes part of the test's name, where googletest takes
                             // only letters, digits and underscores.
                             return std::string(demo::layout_name(info.param));
                         });

}  // namespace
