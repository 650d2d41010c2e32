// The V4L2 provider without a camera: how pixel formats, frame intervals and errors map, and that
// a machine without capture nodes lists none.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <filesystem>

#include "platform/mf/v4l2_device.h"

namespace {

using namespace platform::mf;

TEST(V4l2Mapping, PixelFormatsBecomeMediaFoundationSubtypes) {
    struct Case {
        uint32_t fourcc;
        std::optional<GUID> subtype;
    };
    // Two codes may share a subtype: both JPEG codes give MJPG, and both 24-bit orders give RGB24,
    // whose byte order packFrame settles. The last two rows list codes that must give no subtype,
    // zero included.
    const Case cases[] = {
        {v4l2_fourcc('M', 'J', 'P', 'G'), MFVideoFormat_MJPG}, {v4l2_fourcc('J', 'P', 'E', 'G'), MFVideoFormat_MJPG},
        {v4l2_fourcc('N', 'V', '1', '2'), MFVideoFormat_NV12}, {v4l2_fourcc('Y', 'U', 'Y', 'V'), MFVideoFormat_YUY2},
        {v4l2_fourcc('Y', 'U', '1', '2'), MFVideoFormat_I420}, {v4l2_fourcc('B', 'G', 'R', '3'), MFVideoFormat_RGB24},
        {v4l2_fourcc('R', 'G', 'B', '3'), MFVideoFormat_RGB24}, {v4l2_fourcc('P', '0', '1', '0'), MFVideoFormat_P010},
        {v4l2_fourcc('Y', 'V', '1', '2'), std::nullopt},       {v4l2_fourcc('H', '2', '6', '4'), std::nullopt},
        {v4l2_fourcc('U', 'Y', 'V', 'Y'), std::nullopt},       {0, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = v4l2::subtypeForFourcc(c.fourcc);
        EXPECT_EQ(got.has_value(), c.subtype.has_value()) << std::hex << c.fourcc;
        // Compares values only when both exist; if just one does, the check above has already
        // failed, and dereferencing the empty one would be undefined.
        if (got && c.subtype) {
            EXPECT_EQ(*got, *c.subtype) << std::hex << c.fourcc;
        }
    }
}

// An interval is seconds per frame, so the rate is its inverse, in lowest terms: 10/300 turns into
// 300/10 and then 30/1, while 1001/30000 has no common factor and is only flipped.
TEST(V4l2Mapping, FrameIntervalsBecomeFrameRates) {
    struct Case {
        uint32_t numerator, denominator;
        std::optional<std::pair<UINT32, UINT32>> rate;
    };
    // Slow rates stay fractions, five seconds a frame being 1/5, and a zero on either side gives
    // no rate.
    const Case cases[] = {
        {1, 30, std::make_pair(30u, 1u)},          {1001, 30000, std::make_pair(30000u, 1001u)},
        {2, 15, std::make_pair(15u, 2u)},          {333333, 10000000, std::make_pair(10000000u, 333333u)},
        {10, 300, std::make_pair(30u, 1u)},        {1, 1, std::make_pair(1u, 1u)},
        {5, 1, std::make_pair(1u, 5u)},            {0, 30, std::nullopt},
        {1, 0, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(v4l2::rateFromInterval(c.numerator, c.denominator), c.rate) << c.numerator << "/" << c.denominator;
}

// ENODEV and EIO must both report the device as lost. EPIPE checks the fallback, E_FAIL.
TEST(V4l2Mapping, ErrnoValuesBecomeHresults) {
    struct Case {
        int error;
        HRESULT hr;
    };
    const Case cases[] = {
        {0, S_OK},
        {ENODEV, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED},
        {EIO, MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED},
        {EBUSY, MF_E_VIDEO_RECORDING_DEVICE_PREEMPTED},
        {EACCES, E_ACCESSDENIED},
        {ENOENT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
        {ENOMEM, E_OUTOFMEMORY},
        {EINVAL, MF_E_INVALIDMEDIATYPE},
        {ETIMEDOUT, HRESULT_FROM_WIN32(ERROR_TIMEOUT)},
        {EPIPE, E_FAIL},
    };
    for (const Case& c : cases) EXPECT_EQ(v4l2::hresultFromErrno(c.error), c.hr) << c.error;
}

TEST(V4l2Mapping, CapturedFramesArePackedIntoMediaFoundationsLayout) {
    // A 4 x 2 picture whose rows the driver pads to `pitch` bytes; byte values name their place.
    struct Case {
        const char* what;
        uint32_t fourcc, pitch;
        std::vector<uint8_t> captured, expected;
    };
    // In the NV12 case the pitch is 6 for a width of 4, so each of the two luma rows and the one
    // chroma row loses its last 2 bytes: 18 bytes become 12. For YU12 the chroma pitch is 8 / 2 =
    // 4, which puts U at offset 16 and V at 20, with 2 bytes kept of each. In the RGB3 case the
    // lower row comes first and its pixel 21, 22, 23 turns into 23, 22, 21.
    const Case cases[] = {
        {"YUYV, padded rows", v4l2_fourcc('Y', 'U', 'Y', 'V'), 10,
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13, 14, 15, 16, 17, 18}},
        {"NV12, padded luma and chroma rows", v4l2_fourcc('N', 'V', '1', '2'), 6,
         {1, 2, 3, 4, 0, 0, 5, 6, 7, 8, 0, 0, 20, 21, 22, 23, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 20, 21, 22, 23}},
        {"YU12 with chroma at half the pitch", v4l2_fourcc('Y', 'U', '1', '2'), 8,
         {1, 2, 3, 4, 0, 0, 0, 0, 5, 6, 7, 8, 0, 0, 0, 0, 30, 31, 0, 0, 40, 41, 0, 0},
         {1, 2, 3, 4, 5, 6, 7, 8, 30, 31, 40, 41}},
        {"BGR3 turned bottom-up", v4l2_fourcc('B', 'G', 'R', '3'), 12,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
         {21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"RGB3 turned bottom-up and swapped to B, G, R", v4l2_fourcc('R', 'G', 'B', '3'), 12,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32},
         {23, 22, 21, 26, 25, 24, 29, 28, 27, 32, 31, 30, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}},
        {"MJPG as it came", v4l2_fourcc('M', 'J', 'P', 'G'), 0, {0xFF, 0xD8, 0xFF, 0xD9}, {0xFF, 0xD8, 0xFF, 0xD9}},
    };
    for (const Case& c : cases) {
        std::vector<BYTE> out;
        // ASSERT rather than EXPECT, since comparing the output after a failed call would only add
        // noise.
        ASSERT_EQ(v4l2::packFrame(c.fourcc, 4, 2, c.pitch, c.captured.data(), c.captured.size(), out), S_OK) << c.what;
        EXPECT_EQ(out, c.expected) << c.what;
        // A compressed picture has no length that follows from its size and pitch, so the
        // short-buffer check below can't apply to it.
        if (c.fourcc == v4l2_fourcc('M', 'J', 'P', 'G')) continue;
        // The last row must be there at full pitch, padding included: the YUYV case needs 10 * 2 =
        // 20 bytes, and 19 are refused although the missing one is only padding.
        EXPECT_EQ(v4l2::packFrame(c.fourcc, 4, 2, c.pitch, c.captured.data(), c.captured.size() - 1, out),
                  MF_E_INVALID_STREAM_DATA)
            << "a short buffer is not read past its end: " << c.what;
    }
}

// Checks an empty list and a failed open together, and that the failed open leaves the device
// pointer empty. The open error is the one the mapping test expects for ENOENT.
TEST(V4l2Provider, NoCaptureNodeMeansNoDevice) {
    bool anyNode = false;
    std::error_code error;
    // With the error_code overload an unreadable /dev gives an empty loop instead of an exception.
    // rfind from position 0 is a prefix test, so "video0" counts but a name with "video" further
    // in does not.
    for (const auto& entry : std::filesystem::directory_iterator("/dev", error))
        if (entry.path().filename().string().rfind("video", 0) == 0) anyNode = true;
    // With nodes present the result would depend on the hardware, so the test is skipped rather
    // than failed.
    if (anyNode) GTEST_SKIP() << "this machine has video nodes";
    EXPECT_TRUE(v4l2Provider().listDevices().empty());
    std::unique_ptr<CaptureDevice> device;
    EXPECT_EQ(v4l2Provider().openDevice("/dev/video0", &device), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(device);
}

}  // namespace
