// Every uncompressed subtype into both output layouts, against pictures and layouts computed in
// the test; and no sample or destination too small for a conversion is touched past its end.
#include "capture/sample_conversion.h"
#include "capture/sws_to_bgr24.h"
#include "tests/capture/reference_picture.h"

extern "C" {
#include <libavutil/pixfmt.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

namespace {

using reference::Picture;

constexpr int W = 64, H = 48;

// The conversion as the capture thread calls it; the swscale rows keep a converter of their own.
using Convert = std::function<bool(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*, size_t)>;

struct Case {
    std::string name;
    std::function<std::vector<uint8_t>(const Picture&)> sample;
    int layout;
    Convert convert;
    int worst;      // largest difference allowed for one byte
    double mean;    // mean difference allowed
};

Convert sws(int format) {
    auto converter = std::make_shared<SwsToBgr24>();
    return [converter, format](const uint8_t* s, size_t n, uint32_t w, uint32_t h, uint8_t* d, size_t dn) {
        return converter->convert(format, s, n, w, h, d, dn);
    };
}

using ScratchConvert = bool (*)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*, size_t, std::vector<uint8_t>&);

// A conversion with an intermediate buffer of its own, kept across calls as the engine keeps it.
Convert withScratch(ScratchConvert convert) {
    auto scratch = std::make_shared<std::vector<uint8_t>>();
    return [scratch, convert](const uint8_t* s, size_t n, uint32_t w, uint32_t h, uint8_t* d, size_t dn) {
        return convert(s, n, w, h, d, dn, *scratch);
    };
}

std::vector<Case> cases() {
    return {
        {"NV12_to_BGR", reference::nv12, 0, capture::nv12_to_bgr24, 12, 2.5},
        {"I420_to_BGR", reference::i420, 0, capture::i420_to_bgr24, 12, 2.5},
        {"YUY2_to_BGR", reference::yuy2, 0, sws(AV_PIX_FMT_YUYV422), 12, 2.5},
        {"RGB24_to_BGR", reference::rgb24Sample, 0, capture::rgb24_to_bgr24, 0, 0},
        {"P010_to_BGR", reference::p010, 0, sws(AV_PIX_FMT_P010LE), 12, 2.5},
        {"NV12_to_NV12", reference::nv12, 1, capture::nv12_to_nv12, 0, 0},
        {"YUY2_to_NV12", reference::yuy2, 1, withScratch(capture::yuy2_to_nv12), 2, 0.5},
        {"I420_to_NV12", reference::i420, 1, capture::i420_to_nv12, 0, 0},
        {"P010_to_NV12", reference::p010, 1, capture::p010_to_nv12, 1, 0.6},
        {"RGB24_to_NV12", reference::rgb24Sample, 1, withScratch(capture::rgb24_to_nv12), 3, 1.0},
    };
}

class Conversion : public ::testing::TestWithParam<Case> {};

TEST_P(Conversion, MatchesTheReferencePicture) {
    const Case& c = GetParam();
    // Twice per size: the cached swscale context is reused. Chroma is subsampled in the sample
    // but not in the reference picture, hence the tolerances of the BGR rows. At width 62
    // swscale's vector code runs past a row's end and libyuv's YUY2ToNV12 mixes up chroma.
    for (auto [w, h, seed] : {std::tuple{W, H, 0}, {W, H, 1}, {62, 46, 0}, {62, 46, 1}}) {
        const Picture picture = reference::smoothPicture(w, h, seed);
        const std::vector<uint8_t> sample = c.sample(picture);
        const std::vector<uint8_t> expected = c.layout == 0 ? reference::bottomUpBgr(picture) : reference::nv12(picture);
        const std::vector<uint8_t> wanted = c.name == "RGB24_to_BGR" ? sample : expected;
        // Guard bytes after the frame show any write past it.
        std::vector<uint8_t> out(capture::frame_bytes(w, h, c.layout) + 64, 0xEE);
        ASSERT_TRUE(c.convert(sample.data(), sample.size(), w, h, out.data(), out.size() - 64));
        const auto d = reference::compare(wanted, out.data());
        EXPECT_LE(d.worst, c.worst) << w << "x" << h << " seed " << seed;
        EXPECT_LE(d.mean, c.mean) << w << "x" << h << " seed " << seed;
        EXPECT_EQ(std::count(out.end() - 64, out.end(), 0xEE), 64) << w << "x" << h;
    }
}

// A buffer one byte short of what the subtype and size need, held in an allocation of exactly
// that size (the sanitizer build sees any read past it): dropped, the destination untouched.
TEST_P(Conversion, ShortSampleIsDroppedUnread) {
    const Case& c = GetParam();
    const std::vector<uint8_t> full = c.sample(reference::smoothPicture(W, H));
    for (size_t length : {full.size() - 1, size_t(W) * H, size_t(0)}) {
        auto sample = std::make_unique<uint8_t[]>(length + 1);
        std::copy(full.begin(), full.begin() + length, sample.get());
        std::vector<uint8_t> out(capture::frame_bytes(W, H, c.layout), 0xEE);
        EXPECT_FALSE(c.convert(sample.get(), length, W, H, out.data(), out.size())) << length;
        EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), static_cast<long>(out.size())) << length;
    }
}

