// The capture engine driven with declared test cameras, with the recording stand-in of the
// camera library in place of the library: start-up, the holder's call sequences, the triple
// buffer, faults and reconnection, stop and destruction.
#include "capture/hd_virtual_camera.h"
#include "capture/py_video_capture.h"
#include "platform/mfapi.h"
#include "tests/capture/engine_access.h"
#include "tests/capture/engine_support.h"
#include "tests/capture/recording_camera.h"
#include "tests/capture/reference_picture.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace {

using recording::functions;

using enginetest::cameraJson;
using enginetest::ConfigHome;
using enginetest::eventually;
using enginetest::sampleOf;
using enginetest::StdoutCapture;
using enginetest::wide;
using Access = PyVideoCaptureTestAccess;

constexpr int W = 64, H = 48;

class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        HdVirtualCamera::instance().close();
        recording::createNull(false);
        recording::onSend(nullptr);
        recording::reset();
        // A first thread makes the thread sanitizer start its own helper thread: count after it.
        std::thread([] {}).join();
        baselineThreads = enginetest::threadCount();
    }
    void TearDown() override { EXPECT_TRUE(recording::handlesValid()); }

    bool start(PyVideoCapture& capture, const std::string& subtype = "NV12", int type = 0,
               const std::string& second = "") {
        return capture.start(wide("test:cam0"), wide(second), W, H, 30, wide(subtype), type);
    }
    void declare(const std::string& name, const std::string& extra = "", int pattern = 0) {
        home.declare(name, cameraJson(name, {{"NV12", W, H, 30}, {"MJPG", W, H, 30}, {"YUY2", W, H, 30},
                                             {"I420", W, H, 30}}, pattern, extra));
    }
    // Threads of the engine are gone once only those of the test's start remain.
    bool noEngineThreads() {
        return eventually([&] { return enginetest::threadCount() <= baselineThreads; }, 10);
    }

    ConfigHome home;
    size_t baselineThreads = 0;
};

// ---- the triple buffer and the sender thread ----

class Slots : public Engine {
protected:
    void SetUp() override {
        Engine::SetUp();
        HdVirtualCamera::instance().recreate(16, 4, 30.0f, 0);
        recording::reset();
        for (int i = 0; i < 3; ++i) Access::slots(capture)[i].assign(16 * 4 * 3, 0);
        Access::running(capture) = true;
    }
    void TearDown() override {
        Access::running(capture) = false;
        HdVirtualCamera::instance().close();
        Engine::TearDown();
    }
    // Writes `mark` into the write slot and publishes it.
    void publish(uint8_t mark) {
        uint32_t w, r, s;
        bool ready;
        Access::indices(capture, w, r, s, ready);
        Access::slots(capture)[w].assign(16 * 4 * 3, mark);
        Access::publish(capture, 16, 4, 48);
    }
    PyVideoCapture capture;
};

