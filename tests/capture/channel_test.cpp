// The engine feeding the real capture-fed camera, read back in another process by a channel
// reader (hdcam_helper reader): every subtype on both layouts shows the test camera's picture,
// two cameras switch, and a camera given up closes the channel.
#include "capture/py_video_capture.h"
#include "platform/kernel/diagnostics.h"
#include "tests/capture/engine_support.h"
#include "tests/capture/pattern_reference.h"
#include "tests/kernel/child_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

using platform::kernel::ObjectKind;

using enginetest::cameraJson;
using enginetest::ConfigHome;
using enginetest::StdoutCapture;
using enginetest::wide;

constexpr int W = 128, H = 96, kFps = 30;
const char* kMapping = "DirectShow VYXCameraHD/SharedMemory";

bool channelNameExists() { return platform::kernel::namedObjectHeld(ObjectKind::Mapping, kMapping); }

// The reader process and the frames it saved.
class Reader {
public:
    explicit Reader(const std::string& dir) : dir_(dir), child_({HDCAM_HELPER, "reader", dir}, true) {
        opened_ = child_.readLine(10);
    }
    const std::string& opened() const { return opened_; }
    // The next new frame, or empty when none came.
    std::vector<uint8_t> next() {
        const std::string answer = child_.command("next", 15);
        if (answer.rfind("frame ", 0) != 0) return {};
        std::ifstream in(dir_ + "/frame-" + answer.substr(6) + ".bin", std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
    std::string command(const std::string& line, double limit = 15) { return child_.command(line, limit); }
    int exit() {
        child_.send("exit");
        return child_.wait();
    }

private:
    std::string dir_;
    ChildProcess child_;
    std::string opened_;
};

class Channel : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(channelNameExists()); }
    void TearDown() override {
        capture.reset();
        EXPECT_FALSE(channelNameExists());
    }
    std::string frameDir() {
        const std::string dir = home.path() + "/frames";
        std::filesystem::create_directories(dir);
        return dir;
    }
    // Frame numbers the camera can have reached since `since`, with room to spare.
    static uint64_t lastFrame(std::chrono::steady_clock::time_point since) {
        return uint64_t(std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() * kFps) + 60;
    }

    ConfigHome home;
    std::unique_ptr<PyVideoCapture> capture = std::make_unique<PyVideoCapture>();
};

struct PixelCase {
    const char* name;       // as start takes it
    int layout;
    double mean;            // mean difference allowed on interior pixels
    int worst;              // largest one
};

class Pixels : public Channel, public ::testing::WithParamInterface<PixelCase> {};

TEST_P(Pixels, ReceiverSeesTheCamerasPicture) {
    const PixelCase& c = GetParam();
    home.declare("cam0", cameraJson("cam0",
                                    {{"MJPG", W, H, kFps},
                                     {"NV12", W, H, kFps},
                                     {"YUY2", W, H, kFps},
                                     {"I420", W, H, kFps},
                                     {"RGB24", W, H, kFps},
                                     {"P010", W, H, kFps}},
                                    2));  // horizontal bars: a picture upside down does not match
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->start(wide("test:cam0"), wide(""), W, H, kFps, wide(c.name), c.layout));
    Reader reader(frameDir());
    ASSERT_EQ(reader.opened(), "open 128 96 30 " + std::to_string(c.layout));
    std::vector<uint8_t> frame;
    for (int i = 0; i < 3; ++i) frame = reader.next();
    ASSERT_EQ(frame.size(), size_t(W) * H * (c.layout == 0 ? 6 : 3) / 2);
    const auto best = patternref::bestMatch(2, frame, W, H, c.layout, lastFrame(begin));
    EXPECT_LE(best.mean, c.mean) << "frame " << best.frame;
    EXPECT_LE(best.worst, c.worst) << "frame " << best.frame;
    capture->stop();
    EXPECT_EQ(reader.command("gone"), "gone");
    EXPECT_EQ(reader.exit(), 0);
}

