// The MJPEG decoder against JPEGs written by libjpeg from the test picture's own Y'CbCr values.
#include "capture/mjpeg_decoder.h"
#include "capture/sample_conversion.h"
#include "tests/capture/reference_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <gtest/gtest.h>

namespace {

using reference::JpegSampling;
using reference::Picture;

constexpr uint32_t W = 64, H = 48;

// When ok is false, frame still has its full size but its contents mean nothing, so the tests
// check ok before comparing pixels.
struct Decoded {
    bool ok;
    std::vector<uint8_t> frame;
};

// Decodes one sample through the entry point for the layout: 0 gives BGR, anything else NV12. Each
// call gets a new buffer filled with 0xEE, so a byte the decoder leaves unwritten keeps that value
// instead of pixels from an earlier call. At 64x48 the BGR picture takes 64 * 48 * 3 = 9216 bytes
// and the NV12 one 4608.
Decoded decodeInto(MjpegDecoder& decoder, const std::vector<uint8_t>& jpeg, int layout, uint32_t w = W,
                   uint32_t h = H) {
    Decoded d{false, std::vector<uint8_t>(capture::frame_bytes(w, h, layout), 0xEE)};
    if (layout == 0) {
        AVFrame* f = decoder.decode_bgr24(jpeg.data(), jpeg.size(), w, h, d.frame.data());
        d.ok = f != nullptr;
        if (f) {
            EXPECT_EQ(f->width, int(w));
            EXPECT_EQ(f->height, int(h));
            // Rows must be packed: 64 pixels give a line of 192 bytes with no alignment padding,
            // which the comparison with the reference relies on.
            EXPECT_EQ(f->linesize[0], int(w * 3));
            // The returned frame must point at the caller's buffer, so the picture is already in
            // place without a further copy.
            EXPECT_EQ(f->data[0], d.frame.data());
        }
    } else {
        // The chroma plane follows the luma directly, at offset 64 * 48 = 3072 for the default
        // size.
        d.ok = decoder.decode_nv12(jpeg.data(), jpeg.size(), w, h, d.frame.data(), d.frame.data() + w * h);
    }
    return d;
}

struct JpegCase {
    const char* name;
    JpegSampling sampling;
    int layout;
};

class MjpegPicture : public ::testing::TestWithParam<JpegCase> {};

// The sample and the expected bytes come from the same picture, so what differs is JPEG loss,
// chroma resampling and rounding. The limits allow for these: 10 for a single byte and 2 on
// average, the average catching a small shift spread over the whole picture.
TEST_P(MjpegPicture, MatchesTheReference) {
    const auto& c = GetParam();
    MjpegDecoder decoder;
    const Picture p = reference::smoothPicture(W, H);
    const auto result = decodeInto(decoder, reference::jpeg(p, c.sampling), c.layout);
    ASSERT_TRUE(result.ok);
    const auto expected = c.layout == 0 ? reference::bottomUpBgr(p) : reference::nv12(p);
    const auto d = reference::compare(expected, result.frame.data());
    EXPECT_LE(d.worst, 10);
    EXPECT_LE(d.mean, 2.0);
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Samplings, MjpegPicture,
                         ::testing::Values(JpegCase{"I420_to_BGR", JpegSampling::S420, 0},
                                           JpegCase{"I422_to_BGR", JpegSampling::S422, 0},
                                           JpegCase{"I420_to_NV12", JpegSampling::S420, 1},
                                           JpegCase{"I422_to_NV12", JpegSampling::S422, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MjpegDecoder, OpensOncePerSizeAndReopensForAnother) {
    MjpegDecoder decoder;
    const auto jpeg = reference::jpeg(reference::smoothPicture(W, H), JpegSampling::S420);
    ASSERT_TRUE(decodeInto(decoder, jpeg, 0).ok);
    AVCodecContext* first = decoder.context;
    // The layout changes here but the size does not, so the context opened for BGR must also serve
    // NV12.
    ASSERT_TRUE(decodeInto(decoder, jpeg, 1).ok);
    EXPECT_EQ(decoder.context, first);
    EXPECT_EQ(decoder.width, W);
    // Another run size opens anew; this JPEG is not of that size and is dropped.
    EXPECT_FALSE(decodeInto(decoder, jpeg, 0, 32, 32).ok);
    // The failed decode still leaves the decoder set to the new size, which lets the 32x32 sample
    // below decode.
    EXPECT_EQ(decoder.width, 32u);
    const auto small = reference::jpeg(reference::smoothPicture(32, 32), JpegSampling::S420);
    EXPECT_TRUE(decodeInto(decoder, small, 0, 32, 32).ok);
    decoder.close();
    EXPECT_EQ(decoder.context, nullptr);
    EXPECT_EQ(decoder.width, 0u);
}

// Covers a valid pointer with length 0 and a null pointer with length 10. Both must be refused
// before the context is opened, which the null context at the end shows.
TEST(MjpegDecoder, EmptySampleDoesNotOpenTheDecoder) {
    MjpegDecoder decoder;
    std::vector<uint8_t> frame(W * H * 3);
    const uint8_t byte = 0;
    EXPECT_EQ(decoder.decode_bgr24(&byte, 0, W, H, frame.data()), nullptr);
    EXPECT_EQ(decoder.decode_bgr24(nullptr, 10, W, H, frame.data()), nullptr);
    EXPECT_FALSE(decoder.decode_nv12(&byte, 0, W, H, frame.data(), frame.data() + W * H));
    EXPECT_EQ(decoder.context, nullptr);
}

// Truncated, headless and garbage samples are dropped and the next good one decodes (after good
// ones too, whose tables the decoder keeps); 4:4:4 and grey pictures publish nothing.
TEST(MjpegDecoder, BadSamplesAreDroppedAndTheNextGoodOneDecodes) {
    const Picture p = reference::smoothPicture(W, H);
    const auto good = reference::jpeg(p, JpegSampling::S420);
    std::vector<uint8_t> truncated(good.begin(), good.begin() + good.size() / 3);
    std::vector<uint8_t> garbage(4096);
    // Yields the same bytes on every run: 7, 138, 13 and so on. Each byte is 131 above the last
    // modulo 256, so 0xFF is followed by 0x82 and the JPEG start marker 0xFF 0xD8 never occurs.
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 131 + 7);
    std::vector<uint8_t> headless = good;
    // Wipes the start marker and the first headers but leaves the coded picture data further on.
    std::fill(headless.begin(), headless.begin() + 64, 0x00);
    std::vector<uint8_t> scrambled = good;
    // Changes bytes 20, 23, 26 and so on, so the start marker survives while headers and coded
    // data are both damaged.
    for (size_t i = 20; i < scrambled.size(); i += 3) scrambled[i] ^= 0x5A;
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
        {"truncated", truncated},
        {"headless", headless},
        {"garbage", garbage},
        {"scrambled", scrambled},
        {"4:4:4", reference::jpeg(p, JpegSampling::S444)},
        {"grey", reference::jpeg(p, JpegSampling::Grey)},
    };
    for (int layout : {0, 1}) {
        // One decoder takes all the bad samples of a layout in turn, so state left by any of them
        // would show in the good decode that follows.
        MjpegDecoder decoder;
        ASSERT_TRUE(decodeInto(decoder, good, layout).ok);
        for (const auto& [name, sample] : bad) {
            // A scrambled entropy stream may still decode to some picture; it must not crash.
            const bool mayDecode = std::string(name) == "scrambled";
            const auto r = decodeInto(decoder, sample, layout);
            if (!mayDecode) {
                EXPECT_FALSE(r.ok) << name << " layout " << layout;
            }
            const auto next = decodeInto(decoder, good, layout);
            ASSERT_TRUE(next.ok) << "after " << name << " layout " << layout;
            const auto expected = layout == 0 ? reference::bottomUpBgr(p) : reference::nv12(p);
            EXPECT_LE(reference::compare(expected, next.frame.data()).mean, 2.0) << "after " << name;
        }
    }
}

// The expected scratch size is 64 * 48 * 3 / 2 = 4608 bytes, that of a 4:2:0 picture. An unchanged
// data pointer after the second decode shows that the storage was not reallocated, and close must
// keep it too.
TEST(MjpegDecoder, ScratchOfA422PictureGrowsOnceAndIsKept) {
    MjpegDecoder decoder;
    const auto jpeg = reference::jpeg(reference::smoothPicture(W, H), JpegSampling::S422);
    ASSERT_TRUE(decodeInto(decoder, jpeg, 1).ok);
    EXPECT_EQ(decoder.scratch.size(), W * H * 3 / 2);
    const uint8_t* storage = decoder.scratch.data();
    ASSERT_TRUE(decodeInto(decoder, jpeg, 1).ok);
    EXPECT_EQ(decoder.scratch.data(), storage);
    decoder.close();
    EXPECT_EQ(decoder.scratch.size(), W * H * 3 / 2);
}

}  // namespace