TEST_F(Slots, OnlyTheNewestOfTwoPublishedFramesIsSent) {
    recording::keepFrameBytes(1);
    publish('A');
    publish('B');
    auto sender = std::async(std::launch::async, [&] { Access::sendLoop(capture); });
    ASSERT_TRUE(eventually([] { return recording::count("send") == 1; }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing is sent again
    EXPECT_EQ(recording::count("send"), 1u);
    EXPECT_EQ(recording::calls()[0].frameStart[0], 'B');
    publish('C');
    ASSERT_TRUE(eventually([] { return recording::count("send") == 2; }, 10));
    EXPECT_EQ(recording::calls()[1].frameStart[0], 'C');
    Access::running(capture) = false;
    Access::wake(capture);
    EXPECT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// With nothing published the sender sends nothing, and it notices a cleared flag on its own
// within its 100 ms wait, without a wake-up.
TEST_F(Slots, IdleSenderSendsNothingAndEndsWithoutAWakeUp) {
    auto sender = std::async(std::launch::async, [&] { Access::sendLoop(capture); });
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_EQ(recording::count("send"), 0u);
    Access::running(capture) = false;
    EXPECT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST_F(Slots, StopWithAFrameReadyLeavesItUnsent) {
    publish('A');
    Access::running(capture) = false;
    Access::sendLoop(capture);
    EXPECT_EQ(recording::count("send"), 0u);
}

TEST_F(Slots, PublishWithoutPositiveSizesOrAfterStopChangesNothing) {
    for (auto [w, h, s] : {std::tuple{0, 4, 48}, {16, 0, 48}, {16, 4, 0}, {-16, 4, 48}}) {
        Access::publish(capture, w, h, s);
        uint32_t ws, rs, ss;
        bool ready;
        Access::indices(capture, ws, rs, ss, ready);
        EXPECT_EQ(std::tuple(ws, rs, ss, ready), std::tuple(0u, 1u, 2u, false)) << w << " " << h << " " << s;
    }
    Access::running(capture) = false;
    Access::publish(capture, 16, 4, 48);
    uint32_t ws, rs, ss;
    bool ready;
    Access::indices(capture, ws, rs, ss, ready);
    EXPECT_EQ(std::tuple(ws, rs, ss, ready), std::tuple(0u, 1u, 2u, false));
}

TEST_F(Slots, ResetRestoresTheIndicesAndKeepsTheSlots) {
    publish('A');
    publish('B');
    Access::reset(capture);
    uint32_t ws, rs, ss;
    bool ready;
    Access::indices(capture, ws, rs, ss, ready);
    EXPECT_EQ(std::tuple(ws, rs, ss, ready), std::tuple(0u, 1u, 2u, false));
    EXPECT_EQ(Access::slots(capture)[1][0], 'B');  // B went to slot 1 at the second exchange
    EXPECT_EQ(Access::slots(capture)[2].size(), 16u * 4 * 3);
}

// ---- one sample made by hand: short buffers, corrupt JPEGs, unsupported subtypes ----

class HandMadeSample : public Engine {
protected:
    bool published() {
        uint32_t w, r, s;
        bool ready;
        Access::indices(capture, w, r, s, ready);
        return ready;
    }
    void convert(const std::vector<uint8_t>& bytes, bool withBuffer = true) {
        IMFSample* sample = sampleOf(bytes, withBuffer);
        Access::convert(capture, sample);
        sample->Release();
    }
    PyVideoCapture capture;
};

TEST_F(HandMadeSample, ShortBuffersAndCorruptJpegsAreDroppedTheNextGoodOnePublishes) {
    Access::running(capture) = true;
    const auto picture = reference::smoothPicture(W, H);
    struct Case {
        GUID subtype;
        std::vector<uint8_t> good;
    };
    const std::vector<Case> cases = {{MFVideoFormat_NV12, reference::nv12(picture)},
                                     {MFVideoFormat_YUY2, reference::yuy2(picture)},
                                     {MFVideoFormat_I420, reference::i420(picture)},
                                     {MFVideoFormat_RGB24, reference::rgb24Sample(picture)},
                                     {MFVideoFormat_P010, reference::p010(picture)},
                                     {MFVideoFormat_MJPG, reference::jpeg(picture, reference::JpegSampling::S420)}};
    for (int type : {0, 1}) {
        for (const auto& c : cases) {
            Access::settings(capture, W, H, type, c.subtype);
            Access::reset(capture);
            std::vector<uint8_t> shortBuffer(c.good.begin(), c.good.end() - 1);
            if (c.subtype == MFVideoFormat_MJPG)  // a JPEG cut short and one with its header destroyed
                shortBuffer.resize(c.good.size() / 4);
            const size_t index = &c - cases.data();
            convert(shortBuffer);
            EXPECT_FALSE(published()) << "short, type " << type << " case " << index;
            convert({});
            EXPECT_FALSE(published()) << "empty, type " << type << " case " << index;
            convert(c.good, false);  // no buffer at all
            EXPECT_FALSE(published()) << "no buffer, type " << type << " case " << index;
            if (c.subtype == MFVideoFormat_MJPG) {
                std::vector<uint8_t> corrupt = c.good;
                std::fill(corrupt.begin(), corrupt.begin() + 64, 0x00);
                convert(corrupt);
                EXPECT_FALSE(published()) << "corrupt, type " << type;
            }
            convert(c.good);
            EXPECT_TRUE(published()) << "type " << type << " case " << index;
        }
        Access::releaseConverters(capture);
    }
    Access::running(capture) = false;
}

TEST_F(HandMadeSample, UnsupportedSubtypePrintsItsLineForEverySample) {
    Access::running(capture) = true;
    const std::vector<uint8_t> bytes(W * H * 4, 0x80);
    StdoutCapture out;
    Access::settings(capture, W, H, 0, MFMediaType_Video);  // a GUID that is no video subtype
    convert(bytes);
    convert(bytes);
    Access::settings(capture, W, H, 1, MFMediaType_Video);
    convert(bytes);
    EXPECT_EQ(out.text(), "Unsupported format!\nUnsupported format!\nUnsupported format for NV12 path!\n");
    EXPECT_FALSE(published());
    Access::running(capture) = false;
}

// ---- runs with test cameras ----

TEST_F(Engine, NewObjectIsStoppedAndItsDestructionCallsNothing) {
    {
        PyVideoCapture capture;
        EXPECT_FALSE(capture.is_running());
        capture.stop();
        capture.switch_camera();
    }
    EXPECT_TRUE(recording::calls().empty());
    // With another object's camera held, the destruction closes it.
    HdVirtualCamera::instance().recreate(W, H, 30.0f, 0);
    { PyVideoCapture capture; }
    EXPECT_EQ(functions(), (std::vector<std::string>{"create", "delete"}));
}

// start returns once a good read was made: the camera gives stream ticks for its first frames,
// so the return comes after them. The creation gets the run's settings, the frame rate as float.
TEST_F(Engine, StartReturnsAfterTheFirstGoodReadAndCreatesTheCamera) {
    declare("cam0", "\"faults\": {\"stream_tick\": {\"after\": 0, \"count\": 10}}");
    PyVideoCapture capture;
    StdoutCapture out;
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(start(capture, "NV12", 1));
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(250));
    EXPECT_TRUE(capture.is_running());
    const auto calls = recording::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0].function, "create");
    EXPECT_EQ(std::tuple(calls[0].width, calls[0].height, calls[0].fps, calls[0].type), std::tuple(W, H, 30.0f, 1));
    ASSERT_TRUE(eventually([] { return recording::count("send") >= 5; }, 10));
    capture.switch_camera();  // one device: nothing
    capture.stop();
    EXPECT_FALSE(capture.is_running());
    EXPECT_EQ(recording::count("delete"), 1u);
    capture.stop();
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(noEngineThreads());
}

TEST_F(Engine, StartFailuresLeaveTheObjectStopped) {
    declare("cam0");
    home.declare("refusing", cameraJson("refusing", {{"NV12", W, H, 30}}, 0,
                                        "\"faults\": {\"refuse_types\": [0]}"));
    PyVideoCapture capture;
    StdoutCapture out;
    EXPECT_FALSE(capture.start(wide("test:nothing"), wide(""), W, H, 30, wide("NV12"), 0));
    EXPECT_EQ(out.text(), "source is null\n");
    EXPECT_FALSE(capture.start(wide("TEST:CAM0"), wide(""), W, H, 30, wide("NV12"), 0));  // no case folding
    EXPECT_FALSE(capture.start(wide("test:cam0"), wide(""), W, H, 25, wide("NV12"), 0));   // no such rate
    EXPECT_FALSE(capture.start(wide("test:cam0"), wide(""), W, H, 30, wide("nv12"), 0));   // asks for RGB24
    EXPECT_FALSE(capture.start(wide("test:refusing"), wide(""), W, H, 30, wide("NV12"), 0));
    EXPECT_EQ(out.text(), "source is null\nsource is null\n");
    EXPECT_FALSE(capture.is_running());
    EXPECT_EQ(recording::count("create"), 0u);
    EXPECT_TRUE(noEngineThreads());
}

// A second device that cannot be opened: its line, then the run goes on with device 0 alone and
// switch_camera does nothing.
TEST_F(Engine, SecondDeviceThatFailsFallsBackToOneCamera) {
    declare("cam0");
    home.declare("refusing", cameraJson("refusing", {{"NV12", W, H, 30}}, 0,
                                        "\"faults\": {\"refuse_types\": [0]}"));
    PyVideoCapture capture;
    StdoutCapture out;
    ASSERT_TRUE(start(capture, "NV12", 0, "test:nothing"));
    const std::string fallback = "Second device init failed, fallback to single cam\n";
    EXPECT_EQ(out.text(), "source is null\n" + fallback);
    capture.switch_camera();
    ASSERT_TRUE(eventually([] { return recording::count("send") >= 3; }, 10));
    ASSERT_TRUE(start(capture, "NV12", 0, "test:refusing"));  // refused type: no line of its own
    capture.switch_camera();
    EXPECT_EQ(out.text(), "source is null\n" + fallback + fallback);
    capture.stop();
}

TEST_F(Engine, StopThenStartAndStartWhileRunning) {
    declare("cam0");
    PyVideoCapture capture;
    ASSERT_TRUE(start(capture));
    capture.stop();
    // One reading of the calls: the sender thread goes on adding sends meanwhile.
    auto lifecycle = [] {
        std::vector<std::string> out;
        for (const auto& f : functions())
            if (f != "send") out.push_back(f);
        return out;
    };
    ASSERT_TRUE(start(capture, "MJPEG", 1));  // exactly one new camera, nothing deleted first
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"create", "delete", "create"}));
    recording::reset();
    ASSERT_TRUE(start(capture));  // stops the run (one delete), then creates one camera
    EXPECT_EQ(lifecycle(), (std::vector<std::string>{"delete", "create"}));
    ASSERT_TRUE(eventually([] { return recording::count("send") >= 3; }, 10));
}

