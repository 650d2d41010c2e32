// Frames of declared test cameras: size and layout of every subtype, the picture checked against
// the patterns computed here, the frame number, and the delivered rate.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>

#include "platform/mfapi.h"
#include "tests/mf/pattern_reference.h"
#include "tests/mf/test_cameras.h"

namespace {

using Clock = std::chrono::steady_clock;
using reference::Yuv;

// The Y, U and V a frame holds at (x, y), by the subtype's layout.
using Sampler = std::function<Yuv(const std::vector<uint8_t>&, uint32_t x, uint32_t y)>;

// Compares the pixels of delivered frames with pictures computed separately by the reference
// functions. For raw subtypes, a table of these entries supplies the expected frame size and a
// sampler that finds Y, U and V at a pixel; MJPEG frames are decoded first and sampled from the
// decoded planes. In both cases the time stamp gives the frame number, the number and the pattern
// give the probe points and their colours, and the comparison allows a small tolerance. Further
// tests read the number drawn in the picture and measure how fast frames arrive.
struct Layout {
    const char* name;
    GUID subtype;
    size_t (*bytes)(uint32_t w, uint32_t h);
    Sampler (*sampler)(uint32_t w, uint32_t h);
};

// A full Y plane is followed by rows of U and V pairs, one pair for 2x2 pixels. At 320x240, pixel
// (3, 2) has its Y at 2 * 320 + 3 = 643, its U at 76800 + 320 + 2 = 77122 and its V one byte
// later.
Sampler nv12(uint32_t w, uint32_t h) {
    // Width and height are captured by value because the returned sampler outlives this call.
    return [w, h](const std::vector<uint8_t>& f, uint32_t x, uint32_t y) {
        const size_t c = size_t(w) * h + size_t(y / 2) * w + (x / 2) * 2;
        return Yuv{double(f[size_t(y) * w + x]), double(f[c]), double(f[c + 1])};
    };
}
// The chroma samples lie in two separate quarter-size planes, U before V. At 320x240 U starts at
// 76800 and V at 76800 + 19200 = 96000.
Sampler i420(uint32_t w, uint32_t h) {
    return [w, h](const std::vector<uint8_t>& f, uint32_t x, uint32_t y) {
        const size_t u = size_t(w) * h + size_t(y / 2) * (w / 2) + x / 2;
        return Yuv{double(f[size_t(y) * w + x]), double(f[u]), double(f[u + size_t(w / 2) * (h / 2)])};
    };
}
// Two neighbouring pixels share four bytes in the order Y, U, Y, V. For x = 3 in the first row the
// group starts at byte 4, so Y is byte 6, U byte 5 and V byte 7. The height is not needed; the
// parameter is there to fit the table's function type.
Sampler yuy2(uint32_t w, uint32_t) {
    return [w](const std::vector<uint8_t>& f, uint32_t x, uint32_t y) {
        const size_t pair = size_t(y) * w * 2 + (x / 2) * 4;
        return Yuv{double(f[pair + (x % 2) * 2]), double(f[pair + 1]), double(f[pair + 3])};
    };
}
Sampler p010(uint32_t w, uint32_t h) {
    // 10-bit values in the high bits of little-endian words, compared at 8 bits.
    return [w, h](const std::vector<uint8_t>& f, uint32_t x, uint32_t y) {
        auto word = [&](size_t at) {
            const unsigned value = f[at] | (unsigned(f[at + 1]) << 8);
            EXPECT_EQ(value & 0x3F, 0u) << "the low 6 bits are zero";
            // Shifting gives the 10-bit value and dividing by 4 brings it to the 8-bit scale with
            // its fraction kept: 0x8000 becomes 512, then 128.
            return (value >> 6) / 4.0;
        };
        // The same arrangement as NV12 with offsets doubled, since a sample takes two bytes.
        const size_t c = size_t(w) * h * 2 + size_t(y / 2) * w * 2 + (x / 2) * 4;
        return Yuv{word((size_t(y) * w + x) * 2), word(c), word(c + 2)};
    };
}
Sampler rgb24(uint32_t w, uint32_t h) {
    // Bottom-up rows of B, G, R: converted to limited-range YUV with the test's own formula.
    return [w, h](const std::vector<uint8_t>& f, uint32_t x, uint32_t y) {
        // The top picture row is stored last: at 320x240, pixel (0, 0) is found at 239 * 320 * 3 =
        // 229440. Rows are taken to follow each other without padding, which fits a width of 320,
        // whose 960 bytes are a multiple of 4.
        const size_t at = (size_t(h - 1 - y) * w + x) * 3;
        return reference::limited(Rgb{f[at + 2], f[at + 1], f[at]});
    };
}

// Widening w first makes the whole product size_t arithmetic. A 320x240 frame takes 115200 bytes.
size_t bytes420(uint32_t w, uint32_t h) { return size_t(w) * h * 3 / 2; }
size_t bytes422(uint32_t w, uint32_t h) { return size_t(w) * h * 2; }
// Serves two layouts: RGB24 has three bytes a pixel, and P010 has one and a half samples of two
// bytes each.
size_t bytes3(uint32_t w, uint32_t h) { return size_t(w) * h * 3; }

// The name goes into the camera declaration and the GUID into the type request, so both must mean
// the same subtype.
const Layout kLayouts[] = {
    {"NV12", MFVideoFormat_NV12, bytes420, nv12}, {"I420", MFVideoFormat_I420, bytes420, i420},
    {"YUY2", MFVideoFormat_YUY2, bytes422, yuy2}, {"P010", MFVideoFormat_P010, bytes3, p010},
    {"RGB24", MFVideoFormat_RGB24, bytes3, rgb24},
};

class MfFrames : public MfTest {};

// Time stamps count 100 ns units, so number = time * fps / 10000000. Rounding matters: frame 1 at
// 60 fps may be stamped 166666, which gives 0.999996 and would be cut down to 0.
uint64_t frameNumber(LONGLONG time, unsigned fps) { return uint64_t(std::llround(double(time) * fps / 1e7)); }

TEST_F(MfFrames, RawFramesHoldTheDrawnPictureInTheSubtypesLayout) {
    const uint32_t w = 320, h = 240;
    for (const Layout& layout : kLayouts)
        for (int pattern = 0; pattern < 4; ++pattern) {
            const std::string stem = std::string(layout.name) + "-" + std::to_string(pattern);
            cameras_.declare(stem, cameraJson("Cam", {format(layout.name, w, h, 60)}, pattern));
            auto camera = openCamera(stem);
            ASSERT_TRUE(camera.reader) << stem;
            ASSERT_EQ(setType(camera.reader.get(), layout.subtype, w, h, 60), S_OK) << stem;
            for (int i = 0; i < 3; ++i) {
                const Read read = readOne(camera.reader.get());
                ASSERT_EQ(read.hr, S_OK) << stem;
                ASSERT_EQ(read.bytes.size(), layout.bytes(w, h)) << stem;
                // The number comes from the time stamp and not from the loop counter, so the check
                // does not depend on which frames the reader happened to deliver.
                const uint64_t n = frameNumber(read.time, 60);
                const Sampler at = layout.sampler(w, h);
                for (const auto& probe : reference::probes(pattern, n, w, h)) {
                    const Yuv want = reference::limited(probe.colour);
                    const Yuv got = at(read.bytes, probe.x, probe.y);
                    // 2.5 steps of 255 leave room for rounding in the colour conversion, but not
                    // for a wrong range or swapped chroma in a strong colour.
                    EXPECT_NEAR(got.y, want.y, 2.5) << stem << " frame " << n << " at " << probe.x << "," << probe.y;
                    EXPECT_NEAR(got.u, want.u, 2.5) << stem << " frame " << n << " at " << probe.x << "," << probe.y;
                    EXPECT_NEAR(got.v, want.v, 2.5) << stem << " frame " << n << " at " << probe.x << "," << probe.y;
                }
            }
        }
}

// Decodes a JPEG image with libavcodec's MJPEG decoder into full-range planar YUV.
struct DecodedJpeg {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    // A shift of 1 halves both directions. decodeJpeg accepts only 4:2:0 pictures, so these
    // defaults hold for what it returns.
    int chromaShiftX = 1, chromaShiftY = 1;
    Yuv at(uint32_t x, uint32_t yy) const {
        // The planes are stored without row padding. For even widths this is the stored chroma row
        // length: 640 gives 320.
        const size_t cw = size_t(width) >> chromaShiftX;
        const size_t c = size_t(yy >> chromaShiftY) * cw + (x >> chromaShiftX);
        return Yuv{double(y[size_t(yy) * width + x]), double(u[c]), double(v[c])};
    }
};
// Succeeds only for a picture that decodes as full-range 4:2:0. It appends to the planes, so the
// caller passes a fresh object.
bool decodeJpeg(const std::vector<uint8_t>& bytes, DecodedJpeg& out) {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // av_new_packet allocates the padding that libavcodec's decoders require behind the data; the
    // bytes are copied in because the vector does not promise it.
    bool ok = avcodec_open2(context, codec, nullptr) == 0 && av_new_packet(packet, int(bytes.size())) == 0;
    if (ok) {
        std::memcpy(packet->data, bytes.data(), bytes.size());
        ok = avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, frame) == 0;
    }
    if (ok) {
        ok = frame->format == AV_PIX_FMT_YUVJ420P;
        out.width = frame->width;
        out.height = frame->height;
        const int cw = (frame->width + 1) / 2, ch = (frame->height + 1) / 2;
        // Copied row by row because linesize may exceed the visible width; the extra bytes must
        // not reach the packed planes.
        for (int row = 0; ok && row < frame->height; ++row)
            out.y.insert(out.y.end(), frame->data[0] + row * frame->linesize[0], frame->data[0] + row * frame->linesize[0] + frame->width);
        for (int row = 0; ok && row < ch; ++row) {
            out.u.insert(out.u.end(), frame->data[1] + row * frame->linesize[1], frame->data[1] + row * frame->linesize[1] + cw);
            out.v.insert(out.v.end(), frame->data[2] + row * frame->linesize[2], frame->data[2] + row * frame->linesize[2] + cw);
        }
    }
    // There is no early return above, so the three releases run after a failure too.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return ok;
}

