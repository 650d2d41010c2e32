// "VYX HD Camera" as capture programs see it: registered beside "VYX HD Webcam" (each library in a
// registry store of the test's own), listed by the device enumerator, bound, connected to a sample
// sink and run, with the capture-fed camera driven by a sending process (hdcam_helper sender) and
// the stream-fed camera by its own (flv_sender) at the same time.
#include "tests/filter/capture_support.h"

#include <dlfcn.h>

using namespace filtertest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr CLSID kHdClsid = {0xD9FBF0B5, 0x9206, 0x481B, {0x8D, 0x43, 0x3A, 0xA8, 0xBE, 0x36, 0x75, 0xE7}};
const std::u16string kHdName = u"VYX HD Camera";
constexpr int kWidth = 64;
constexpr int kHeight = 48;

using EntryPoint = HRESULT (*)();
using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);

std::u16string canonicalPath(const char* path) {
    const std::string p = std::filesystem::canonical(path).string();
    return std::u16string(p.begin(), p.end());
}

int countDevices(const std::u16string& name) {
    int count = 0;
    for (auto& device : listVideoDevices()) count += device.first == name;
    return count;
}

class ComTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(CoInitialize(nullptr), S_OK); }
    void TearDown() override {
        CoFreeUnusedLibraries();
        CoUninitialize();
    }
    TempStore store_;
};

using HdRegistration = ComTest;

// Both cameras registered: each listed once under its own name, each class served by its own
// library; unregistering one leaves the other.
TEST_F(HdRegistration, BothCamerasAreListedAndUnregisteredApart) {
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY), 0);
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_HDCAM_LIBRARY), 0);
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_HDCAM_LIBRARY), 0);  // twice: still one entry
    EXPECT_EQ(countDevices(kFriendlyName), 1);
    EXPECT_EQ(countDevices(kHdName), 1);

    const std::u16string hdKey = u"CLSID\\" + guidText(kHdClsid);
    const std::u16string flvKey = u"CLSID\\" + guidText(kCameraClsid);
    EXPECT_EQ(guidText(kHdClsid), u"{D9FBF0B5-9206-481B-8D43-3AA8BE3675E7}");
    EXPECT_EQ(readString(hdKey, nullptr), kHdName);
    EXPECT_EQ(readString(hdKey + u"\\InprocServer32", nullptr), canonicalPath(VYX_HDCAM_LIBRARY));
    EXPECT_EQ(readString(hdKey + u"\\InprocServer32", u"ThreadingModel"), u"Both");
    EXPECT_EQ(readString(flvKey, nullptr), kFriendlyName);
    EXPECT_EQ(readString(flvKey + u"\\InprocServer32", nullptr), canonicalPath(VYX_FLVCAM_LIBRARY));

    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_HDCAM_LIBRARY, true), 0);
    EXPECT_EQ(countDevices(kHdName), 0);
    EXPECT_EQ(countDevices(kFriendlyName), 1);
    EXPECT_EQ(readString(hdKey, nullptr), u"<no key>");
    ComPtr<IBaseFilter> filter;
    EXPECT_EQ(CoCreateInstance(kHdClsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, filter.putVoid()),
              REGDB_E_CLASSNOTREG);
    ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_HDCAM_LIBRARY), 0);
    EXPECT_EQ(countDevices(kHdName), 1);
}