// The JPEG holds full-range values, which the conversion reads as limited range (as libyuv's
// BT.601 functions do): saturated colours clip to the same values, the grey and the NV12 levels
// move by up to 20, hence the wider bounds of the MJPEG rows.
INSTANTIATE_TEST_SUITE_P(Subtypes, Pixels,
                         ::testing::Values(PixelCase{"MJPEG", 0, 1.5, 24}, PixelCase{"NV12", 0, 1.5, 6},
                                           PixelCase{"YUY2", 0, 1.5, 6}, PixelCase{"I420", 0, 1.5, 6},
                                           PixelCase{"RGB24", 0, 0.5, 2}, PixelCase{"P10", 0, 1.5, 6},
                                           PixelCase{"MJPEG", 1, 12, 30}, PixelCase{"NV12", 1, 0.5, 2},
                                           PixelCase{"YUY2", 1, 0.5, 2}, PixelCase{"I420", 1, 0.5, 2},
                                           PixelCase{"RGB24", 1, 1.5, 4}, PixelCase{"P10", 1, 0.5, 2}),
                         [](const auto& info) {
                             return std::string(info.param.name) + (info.param.layout ? "_NV12" : "_BGR");
                         });

// Which of two patterns a frame shows (the mean difference to one is well below the other's).
int patternOf(const std::vector<uint8_t>& frame, uint64_t last) {
    const double zero = patternref::bestMatch(0, frame, W, H, 1, last).mean;
    const double three = patternref::bestMatch(3, frame, W, H, 1, last).mean;
    if (zero < 3 && three > 10) return 0;
    if (three < 3 && zero > 10) return 3;
    return -1;
}

TEST_F(Channel, TwoCamerasAndSwitching) {
    home.declare("cam0", cameraJson("cam0", {{"NV12", W, H, kFps}}, 0));
    home.declare("cam1", cameraJson("cam1", {{"NV12", W, H, kFps}}, 3));
    StdoutCapture out;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(capture->start(wide("test:cam0"), wide("test:cam1"), W, H, kFps, wide("NV12"), 1));
    Reader reader(frameDir());
    ASSERT_EQ(reader.opened(), "open 128 96 30 1");
    auto waitForPattern = [&](int pattern) {
        for (int i = 0; i < 30; ++i)
            if (patternOf(reader.next(), lastFrame(begin)) == pattern) return true;
        return false;
    };
    EXPECT_TRUE(waitForPattern(0));
    capture->switch_camera();
    EXPECT_TRUE(waitForPattern(3));
    capture->switch_camera();
    EXPECT_TRUE(waitForPattern(0));
    EXPECT_EQ(out.text(), "Switch to device 1\nSwitch to device 0\n");
    capture->stop();
    EXPECT_EQ(reader.command("gone"), "gone");
    EXPECT_EQ(reader.exit(), 0);
}

// A camera unplugged for good: after two failed reconnections the run ends and the receiver sees
// the sender gone.
TEST_F(Channel, GivingUpClosesTheCamera) {
    home.declare("cam0", cameraJson("cam0", {{"NV12", W, H, kFps}}, 0,
                                    "\"faults\": {\"unplug\": {\"after\": 10}}"));
    StdoutCapture out;
    ASSERT_TRUE(capture->start(wide("test:cam0"), wide(""), W, H, kFps, wide("NV12"), 0));
    Reader reader(frameDir());
    ASSERT_EQ(reader.opened(), "open 128 96 30 0");
    ASSERT_TRUE(out.waitFor("Reconnect device 0 failed\n", 40, 2));
    EXPECT_EQ(reader.command("gone"), "gone");
    EXPECT_TRUE(enginetest::eventually([&] { return !capture->is_running(); }, 10));
    EXPECT_EQ(reader.exit(), 0);
}

}  // namespace