TEST_F(Engine, NullCreationStartsAndSendsNothing) {
    declare("cam0");
    recording::createNull(true);
    PyVideoCapture capture;
    ASSERT_TRUE(start(capture));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.stop();
    EXPECT_EQ(functions(), (std::vector<std::string>{"create"}));
}

// A second object's stop closes the camera of a running one; the running one's frames are then
// no longer sent until a start creates a camera again.
TEST_F(Engine, AnyObjectsStopClosesTheProcessCamera) {
    declare("cam0");
    PyVideoCapture running, other;
    ASSERT_TRUE(start(running));
    ASSERT_TRUE(eventually([] { return recording::count("send") >= 2; }, 10));
    other.stop();  // not running: nothing
    { PyVideoCapture third; }
    EXPECT_EQ(recording::count("delete"), 1u);
    const size_t sent = recording::count("send");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recording::count("send"), sent);
    EXPECT_TRUE(running.is_running());
}

TEST_F(Engine, DestructionDuringARunLeavesNothingBehind) {
    declare("cam0");
    {
        PyVideoCapture capture;
        ASSERT_TRUE(start(capture, "YUY2", 0));
        ASSERT_TRUE(eventually([] { return recording::count("send") >= 3; }, 10));
    }
    EXPECT_EQ(recording::count("delete"), 1u);
    EXPECT_TRUE(noEngineThreads());
}