// Each library serves its own class only.
TEST_F(HdRegistration, LibraryServesOnlyItsOwnClass) {
    void* library = dlopen(VYX_HDCAM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr);
    auto getClassObject = reinterpret_cast<GetClassObjectFn>(dlsym(library, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<EntryPoint>(dlsym(library, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(getClassObject(kCameraClsid, IID_IClassFactory, &object), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(object, nullptr);
    {
        ComPtr<IClassFactory> factory;
        ASSERT_EQ(getClassObject(kHdClsid, IID_IClassFactory, factory.putVoid()), S_OK);
        EXPECT_EQ(canUnloadNow(), S_FALSE);
    }
    EXPECT_EQ(canUnloadNow(), S_OK);
    dlclose(library);
}

std::unique_ptr<Child> startHdSender(int type, uint32_t first) {
    auto child = std::make_unique<Child>(std::vector<std::string>{
        HDCAM_HELPER, "sender", std::to_string(kWidth), std::to_string(kHeight), "30", std::to_string(type),
        std::to_string(first)});
    EXPECT_EQ(child->readLine(), "ready");
    return child;
}

std::unique_ptr<Child> startFlvSender(uint32_t first) {
    auto child = std::make_unique<Child>(std::vector<std::string>{
        VYX_FLV_SENDER, std::to_string(kWidth), std::to_string(kHeight), "30", "1", std::to_string(first)});
    EXPECT_EQ(child->readLine(), "ready");
    return child;
}

uint32_t lastNumber(const std::string& answer) {
    return static_cast<uint32_t>(std::stoul(answer.substr(answer.find(' ') + 1)));
}

// Waits until the newest sample satisfies `found`; false after `seconds`.
template <class F>
bool newestSampleBecomes(Collector& collector, F found, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
        auto samples = collector.snapshot();
        if (!samples.empty() && found(samples.back().data)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

struct DeviceCase {
    int type;          // of the capture-fed camera
    int outputFormat;  // negotiated with the sink
};

class HdConsumer : public ComTest, public ::testing::WithParamInterface<DeviceCase> {
protected:
    void SetUp() override {
        ComTest::SetUp();
        ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY), 0);
        ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_HDCAM_LIBRARY), 0);
    }
    void TearDown() override {
        hd_.release();
        flv_.release();
        // Every filter, pin and class factory of both libraries is gone again.
        for (const char* path : {VYX_HDCAM_LIBRARY, VYX_FLVCAM_LIBRARY}) {
            if (void* library = dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {
                auto canUnloadNow = reinterpret_cast<EntryPoint>(dlsym(library, "DllCanUnloadNow"));
                ASSERT_NE(canUnloadNow, nullptr);
                EXPECT_EQ(canUnloadNow(), S_OK) << path;
                dlclose(library);
            }
        }
        ComTest::TearDown();
    }
    CaptureGraph hd_;
    CaptureGraph flv_;
};

// A consumer of "VYX HD Camera" gets the capture-fed camera's frames in the negotiated type while
// a consumer of "VYX HD Webcam" gets the stream-fed camera's; when the capture-fed sender goes, its
// consumer gets the last frame dimmed while the other stream goes on, and a new capture-fed sender
// of the same size and type is adopted.
TEST_P(HdConsumer, ReceivesItsOwnCameraBesideTheStreamFedOne) {
    const DeviceCase c = GetParam();
    auto flvSender = startFlvSender(0);
    ASSERT_EQ(flvSender->command("stream"), "streaming");
    auto hdSender = startHdSender(c.type, 100000);
    ASSERT_EQ(hdSender->command("stream"), "streaming");

    // The capture-fed camera offers the stream-fed camera's types for its format.
    ASSERT_TRUE(hd_.open(kHdName));
    auto config = hd_.cameraPin().as<IAMStreamConfig>(IID_IAMStreamConfig);
    ASSERT_TRUE(config);
    int count = 0, size = 0;
    ASSERT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
    EXPECT_EQ(count, 2);
    OwnedType native, yuy2, chosen;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(config->GetStreamCaps(0, native.put(), reinterpret_cast<BYTE*>(&caps)), S_OK);
    ASSERT_EQ(config->GetStreamCaps(1, yuy2.put(), reinterpret_cast<BYTE*>(&caps)), S_OK);
    EXPECT_EQ(native.type->subtype, c.type == 1 ? MEDIASUBTYPE_NV12 : MEDIASUBTYPE_RGB24);
    EXPECT_EQ(yuy2.type->subtype, MEDIASUBTYPE_YUY2);
    EXPECT_EQ(native.info()->bmiHeader.biWidth, kWidth);
    EXPECT_EQ(native.info()->bmiHeader.biHeight, kHeight);
    EXPECT_EQ(native.info()->AvgTimePerFrame, 333333);
    ASSERT_EQ(hd_.connect(c.outputFormat == vcam::OutputFormatYUY2 ? yuy2.type : native.type), S_OK);
    ASSERT_EQ(hd_.control->Run(), S_OK);

    ASSERT_TRUE(flv_.open());
    ASSERT_EQ(flv_.connect(nullptr), S_OK);
    ASSERT_EQ(flv_.control->Run(), S_OK);

    ASSERT_TRUE(hd_.collector.waitFor(8, 20));
    ASSERT_TRUE(flv_.collector.waitFor(8, 20));

    FrameMatcher hdMatcher(kWidth, kHeight, c.type, c.outputFormat);
    FrameMatcher flvMatcher(kWidth, kHeight, 1, vcam::OutputFormatNV12);
    int64_t previous = -1;
    for (const auto& s : hd_.collector.snapshot()) {
        auto n = hdMatcher.identify(s.data, 100000, 102000);
        ASSERT_TRUE(n) << "an HD Camera sample that is no frame of its sender";
        EXPECT_GT(int64_t(*n), previous);
        previous = *n;
    }
    for (const auto& s : flv_.collector.snapshot())
        ASSERT_TRUE(flvMatcher.identify(s.data, 0, 2000)) << "an HD Webcam sample that is no frame of its sender";

    // The capture-fed sender goes: dimmed last frame there, new frames here.
    const std::string answer = hdSender->command("delete");
    ASSERT_EQ(answer.rfind("deleted ", 0), 0u) << answer;
    const uint32_t last = lastNumber(answer);
    ASSERT_TRUE(newestSampleBecomes(
        hd_.collector, [&](const std::vector<uint8_t>& d) { return bool(hdMatcher.identify(d, last, last, true)); },
        10))
        << "no dimmed last frame";
    const auto flvBefore = flvMatcher.identify(flv_.collector.snapshot().back().data, 0, 4000);
    ASSERT_TRUE(flvBefore);
    ASSERT_TRUE(newestSampleBecomes(
        flv_.collector,
        [&](const std::vector<uint8_t>& d) {
            auto n = flvMatcher.identify(d, 0, 4000);
            return n && *n > *flvBefore + 3;
        },
        10))
        << "the stream-fed camera stopped with the capture-fed one";
    hdSender.reset();

    // A new capture-fed sender of the same size and type is adopted.
    auto nextSender = startHdSender(c.type, 200000);
    ASSERT_EQ(nextSender->command("stream"), "streaming");
    ASSERT_TRUE(newestSampleBecomes(
        hd_.collector, [&](const std::vector<uint8_t>& d) { return bool(hdMatcher.identify(d, 200000, 202000)); },
        10))
        << "the new sender was not adopted";

    // The capture engine's restart: delete and create at once while the consumer streams.
    const uint32_t beforeRestart = lastNumber(nextSender->command("pause"));
    ASSERT_EQ(nextSender->command("recreate"), "recreated");
    ASSERT_EQ(nextSender->command("stream"), "streaming");
    ASSERT_TRUE(newestSampleBecomes(
        hd_.collector,
        [&](const std::vector<uint8_t>& d) {
            auto n = hdMatcher.identify(d, beforeRestart + 1, beforeRestart + 2000);
            return bool(n);
        },
        10))
        << "the re-created camera was not adopted";
    ASSERT_EQ(hd_.control->Stop(), S_OK);
    ASSERT_EQ(flv_.control->Stop(), S_OK);
}

std::string deviceCaseName(const ::testing::TestParamInfo<DeviceCase>& info) {
    static const char* const layouts[] = {"RGB24", "YUY2", "NV12"};
    return std::string(info.param.type == 1 ? "NV12" : "BGR24") + "CameraAs" + layouts[info.param.outputFormat];
}

INSTANTIATE_TEST_SUITE_P(Types, HdConsumer,
                         ::testing::Values(DeviceCase{0, vcam::OutputFormatRGB24}, DeviceCase{1, vcam::OutputFormatNV12},
                                           DeviceCase{0, vcam::OutputFormatYUY2}),
                         deviceCaseName);

using HdBlackBeforeFirstFrame = HdConsumer;

// The capture-fed camera, created but not yet sent a frame, delivers black in the negotiated type,
// not the zero bytes of a new channel (bright green in NV12 and YUY2).
TEST_P(HdBlackBeforeFirstFrame, DeliversBlackUntilTheFirstFrame) {
    const DeviceCase c = GetParam();
    auto hdSender = startHdSender(c.type, 0);
    ASSERT_TRUE(hd_.open(kHdName));
    ASSERT_EQ(hd_.connectAs(c.outputFormat), S_OK);
    ASSERT_EQ(hd_.control->Run(), S_OK);
    ASSERT_TRUE(hd_.collector.waitFor(2, 10));

    int tolerance = 0;
    const std::vector<uint8_t> black = blackReference(kWidth, kHeight, c.type, c.outputFormat, &tolerance);
    for (const auto& s : hd_.collector.snapshot()) {
        ASSERT_EQ(s.data.size(), black.size());
        EXPECT_LE(reference::maxDifference(black, s.data.data()), tolerance);
    }
    ASSERT_EQ(hdSender->command("send 1"), "sent 0");
    FrameMatcher matcher(kWidth, kHeight, c.type, c.outputFormat);
    EXPECT_TRUE(newestSampleBecomes(
        hd_.collector, [&](const std::vector<uint8_t>& d) { return bool(matcher.identify(d, 0, 0)); }, 5))
        << "the first frame did not replace the black image";
    ASSERT_EQ(hd_.control->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Types, HdBlackBeforeFirstFrame,
                         ::testing::Values(DeviceCase{1, vcam::OutputFormatNV12}, DeviceCase{1, vcam::OutputFormatYUY2},
                                           DeviceCase{0, vcam::OutputFormatRGB24}, DeviceCase{0, vcam::OutputFormatYUY2}),
                         deviceCaseName);

}  // namespace
