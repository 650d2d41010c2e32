// A capture program's view: "VYX HD Camera" found through the device enumerator, connected and run
// in this process, shows the picture of the test camera that the engine captures in another
// process, and camera 1's picture after a switch.
#include "tests/capture/engine_support.h"
#include "tests/capture/pattern_reference.h"
#include "tests/filter/capture_support.h"

#include <gtest/gtest.h>

namespace {

using enginetest::cameraJson;
using enginetest::ConfigHome;

constexpr int W = 128, H = 96, kFps = 30;
const std::u16string kHdName = u"VYX HD Camera";

// Scores the frame against both pictures and names one only if its mean difference is below 3
// while the other's is above 10. Means of 2 and 8 give -1, as does a frame matching neither.
int patternOf(const std::vector<uint8_t>& frame, int layout) {
    const double zero = patternref::bestMatch(0, frame, W, H, layout, 600).mean;
    const double three = patternref::bestMatch(3, frame, W, H, layout, 600).mean;
    if (zero < 3 && three > 10) return 0;
    if (three < 3 && zero > 10) return 3;
    return -1;
}

class Consumer : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override {
        // The fixture's members outlive TearDown, so the graph is let go here, before COM shuts
        // down; this also covers a test that ended early on a failed assertion.
        graph.release();
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    // Constructed before the test body, so the child process inherits its XDG_CONFIG_HOME.
    ConfigHome home;  // the registry store and the test cameras
    filtertest::CaptureGraph graph;
};

TEST_P(Consumer, SeesTheCapturedPictureOfTheActiveCamera) {
    const int layout = GetParam();
    ASSERT_EQ(filtertest::runRegsvr(VYX_REGSVR, VYX_HDCAM_LIBRARY), 0);
    home.declare("cam0", cameraJson("cam0", {{"YUY2", W, H, kFps}}, 0));
    home.declare("cam1", cameraJson("cam1", {{"YUY2", W, H, kFps}}, 3));
    ChildProcess engine({CAPTURE_ENGINE_HELPER, "test:cam0", "test:cam1", std::to_string(W), std::to_string(H),
                         std::to_string(kFps), "YUY2", std::to_string(layout)},
                        true);
    ASSERT_EQ(engine.readLine(30), "started");

    ASSERT_TRUE(graph.open(kHdName));
    ASSERT_EQ(graph.connect(nullptr), S_OK);  // the camera's own layout comes first
    ASSERT_EQ(graph.control->Run(), S_OK);
    // Three bytes per pixel for layout 0 (128 * 96 * 6 / 2 = 36864), one and a half for layout 1
    // (18432).
    const size_t bytes = size_t(W) * H * (layout == 0 ? 6 : 3) / 2;
    // Judges only the newest sample after a further one has arrived. Frames of another size or
    // picture are passed over until the deadline, so late frames of the previous camera do no
    // harm.
    auto newestShows = [&](int pattern) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const size_t count = graph.collector.size();
            if (!graph.collector.waitFor(count + 1, 5)) return false;
            const auto samples = graph.collector.snapshot();
            if (samples.back().data.size() == bytes && patternOf(samples.back().data, layout) == pattern) return true;
        }
        return false;
    };
    EXPECT_TRUE(newestShows(0));
    engine.send("switch");
    EXPECT_EQ(engine.readLine(10), "Switch to device 1");
    // The helper's own answer follows the engine's line; left unread, it would be taken for the
    // reply to "exit".
    EXPECT_EQ(engine.readLine(10), "ok");
    EXPECT_TRUE(newestShows(3));
    graph.release();
    EXPECT_EQ(engine.command("exit"), "ok");
    EXPECT_EQ(engine.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Layouts, Consumer, ::testing::Values(0, 1),
                         [](const auto& info) { return std::string(info.param ? "NV12" : "BGR"); });

}  // namespace