TEST_P(Conversion, SmallDestinationIsRefused) {
    const Case& c = GetParam();
    const std::vector<uint8_t> sample = c.sample(reference::smoothPicture(W, H));
    std::vector<uint8_t> out(capture::frame_bytes(W, H, c.layout) - 1, 0xEE);
    EXPECT_FALSE(c.convert(sample.data(), sample.size(), W, H, out.data(), out.size()));
    EXPECT_FALSE(c.convert(sample.data(), sample.size(), W, H, nullptr, 0));
    EXPECT_FALSE(c.convert(nullptr, sample.size(), W, H, out.data(), out.size()));
}

// Odd sizes. At exactly the sizes the layouts give (truncating halves) a conversion that needs
// whole chroma pairs refuses and touches nothing; with room for the whole pairs it converts.
// Neither writes past the end of the destination it was given.
TEST_P(Conversion, OddSizesStayInsideTheirBuffers) {
    const Case& c = GetParam();
    constexpr size_t kGuard = 64;
    const std::string source = c.name.substr(0, c.name.find('_'));
    for (auto [w, h] : {std::pair{33, 17}, {1, 1}, {2, 3}, {5, 2}}) {
        const size_t pixels = size_t(w) * h, pairs = size_t((w + 1) / 2) * ((h + 1) / 2);
        size_t nominal = pixels * 3, whole = pixels * 3;  // RGB24
        if (source == "NV12" || source == "I420") nominal = pixels * 3 / 2, whole = pixels + 2 * pairs;
        if (source == "YUY2") nominal = pixels * 2, whole = size_t(h) * 4 * ((w + 1) / 2);
        if (source == "P010") nominal = pixels * 3, whole = 2 * pixels + 4 * pairs;
        const size_t frame = capture::frame_bytes(w, h, c.layout);
        const size_t roomy = c.layout == 0 ? frame : pixels + 2 * pairs;
        // At the nominal sizes only these convert (BGR needs no more room than w * h * 3): RGB24
        // has no chroma; at an even width a YUY2 row of w * 2 bytes holds whole pairs; and I420's
        // chroma rows, w / 2 apart, end inside w * h * 3 / 2 bytes at 2x3 and 5x2.
        const bool small = (w == 2 && h == 3) || (w == 5 && h == 2);
        const bool nominal_converts = c.name == "RGB24_to_BGR" || (c.name == "YUY2_to_BGR" && w % 2 == 0) ||
                                      (c.name == "I420_to_BGR" && small);
        for (bool room : {false, true}) {
            const std::vector<uint8_t> sample(room ? whole : nominal, 0x80);
            const size_t size = room ? roomy : frame;
            std::vector<uint8_t> out(size + kGuard, 0xEE);
            const bool converted = c.convert(sample.data(), sample.size(), w, h, out.data(), size);
            const std::string where = std::to_string(w) + "x" + std::to_string(h) + (room ? " with room" : " nominal");
            EXPECT_EQ(converted, room || nominal_converts) << where;
            EXPECT_EQ(std::count(out.end() - kGuard, out.end(), 0xEE), long(kGuard)) << where;
            if (!converted) {
                EXPECT_EQ(std::count(out.begin(), out.end(), 0xEE), long(out.size())) << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Subtypes, Conversion, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// The composed P010 to NV12 keeps the high byte of every 16-bit sample, and a negative height
// flips the picture as libyuv's functions do.
TEST(P010ToNV12, KeepsTheHighByteAndFlipsOnNegativeHeight) {
    constexpr int w = 6, h = 4;
    std::vector<uint16_t> y(w * h), uv(w * h / 2);
    for (size_t i = 0; i < y.size(); ++i) y[i] = static_cast<uint16_t>((i * 37 % 1024) << 6);
    for (size_t i = 0; i < uv.size(); ++i) uv[i] = static_cast<uint16_t>(((i * 91 + 5) % 1024) << 6);
    std::vector<uint8_t> dy(w * h), duv(w * h / 2);
    ASSERT_EQ(capture::P010ToNV12(y.data(), w, uv.data(), w, dy.data(), w, duv.data(), w, w, h), 0);
    for (size_t i = 0; i < y.size(); ++i) EXPECT_EQ(dy[i], y[i] >> 8);
    for (size_t i = 0; i < uv.size(); ++i) EXPECT_EQ(duv[i], uv[i] >> 8);
    ASSERT_EQ(capture::P010ToNV12(y.data(), w, uv.data(), w, dy.data(), w, duv.data(), w, w, -h), 0);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) EXPECT_EQ(dy[row * w + x], y[(h - 1 - row) * w + x] >> 8);
    for (int row = 0; row < h / 2; ++row)
        for (int x = 0; x < w; ++x) EXPECT_EQ(duv[row * w + x], uv[(h / 2 - 1 - row) * w + x] >> 8);
}

TEST(SwsToBgr24, RebuildsItsContextOnlyWhenFormatOrSizeChanges) {
    SwsToBgr24 converter;
    const Picture p = reference::smoothPicture(W, H);
    const auto yuy2 = reference::yuy2(p);
    std::vector<uint8_t> out(W * H * 3);
    ASSERT_TRUE(converter.convert(AV_PIX_FMT_YUYV422, yuy2.data(), yuy2.size(), W, H, out.data(), out.size()));
    SwsContext* first = converter.scaler.context();
    ASSERT_TRUE(converter.convert(AV_PIX_FMT_YUYV422, yuy2.data(), yuy2.size(), W, H, out.data(), out.size()));
    EXPECT_EQ(converter.scaler.context(), first);
    const auto p010 = reference::p010(p);
    ASSERT_TRUE(converter.convert(AV_PIX_FMT_P010LE, p010.data(), p010.size(), W, H, out.data(), out.size()));
    EXPECT_EQ(converter.scaler.sourceFormat(), AV_PIX_FMT_P010LE);
    converter.release();
    EXPECT_EQ(converter.scaler.context(), nullptr);
    EXPECT_EQ(converter.scaler.sourceFormat(), -1);
    EXPECT_EQ(converter.scaler.sourceWidth(), 0);
    ASSERT_TRUE(converter.convert(AV_PIX_FMT_YUYV422, yuy2.data(), yuy2.size(), W, H, out.data(), out.size()));
    EXPECT_NE(converter.scaler.context(), nullptr);
}

}  // namespace
