// Each plane of the result holds what swscale writes into planes with room to spare, bottom-up
// pictures with their rows in reverse, and nothing is written outside the destination: at widths
// where swscale writes past its rows and at one where it does not.
#include "scaler/guarded_scaler.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr int kSourceWidth = 50, kSourceHeight = 38;
constexpr int kHeight = 30;
constexpr size_t kPadding = 256;  // room per row and after each plane of the reference
constexpr uint8_t kGuard = 0xEE;

// A smooth I420 picture.
struct Source {
    std::vector<uint8_t> y, u, v;
    const uint8_t* data[4];
    int linesize[4];
    Source() : y(kSourceWidth * kSourceHeight), u(kSourceWidth * kSourceHeight / 4), v(u.size()) {
        for (int r = 0; r < kSourceHeight; ++r)
            for (int c = 0; c < kSourceWidth; ++c)
                y[r * kSourceWidth + c] = static_cast<uint8_t>(16 + (r * 5 + c * 3) % 220);
        for (size_t i = 0; i < u.size(); ++i) {
            u[i] = static_cast<uint8_t>(64 + i * 7 % 128);
            v[i] = static_cast<uint8_t>(192 - i * 5 % 128);
        }
        data[0] = y.data(), data[1] = u.data(), data[2] = v.data(), data[3] = nullptr;
        linesize[0] = kSourceWidth, linesize[1] = linesize[2] = kSourceWidth / 2, linesize[3] = 0;
    }
};

struct PlaneShape {
    int rowBytes;
    int rows;
};

std::vector<PlaneShape> shapeOf(int format, int width) {
    if (format == AV_PIX_FMT_NV12) return {{width, kHeight}, {width, kHeight / 2}};
    return {{width * 3, kHeight}};
}

// swscale's own result, top-down, with kPadding after every row.
std::vector<std::vector<uint8_t>> reference(const Source& source, int format, int width) {
    const auto shape = shapeOf(format, width);
    std::vector<std::vector<uint8_t>> planes;
    uint8_t* data[4] = {};
    int stride[4] = {};
    for (size_t p = 0; p < shape.size(); ++p) {
        stride[p] = shape[p].rowBytes + static_cast<int>(kPadding);
        planes.emplace_back(static_cast<size_t>(stride[p]) * shape[p].rows + kPadding);
        data[p] = planes.back().data();
    }
    SwsContext* context = sws_getContext(kSourceWidth, kSourceHeight, AV_PIX_FMT_YUV420P, width, kHeight,
                                         static_cast<AVPixelFormat>(format), SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr);
    EXPECT_NE(context, nullptr);
    sws_scale(context, source.data, source.linesize, 0, kSourceHeight, data, stride);
    sws_freeContext(context);
    return planes;
}

struct Case {
    std::string name;
    int format;
    bool bottomUp;
};

TEST(GuardedScaler, EveryPlaneMatchesAndNothingOutsideIsWritten) {
    const Source source;
    const Case cases[] = {
        {"BGR24 bottom-up", AV_PIX_FMT_BGR24, true},
        {"BGR24 top-down", AV_PIX_FMT_BGR24, false},
        {"NV12", AV_PIX_FMT_NV12, false},
    };
    scaler::GuardedScaler scaler;
    for (const Case& c : cases) {
        for (int width : {62, 64, 70}) {
            SCOPED_TRACE(c.name + " at width " + std::to_string(width));
            const auto shape = shapeOf(c.format, width);
            // The planes one after the other in one buffer, as the cameras' frames hold them, and
            // guard bytes after the last.
            size_t frame = 0;
            for (const PlaneShape& s : shape) frame += static_cast<size_t>(s.rowBytes) * s.rows;
            std::vector<uint8_t> out(frame + kPadding, kGuard);
            uint8_t* data[4] = {};
            int stride[4] = {};
            size_t offset = 0;
            for (size_t p = 0; p < shape.size(); ++p) {
                data[p] = out.data() + offset;
                stride[p] = shape[p].rowBytes;
                offset += static_cast<size_t>(shape[p].rowBytes) * shape[p].rows;
            }
            ASSERT_TRUE(scaler.scale({source.data, source.linesize, AV_PIX_FMT_YUV420P, kSourceWidth, kSourceHeight},
                                     {data, stride, c.format, width, kHeight, c.bottomUp}, SWS_FAST_BILINEAR));
            const auto want = reference(source, c.format, width);
            for (size_t p = 0; p < shape.size(); ++p) {
                const size_t referenceStride = static_cast<size_t>(shape[p].rowBytes) + kPadding;
                for (int r = 0; r < shape[p].rows; ++r) {
                    const int stored = c.bottomUp ? shape[p].rows - 1 - r : r;
                    const std::vector<uint8_t> got(data[p] + static_cast<size_t>(stored) * stride[p],
                                                   data[p] + static_cast<size_t>(stored) * stride[p] + shape[p].rowBytes);
                    const std::vector<uint8_t> expected(want[p].begin() + r * referenceStride,
                                                        want[p].begin() + r * referenceStride + shape[p].rowBytes);
                    ASSERT_EQ(got, expected) << "plane " << p << " row " << r;
                }
            }
            for (size_t i = frame; i < out.size(); ++i) ASSERT_EQ(out[i], kGuard) << "byte " << i - frame << " past the end";
        }
    }
}

}  // namespace