TEST_F(MfFrames, MjpegFramesAreJpegImagesOfTheDrawnPicture) {
    const uint32_t w = 640, h = 480;
    for (int pattern = 0; pattern < 4; ++pattern) {
        const std::string stem = "mjpg-" + std::to_string(pattern);
        cameras_.declare(stem, cameraJson("Cam", {format("MJPG", w, h, 30)}, pattern));
        auto camera = openCamera(stem);
        ASSERT_TRUE(camera.reader);
        ASSERT_EQ(setType(camera.reader.get(), MFVideoFormat_MJPG, w, h, 30), S_OK);
        for (int i = 0; i < 2; ++i) {
            const Read read = readOne(camera.reader.get());
            ASSERT_EQ(read.hr, S_OK);
            // An assertion, because the next lines index the first bytes and must not run on an
            // empty frame.
            ASSERT_GT(read.bytes.size(), 4u);
            EXPECT_EQ(read.bytes[0], 0xFF);
            EXPECT_EQ(read.bytes[1], 0xD8) << "starts with a JPEG start-of-image marker";
            DecodedJpeg picture;
            ASSERT_TRUE(decodeJpeg(read.bytes, picture)) << stem;
            ASSERT_EQ(picture.width, int(w));
            ASSERT_EQ(picture.height, int(h));
            const uint64_t n = frameNumber(read.time, 30);
            for (const auto& probe : reference::probes(pattern, n, w, h)) {
                // JPEG pictures use full-range values, unlike the limited range of the raw
                // formats. The wider tolerance of 8 allows for lossy compression.
                const Yuv want = reference::full(probe.colour);
                const Yuv got = picture.at(probe.x, probe.y);
                EXPECT_NEAR(got.y, want.y, 8) << stem << " frame " << n << " at " << probe.x << "," << probe.y;
                EXPECT_NEAR(got.u, want.u, 8) << stem << " frame " << n << " at " << probe.x << "," << probe.y;
                EXPECT_NEAR(got.v, want.v, 8) << stem << " frame " << n << " at " << probe.x << "," << probe.y;
            }
            // Reads the number drawn in the picture back from luma alone. It must match the time
            // stamp, which ties image and time to the same frame.
            const long number = reference::readNumber([&](uint32_t x, uint32_t y) { return picture.y[size_t(y) * w + x]; }, h);
            EXPECT_EQ(number, long(n)) << stem;
        }
    }
}