// A stop from another thread while start waits for the first good read ends the run: start
// returns false and nothing stays running.
TEST_F(Engine, StopDuringTheStartUpWait) {
    declare("cam0", "\"faults\": {\"stream_tick\": {\"after\": 0, \"count\": 100000}}");
    PyVideoCapture capture;
    auto started = std::async(std::launch::async, [&] { return start(capture); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture.stop();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_FALSE(capture.is_running());
    EXPECT_EQ(recording::count("create"), 0u);
    EXPECT_TRUE(noEngineThreads());
}

// Stream ticks, reads without a sample and samples without a buffer are skipped; the stream goes
// on without a reconnection.
TEST_F(Engine, SkippedReadsKeepStreaming) {
    declare("cam0",
            "\"faults\": {\"stream_tick\": {\"after\": 3, \"count\": 3}, \"no_sample\": {\"after\": 8, \"count\": 3},"
            " \"no_buffer\": {\"after\": 13, \"count\": 3}}");
    PyVideoCapture capture;
    StdoutCapture out;
    ASSERT_TRUE(start(capture));
    ASSERT_TRUE(eventually([] { return recording::count("send") >= 15; }, 20));
    capture.stop();
    EXPECT_EQ(out.text(), "");
}

// A read failure and an end of stream each reconnect after 5 s, and frames flow again.
struct LossCase {
    const char* name;
    const char* fault;
    const char* line;
};
class Reconnection : public Engine, public ::testing::WithParamInterface<LossCase> {};

TEST_P(Reconnection, ReconnectsAfterFiveSecondsAndStreamsAgain) {
    declare("cam0", std::string("\"faults\": {") + GetParam().fault + "}");
    PyVideoCapture capture;
    StdoutCapture out;
    ASSERT_TRUE(start(capture, "I420", 1));
    ASSERT_TRUE(out.waitFor("Try reconnect device 0...\n", 20));
    const auto lost = std::chrono::steady_clock::now();
    const size_t sentBefore = recording::count("send");
    ASSERT_TRUE(out.waitFor("Reconnect device 0 success\n", 30));
    EXPECT_GE(std::chrono::steady_clock::now() - lost, std::chrono::milliseconds(4900));
    EXPECT_TRUE(eventually([&] { return recording::count("send") >= sentBefore + 5; }, 20));
    EXPECT_TRUE(capture.is_running());
    capture.stop();
    const std::string text = out.text();
    EXPECT_EQ(text.find(GetParam().line), 0u) << text;
    EXPECT_EQ(out.count("Try reconnect device 0...\n"), 1u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Losses, Reconnection,
    ::testing::Values(LossCase{"ReadFailure", "\"read_error\": {\"after\": 30, \"count\": 1, \"hr\": \"0x80070015\"}",
                               "ReadSample failed: 0x80070015\nTry reconnect device 0...\n"},
                      LossCase{"EndOfStream", "\"end_of_stream\": {\"after\": 30, \"count\": 1}",
                               "ENDOFSTREAM\nTry reconnect device 0...\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unplugged for longer than two reconnections: they fail, the run ends and the camera is closed;
// once the device is back a new start succeeds.
TEST_F(Engine, UnplugGivesUpAfterTwoFailedReconnections) {
    declare("cam0", "\"faults\": {\"unplug\": {\"after\": 5, \"seconds\": 12}}");
    PyVideoCapture capture;
    StdoutCapture out;
    ASSERT_TRUE(start(capture));
    ASSERT_TRUE(eventually([&] { return !capture.is_running(); }, 40));
    ASSERT_TRUE(eventually([] { return recording::count("delete") == 1; }, 10));
    EXPECT_EQ(out.count("Reconnect device 0 failed\n"), 2u);
    EXPECT_EQ(out.count("Try reconnect device 0...\n"), 2u);
    EXPECT_EQ(out.count("source is null\n"), 2u);
    uint32_t w, r, s;
    bool ready;
    Access::indices(capture, w, r, s, ready);
    EXPECT_EQ(std::tuple(w, r, s, ready), std::tuple(0u, 1u, 2u, false));
    capture.stop();  // ended: nothing to do
    EXPECT_EQ(recording::count("delete"), 1u);
    // The threads that left their loops are joined by the next start once the device is back.
    ASSERT_TRUE(eventually([&] { return start(capture); }, 30));
    capture.stop();
    EXPECT_TRUE(noEngineThreads());
}

// With device 1 active and lost, switching goes back to device 0, which still streams; a switch to
// the lost device, which holds no reader, does nothing.
TEST_F(Engine, SwitchLeavesALostActiveDeviceForTheOtherOne) {
    declare("cam0");
    declare("cam1", "\"faults\": {\"unplug\": {\"after\": 30}}", 1);
    PyVideoCapture capture;
    StdoutCapture out;
    ASSERT_TRUE(start(capture, "NV12", 0, "test:cam1"));
    capture.switch_camera();
    ASSERT_EQ(out.text(), "Switch to device 1\n");
    ASSERT_TRUE(out.waitFor("Try reconnect device 1...\n", 20));
    ASSERT_TRUE(eventually([&] { return !Access::readerPresent(capture, 1); }, 10));
    const size_t sent = recording::count("send");
    capture.switch_camera();
    EXPECT_EQ(out.count("Switch to device 0\n"), 1u);
    EXPECT_TRUE(eventually([&] { return recording::count("send") >= sent + 5; }, 10));
    capture.switch_camera();
    EXPECT_EQ(out.count("Switch to device"), 2u);
    EXPECT_TRUE(capture.is_running());
    capture.stop();
    EXPECT_TRUE(noEngineThreads());
}

// Stream ticks are no good reads: start waits for one only so long, then ends the run.
TEST_F(Engine, StartEndsItsWaitForACameraThatOnlySendsStreamTicks) {
    declare("cam0", "\"faults\": {\"stream_tick\": {\"after\": 0, \"count\": 0}}");
    PyVideoCapture capture;
    StdoutCapture out;
    const auto begin = std::chrono::steady_clock::now();
    auto started = std::async(std::launch::async, [&] { return start(capture); });
    ASSERT_EQ(started.wait_for(std::chrono::seconds(90)), std::future_status::ready);
    EXPECT_FALSE(started.get());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10)) << "it did wait";
    EXPECT_FALSE(capture.is_running());
    EXPECT_EQ(recording::count("create"), 0u);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(noEngineThreads());
}

// Only a good read resets the count of failed reconnections, a successful one does not: lost, a
// failed reconnection, a successful one whose first read fails, a second failed one ends the run.
TEST_F(Engine, ASuccessfulReconnectionLeavesTheFailureCount) {
    declare("cam0", "\"faults\": {\"read_error\": {\"after\": 5}}");
    PyVideoCapture capture;
    StdoutCapture out;
    ASSERT_TRUE(start(capture));
    // Each declaration is read at the next opening, during the 5 s pause before it.
    ASSERT_TRUE(out.waitFor("Try reconnect device 0...\n", 20));
    declare("cam0", "\"faults\": {\"activate\": \"0x80070005\"}");
    ASSERT_TRUE(out.waitFor("Reconnect device 0 failed\n", 20));
    declare("cam0", "\"faults\": {\"unplug\": {\"after\": 0}}");
    ASSERT_TRUE(out.waitFor("Reconnect device 0 success\n", 20));
    ASSERT_TRUE(eventually([&] { return !capture.is_running(); }, 30));
    ASSERT_TRUE(eventually([] { return recording::count("delete") == 1; }, 10));
    EXPECT_EQ(out.count("Try reconnect device 0...\n"), 3u);
    EXPECT_EQ(out.count("Reconnect device 0 failed\n"), 2u);
    EXPECT_EQ(out.count("Reconnect device 0 success\n"), 1u);
    EXPECT_EQ(out.count("ReadSample failed: "), 2u);
    capture.stop();
    EXPECT_TRUE(noEngineThreads());
}

// A camera that never delivers (gone for good before its first frame) makes start return false.
TEST_F(Engine, StartFailsWhenTheCameraNeverDelivers) {
    declare("cam0", "\"faults\": {\"unplug\": {\"after\": 0, \"seconds\": null}}");
    PyVideoCapture capture;
    StdoutCapture out;
    EXPECT_FALSE(start(capture));
    EXPECT_FALSE(capture.is_running());
    EXPECT_EQ(recording::count("create"), 0u);
    EXPECT_TRUE(noEngineThreads());
}

}  // namespace