TEST_F(MfFrames, FramesCarryTheirNumberAndTwoCamerasDiffer) {
    const uint32_t w = 320, h = 480;
    cameras_.declare("a", cameraJson("A", {format("NV12", w, h, 60)}, 3));
    cameras_.declare("b", cameraJson("B", {format("NV12", w, h, 60)}, 0));
    auto a = openCamera("a"), b = openCamera("b");
    ASSERT_TRUE(a.reader && b.reader);
    const Sampler at = nv12(w, h);
    // Below any frame number, so that a first frame numbered 0 passes the comparison.
    long previous = -1;
    for (int i = 0; i < 6; ++i) {
        const Read read = readOne(a.reader.get());
        ASSERT_EQ(read.hr, S_OK);
        // The Y plane comes first in NV12, so a pixel's luma is found without a sampler.
        const long number = reference::readNumber([&](uint32_t x, uint32_t y) { return read.bytes[size_t(y) * w + x]; }, h);
        EXPECT_EQ(number, long(frameNumber(read.time, 60)));
        EXPECT_GT(number, previous) << "every frame has a new number";
        previous = number;
    }
    const Read fromA = readOne(a.reader.get()), fromB = readOne(b.reader.get());
    ASSERT_EQ(fromA.hr, S_OK);
    ASSERT_EQ(fromB.hr, S_OK);
    // Compares luma at one point near the bottom centre, x = 160 and y = 472.
    EXPECT_NE(at(fromA.bytes, w / 2, h - 8).y, at(fromB.bytes, w / 2, h - 8).y) << "patterns 3 and 0 differ";
}

TEST_F(MfFrames, FramesArriveAtTheDeclaredRate) {
    // Small frames, so that drawing them costs next to nothing even in a sanitizer build.
    cameras_.declare("cam", cameraJson("Cam", {format("MJPG", 64, 48, 30), format("YUY2", 64, 48, 60)}));
    // Both rates belong to formats of the same camera, so the pace has to follow the type that was
    // set.
    for (const unsigned fps : {30u, 60u}) {
        auto camera = openCamera("cam");
        ASSERT_TRUE(camera.reader);
        ASSERT_EQ(setType(camera.reader.get(), fps == 30 ? MFVideoFormat_MJPG : MFVideoFormat_YUY2, 64, 48, fps), S_OK);
        // Read before the clock starts, so the time for opening is not measured. It also makes the
        // later time stamps greater than the initial 0 of last.
        ASSERT_EQ(readOne(camera.reader.get()).hr, S_OK);
        const auto start = Clock::now();
        int frames = 0;
        LONGLONG last = 0;
        while (Clock::now() - start < std::chrono::seconds(2)) {
            const Read read = readOne(camera.reader.get());
            ASSERT_EQ(read.hr, S_OK);
            EXPECT_GT(read.time, last) << "time stamps grow";
            last = read.time;
            ++frames;
        }
        // Measured again after the loop, because the last read may end past the 2 seconds.
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Reads block until a frame is due: never faster than the rate; slower only if the
        // machine cannot keep up, which the tolerant lower bound allows.
        EXPECT_LE(frames, int(fps * seconds) + 2) << fps;
        // For 2 seconds at 30 fps the accepted range is 30 to 62 frames, at 60 fps 60 to 122.
        EXPECT_GE(frames, int(fps * seconds * 0.5)) << fps;
        EXPECT_NEAR(double(last) / 1e7, seconds, 0.5) << "time stamps are in 100 ns units";
    }
}

}  // namespace
