// End to end, as a capture program sees the camera: the library registered into a store of the
// test's own, the camera found in the video-input-device category by its friendly name, bound,
// connected to a sample sink in a filter graph and run, while a sending process (flv_sender)
// drives the camera through the sender functions.
#include "tests/filter/capture_support.h"

#include <dlfcn.h>
#include <signal.h>

#include <algorithm>
#include <sstream>

using namespace filtertest;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;
// 30 frames per second: samples are stamped 33 ms apart.
constexpr REFERENCE_TIME kInterval = 330000;

double secondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string senderArgs(int width, int height, int format) {
    return std::to_string(width) + " " + std::to_string(height) + " 30 " + std::to_string(format);
}

uint32_t lastNumber(const std::string& answer) {
    return static_cast<uint32_t>(std::stoul(answer.substr(answer.find(' ') + 1)));
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(runRegsvr(VYX_REGSVR, VYX_FLVCAM_LIBRARY), 0);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
    }
    void TearDown() override {
        graph_.release();
        // Every filter, pin, enumerator and class factory is gone again.
        if (void* library = dlopen(VYX_FLVCAM_LIBRARY, RTLD_NOW | RTLD_NOLOAD)) {
            auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(dlsym(library, "DllCanUnloadNow"));
            ASSERT_NE(canUnloadNow, nullptr);
            EXPECT_EQ(canUnloadNow(), S_OK);
            dlclose(library);
        }
        CoFreeUnusedLibraries();
        CoUninitialize();
    }

    std::unique_ptr<Child> startSender(int width, int height, int format, uint32_t first = 0) {
        auto child = std::make_unique<Child>(std::vector<std::string>{
            VYX_FLV_SENDER, std::to_string(width), std::to_string(height), "30", std::to_string(format),
            std::to_string(first)});
        EXPECT_EQ(child->readLine(), "ready") << senderArgs(width, height, format);
        return child;
    }

    // Connects with the sink taking the camera's own (first) type and runs.
    void runNative() {
        ASSERT_TRUE(graph_.open());
        ASSERT_EQ(graph_.connect(nullptr), S_OK);
        ASSERT_EQ(graph_.control->Run(), S_OK);
    }

    // Samples stamped back to back at the nominal interval from 0.
    static void expectNominalStamps(const std::vector<Received>& samples) {
        for (size_t k = 0; k < samples.size(); ++k) {
            EXPECT_EQ(samples[k].timeResult, S_OK);
            EXPECT_EQ(samples[k].start, REFERENCE_TIME(k) * kInterval) << "sample " << k;
            EXPECT_EQ(samples[k].stop, REFERENCE_TIME(k + 1) * kInterval) << "sample " << k;
            EXPECT_TRUE(samples[k].syncPoint);
        }
    }

    // Streams, runs, deletes the sender once some frames came and returns the last frame number;
    // the dimmed last frame has arrived when it returns.
    uint32_t streamThenDelete(Child& sender, FrameMatcher& matcher) {
        EXPECT_EQ(sender.command("stream"), "streaming");
        runNative();
        EXPECT_TRUE(graph_.collector.waitFor(5, 10));
        const std::string answer = sender.command("delete");
        EXPECT_EQ(answer.rfind("deleted ", 0), 0u) << answer;
        const uint32_t last = lastNumber(answer);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < deadline) {
            auto samples = graph_.collector.snapshot();
            if (!samples.empty() && matcher.identify(samples.back().data, last, last, true)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return last;
    }

    TempStore store_;
    CaptureGraph graph_;
};

struct TypeCase {
    int format;        // of the sender
    int outputFormat;  // negotiated
    bool throughSetFormat;
};

class OfferedTypeTest : public CaptureTest, public ::testing::WithParamInterface<TypeCase> {};

// Each offered type, chosen by the sink (and once more after IAMStreamConfig::SetFormat on the
// pin), carries the sender's frames in that layout, newest first and never twice, stamped at the
// nominal interval.
TEST_P(OfferedTypeTest, DeliversSenderFramesInTheNegotiatedType) {
    const TypeCase c = GetParam();
    auto sender = startSender(kWidth, kHeight, c.format);
    ASSERT_EQ(sender->command("stream"), "streaming");

    ASSERT_TRUE(graph_.open());
    auto config = graph_.cameraPin().as<IAMStreamConfig>(IID_IAMStreamConfig);
    ASSERT_TRUE(config);
    const int index = (c.outputFormat == vcam::OutputFormatYUY2) ? 1 : 0;
    OwnedType offered;
    VIDEO_STREAM_CONFIG_CAPS caps{};
    ASSERT_EQ(config->GetStreamCaps(index, offered.put(), reinterpret_cast<BYTE*>(&caps)), S_OK);
    if (c.throughSetFormat) {
        ASSERT_EQ(config->SetFormat(offered.type), S_OK);
        OwnedType current;
        ASSERT_EQ(config->GetFormat(current.put()), S_OK);
        EXPECT_EQ(current.type->subtype, offered.type->subtype);
    }
    ASSERT_EQ(graph_.connect(offered.type), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(graph_.cameraPin()->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(connected.subtype, offered.type->subtype);
    FreeMediaType(connected);

    ASSERT_EQ(graph_.control->Run(), S_OK);
    ASSERT_TRUE(graph_.collector.waitFor(12, 10));
    ASSERT_EQ(graph_.control->Stop(), S_OK);

    FrameMatcher matcher(kWidth, kHeight, c.format, c.outputFormat);
    auto samples = graph_.collector.snapshot();
    int64_t previous = -1;
    for (const auto& s : samples) {
        ASSERT_EQ(size_t(s.length), matcher.frameBytes());
        auto n = matcher.identify(s.data, 0, 2000);
        ASSERT_TRUE(n) << "a sample that is no frame of the sender";
        EXPECT_GT(int64_t(*n), previous);
        previous = *n;
    }
    expectNominalStamps(samples);
}

std::string typeCaseName(const ::testing::TestParamInfo<TypeCase>& info) {
    static const char* const layouts[] = {"RGB24", "YUY2", "NV12"};
    return std::string(info.param.format == 1 ? "NV12" : "RGB24") + "SenderAs" + layouts[info.param.outputFormat] +
           (info.param.throughSetFormat ? "ThroughSetFormat" : "");
}

INSTANTIATE_TEST_SUITE_P(AllTypes, OfferedTypeTest,
                         ::testing::Values(TypeCase{1, vcam::OutputFormatNV12, false},
                                           TypeCase{1, vcam::OutputFormatYUY2, false},
                                           TypeCase{0, vcam::OutputFormatRGB24, false},
                                           TypeCase{0, vcam::OutputFormatYUY2, false},
                                           TypeCase{1, vcam::OutputFormatYUY2, true},
                                           TypeCase{0, vcam::OutputFormatRGB24, true}),
                         typeCaseName);

class BlackBeforeFirstFrameTest : public CaptureTest, public ::testing::WithParamInterface<TypeCase> {};

// A camera that has not been sent a frame yet delivers black in the negotiated type (its idle
// repeat every 0.5 s), not the zero bytes of a new channel, which read as bright green in NV12 and
// YUY2; its first frame then replaces it.
TEST_P(BlackBeforeFirstFrameTest, DeliversBlackUntilTheFirstFrame) {
    const TypeCase c = GetParam();
    auto sender = startSender(kWidth, kHeight, c.format);
    ASSERT_TRUE(graph_.open());
    ASSERT_EQ(graph_.connectAs(c.outputFormat), S_OK);
    ASSERT_EQ(graph_.control->Run(), S_OK);
    ASSERT_TRUE(graph_.collector.waitFor(2, 10));

    int tolerance = 0;
    const std::vector<uint8_t> black = blackReference(kWidth, kHeight, c.format, c.outputFormat, &tolerance);
    for (const auto& s : graph_.collector.snapshot()) {
        ASSERT_EQ(s.data.size(), black.size());
        EXPECT_LE(reference::maxDifference(black, s.data.data()), tolerance);
    }
    ASSERT_EQ(sender->command("send 1"), "sent 0");
    FrameMatcher matcher(kWidth, kHeight, c.format, c.outputFormat);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    bool first = false;
    while (!first && Clock::now() < deadline) {
        first = bool(matcher.identify(graph_.collector.snapshot().back().data, 0, 0));
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(first) << "the first frame did not replace the black image";
    ASSERT_EQ(graph_.control->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(AllTypes, BlackBeforeFirstFrameTest,
                         ::testing::Values(TypeCase{1, vcam::OutputFormatNV12, false},
                                           TypeCase{1, vcam::OutputFormatYUY2, false},
                                           TypeCase{0, vcam::OutputFormatRGB24, false},
                                           TypeCase{0, vcam::OutputFormatYUY2, false}),
                         typeCaseName);

// A sender that stays but writes nothing more: its newest frame comes again every 0.5 s.
TEST_F(CaptureTest, RepeatsNewestFrameWhileSenderIsIdle) {
    auto sender = startSender(kWidth, kHeight, 1);
    ASSERT_EQ(sender->command("send 3"), "sent 2");
    runNative();
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    ASSERT_EQ(graph_.control->Stop(), S_OK);

    FrameMatcher matcher(kWidth, kHeight, 1, vcam::OutputFormatNV12);
    auto samples = graph_.collector.snapshot();
    ASSERT_GE(samples.size(), 3u);
    EXPECT_LE(samples.size(), 6u);
    for (size_t k = 0; k < samples.size(); ++k) {
        EXPECT_EQ(matcher.identify(samples[k].data, 2, 2), std::optional<uint32_t>(2)) << "sample " << k;
        if (k > 0) {
            EXPECT_GT(secondsBetween(samples[k - 1].at, samples[k].at), 0.35) << "sample " << k;
        }
    }
    expectNominalStamps(samples);
}

// After scDeleteCameraFlv the last frame comes dimmed, and then again every 0.1 s, with the
// stamps going on at the nominal interval.
TEST_F(CaptureTest, DimsLastFrameAfterSenderDeletesCamera) {
    auto sender = startSender(kWidth, kHeight, 1);
    FrameMatcher matcher(kWidth, kHeight, 1, vcam::OutputFormatNV12);
    const uint32_t last = streamThenDelete(*sender, matcher);
    const size_t atLoss = graph_.collector.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    ASSERT_EQ(graph_.control->Stop(), S_OK);

    auto samples = graph_.collector.snapshot();
    ASSERT_GE(samples.size(), atLoss + 4);
    size_t firstDimmed = samples.size();
    for (size_t k = 0; k < samples.size(); ++k) {
        if (matcher.identify(samples[k].data, last, last, true)) {
            firstDimmed = k;
            break;
        }
        ASSERT_TRUE(matcher.identify(samples[k].data, 0, last)) << "sample " << k;
    }
    ASSERT_LT(firstDimmed, samples.size());
    for (size_t k = firstDimmed + 1; k < samples.size(); ++k) {
        EXPECT_TRUE(matcher.identify(samples[k].data, last, last, true)) << "sample " << k;
        EXPECT_GT(secondsBetween(samples[k - 1].at, samples[k].at), 0.05) << "sample " << k;
    }
    expectNominalStamps(samples);
}

// A sending process that dies without deleting its camera is noticed by its silent heartbeat.
TEST_F(CaptureTest, DimsLastFrameAfterSenderIsKilled) {
    auto sender = startSender(kWidth, kHeight, 0);
    ASSERT_EQ(sender->command("stream"), "streaming");
    runNative();
    ASSERT_TRUE(graph_.collector.waitFor(5, 10));
    sender->kill(SIGKILL);
    sender->wait();
    const auto killedAt = Clock::now();
    FrameMatcher matcher(kWidth, kHeight, 0, vcam::OutputFormatRGB24);
    const auto lastSeen = matcher.identify(graph_.collector.snapshot().back().data, 0, 2000);
    ASSERT_TRUE(lastSeen);
    const uint32_t seen = *lastSeen;

    std::optional<uint32_t> dimmed;
    Clock::time_point dimmedAt;
    while (!dimmed && Clock::now() < killedAt + std::chrono::seconds(5)) {
        auto samples = graph_.collector.snapshot();
        dimmed = matcher.identify(samples.back().data, seen, seen + 3, true);
        dimmedAt = samples.back().at;
        if (!dimmed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(dimmed) << "no dimmed frame after the sender died";
    EXPECT_GT(secondsBetween(killedAt, dimmedAt), 0.2);  // the heartbeat's time-out, not at once
    EXPECT_LT(secondsBetween(killedAt, dimmedAt), 2.0);

    const size_t before = graph_.collector.size();
    ASSERT_TRUE(graph_.collector.waitFor(before + 3, 5));
    ASSERT_EQ(graph_.control->Stop(), S_OK);
    auto samples = graph_.collector.snapshot();
    for (size_t k = before; k < samples.size(); ++k)
        EXPECT_TRUE(matcher.identify(samples[k].data, *dimmed, *dimmed, true)) << "sample " << k;
    expectNominalStamps(samples);
}

// A later sender of the same size and format is adopted while the filter streams.
TEST_F(CaptureTest, AdoptsNewSenderOfSameSizeAndFormat) {
    FrameMatcher matcher(kWidth, kHeight, 1, vcam::OutputFormatNV12);
    {
        auto first = startSender(kWidth, kHeight, 1);
        streamThenDelete(*first, matcher);
    }
    auto second = startSender(kWidth, kHeight, 1, 10000);
    ASSERT_EQ(second->command("stream"), "streaming");
    const auto streamingAt = Clock::now();

    std::optional<Clock::time_point> adoptedAt;
    while (!adoptedAt && Clock::now() < streamingAt + std::chrono::seconds(5)) {
        auto samples = graph_.collector.snapshot();
        if (matcher.identify(samples.back().data, 10000, 12000)) adoptedAt = samples.back().at;
        else std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(adoptedAt) << "the new sender was not adopted";
    RecordProperty("adoption_ms", int(secondsBetween(streamingAt, *adoptedAt) * 1000));
    // One detached sample (0.1 s) plus the new sender's first frame; the bound leaves room for a
    // loaded machine under the sanitizers.
    EXPECT_LT(secondsBetween(streamingAt, *adoptedAt), 2.5);
    ASSERT_EQ(graph_.control->Stop(), S_OK);
    expectNominalStamps(graph_.collector.snapshot());
}

// Senders of another size or another format are never adopted: the dimmed image goes on.
TEST_F(CaptureTest, KeepsDimmedImageWhenNewSenderDiffers) {
    FrameMatcher matcher(kWidth, kHeight, 1, vcam::OutputFormatNV12);
    uint32_t last;
    {
        auto first = startSender(kWidth, kHeight, 1);
        last = streamThenDelete(*first, matcher);
    }
    for (auto [width, height, format] : {std::tuple{kWidth * 2, kHeight, 1}, std::tuple{kWidth, kHeight, 0}}) {
        auto other = startSender(width, height, format, 10000);
        ASSERT_EQ(other->command("stream"), "streaming");
        const size_t from = graph_.collector.size();
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        auto samples = graph_.collector.snapshot();
        ASSERT_GE(samples.size(), from + 3);
        for (size_t k = from; k < samples.size(); ++k)
            EXPECT_TRUE(matcher.identify(samples[k].data, last, last, true))
                << senderArgs(width, height, format) << ", sample " << k;
        EXPECT_EQ(other->command("delete").rfind("deleted", 0), 0u);
    }
    ASSERT_EQ(graph_.control->Stop(), S_OK);
}

// A filter made while no sender exists has no camera for its whole life: 0 x 0 types, failing
// IAMStreamConfig, and samples without image bytes, also after a sender starts.
TEST_F(CaptureTest, FilterMadeBeforeAnySenderDeliversEmptySamples) {
    ASSERT_TRUE(graph_.open());
    auto config = graph_.cameraPin().as<IAMStreamConfig>(IID_IAMStreamConfig);
    int count = 0, size = 0;
    EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), E_FAIL);
    ASSERT_EQ(graph_.connect(nullptr), S_OK);
    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(graph_.cameraPin()->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(connected.subtype, MEDIASUBTYPE_RGB24);
    EXPECT_EQ(reinterpret_cast<const VIDEOINFOHEADER*>(connected.pbFormat)->bmiHeader.biWidth, 0);
    FreeMediaType(connected);

    ASSERT_EQ(graph_.control->Run(), S_OK);
    ASSERT_TRUE(graph_.collector.waitFor(3, 5));
    auto sender = startSender(kWidth, kHeight, 1);
    ASSERT_EQ(sender->command("stream"), "streaming");
    const size_t before = graph_.collector.size();
    ASSERT_TRUE(graph_.collector.waitFor(before + 4, 5));
    ASSERT_EQ(graph_.control->Stop(), S_OK);

    auto samples = graph_.collector.snapshot();
    for (size_t k = 0; k < samples.size(); ++k) {
        EXPECT_EQ(samples[k].length, 0) << "sample " << k;
        if (k > 0) {
            EXPECT_GT(secondsBetween(samples[k - 1].at, samples[k].at), 0.05) << "sample " << k;
        }
    }
    EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), E_FAIL);
    // 60 fps assumed without a camera: 17 ms stamps.
    for (size_t k = 0; k < samples.size(); ++k) EXPECT_EQ(samples[k].start, REFERENCE_TIME(k) * 170000);
}

// ---- several consumers, each in a process of its own ------------------------------------------

// A consumer process and what it reported of each sample.
class Consumer {
public:
    struct Sample {
        Clock::time_point at;
        std::string kind;  // plain, dim, empty or other
        uint32_t n;
    };

    Consumer() : child_({VYX_FLV_CONSUMER, std::to_string(kWidth), std::to_string(kHeight), "1"}) {}

    bool running() { return child_.readLine(20) == "running"; }

    // Takes in every line reported so far.
    void pump() {
        for (std::string line; !(line = child_.readLine(0.01)).empty();) parse(line);
    }

    // Polls until `holds` is true of the samples so far; false at the time-out.
    template <typename Pred>
    bool until(Pred holds, double seconds) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        for (;;) {
            pump();
            if (holds(samples)) return true;
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // Stops the consumer's graph and takes in its last lines.
    void finish() {
        child_.send("exit");
        for (std::string line; !(line = child_.readLine(20)).empty() && line != "end";) parse(line);
        EXPECT_EQ(child_.wait(), 0);
    }

    std::vector<Sample> samples;

private:
    void parse(const std::string& line) {
        std::istringstream words(line);
        int64_t ns = 0;
        Sample s;
        if (words >> ns >> s.kind >> s.n) {
            s.at = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns)));
            samples.push_back(s);
        }
    }

    Child child_;
};

class ConsumersTest : public CaptureTest {
protected:
    static constexpr int kConsumers = 3;

    void startConsumers() {
        for (int i = 0; i < kConsumers; ++i) {
            consumers_.push_back(std::make_unique<Consumer>());
            ASSERT_TRUE(consumers_.back()->running()) << "consumer " << i;
        }
        for (auto& c : consumers_)
            ASSERT_TRUE(c->until([](auto& s) { return std::count_if(s.begin(), s.end(), [](auto& x) { return x.kind == "plain"; }) >= 3; }, 10));
    }

    // Each consumer, from the first dimmed sample after `from` until `until` or a frame numbered
    // `next` or above (a new sender's), shows only the dimmed image: no old frame comes back
    // undimmed in between.
    void expectDimmedWithoutFlicker(Clock::time_point from, Clock::time_point until, uint32_t next = UINT32_MAX) {
        for (size_t i = 0; i < consumers_.size(); ++i) {
            SCOPED_TRACE("consumer " + std::to_string(i));
            const auto& s = consumers_[i]->samples;
            size_t k = 0;
            while (k < s.size() && (s[k].at < from || s[k].kind != "dim")) ++k;
            ASSERT_LT(k, s.size()) << "never dimmed; samples: " << describe(s, from);
            EXPECT_LT(secondsBetween(from, s[k].at), 2.0);
            int undimmed = 0;
            for (; k < s.size() && s[k].at < until && !(s[k].kind == "plain" && s[k].n >= next); ++k)
                undimmed += s[k].kind != "dim";
            EXPECT_EQ(undimmed, 0) << "samples not dimmed after the sender was found gone; samples: "
                                   << describe(s, from);
        }
    }

    // Stops the sender's process at a moment when it does not hold the channel's mutex: frozen
    // inside, it would stop every consumer with it.
    static bool freeze(Child& sender) {
        HANDLE mutex = CreateMutexA(nullptr, FALSE, vcam::kFlvChannel.mutex);
        bool frozen = false;
        for (int attempt = 0; attempt < 50 && mutex && !frozen; ++attempt) {
            sender.kill(SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const DWORD r = WaitForSingleObject(mutex, 200);
            frozen = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
            if (frozen) {
                ReleaseMutex(mutex);
            } else {
                sender.kill(SIGCONT);
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
        }
        if (mutex) CloseHandle(mutex);
        return frozen;
    }

    // The samples as "<ms after `from`> <kind> <number>", for failure messages.
    static std::string describe(const std::vector<Consumer::Sample>& samples, Clock::time_point from) {
        std::ostringstream text;
        for (const auto& x : samples)
            text << "\n  " << int(secondsBetween(from, x.at) * 1000) << " " << x.kind << " " << x.n;
        return text.str();
    }

    std::vector<std::unique_ptr<Consumer>> consumers_;
};

// A sender killed while three consumers stream: each lets its channel go, so a new sender gets the
// name within about a second, and every consumer adopts it; between the two, only the dimmed image.
TEST_F(ConsumersTest, ACrashedSenderIsReplacedWhileSeveralConsumersWatch) {
    auto first = startSender(kWidth, kHeight, 1);
    ASSERT_EQ(first->command("stream"), "streaming");
    startConsumers();

    first->kill(SIGKILL);
    first->wait();
    const auto killedAt = Clock::now();
    Child second({VYX_FLV_SENDER, std::to_string(kWidth), std::to_string(kHeight), "30", "1", "10000"});
    ASSERT_EQ(second.readLine(), "ready") << "the crashed sender's channel was never let go";
    const auto readyAt = Clock::now();
    RecordProperty("replacement_ms", int(secondsBetween(killedAt, readyAt) * 1000));
    EXPECT_LT(secondsBetween(killedAt, readyAt), 1.5);
    ASSERT_EQ(second.command("stream"), "streaming");

    for (size_t i = 0; i < consumers_.size(); ++i)
        EXPECT_TRUE(consumers_[i]->until([](auto& s) { return !s.empty() && s.back().kind == "plain" && s.back().n >= 10000; }, 10))
            << "consumer " << i << " did not adopt the new sender";
    const auto adoptedAt = Clock::now();
    for (auto& c : consumers_) c->finish();

    expectDimmedWithoutFlicker(killedAt, adoptedAt, 10000);
    for (size_t i = 0; i < consumers_.size(); ++i) {
        const auto& s = consumers_[i]->samples;
        auto firstNew = std::find_if(s.begin(), s.end(), [](auto& x) { return x.kind == "plain" && x.n >= 10000; });
        ASSERT_NE(firstNew, s.end());
        for (auto k = firstNew; k != s.end(); ++k)
            EXPECT_TRUE(k->kind == "plain" && k->n >= 10000) << "consumer " << i << ": " << k->kind << " " << k->n;
        // Before it, only the first sender's frames and its dimmed last one.
        for (auto k = s.begin(); k != firstNew; ++k) EXPECT_TRUE(k->kind == "plain" || k->kind == "dim") << k->kind;
    }
}

// A sender frozen for 2 s (not while it holds the channel's mutex) is dimmed by every consumer
// without flicker, and adopted again when it goes on.
TEST_F(ConsumersTest, AFrozenSenderIsDimmedAndAdoptedAgainWhenItResumes) {
    auto sender = startSender(kWidth, kHeight, 1);
    ASSERT_EQ(sender->command("stream"), "streaming");
    startConsumers();

    ASSERT_TRUE(freeze(*sender));
    const auto frozenAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (auto& c : consumers_) c->pump();
    const auto resumedAt = Clock::now();
    sender->kill(SIGCONT);

    for (size_t i = 0; i < consumers_.size(); ++i) {
        const auto& s = consumers_[i]->samples;
        uint32_t before = 0;
        for (auto& x : s)
            if (x.at < frozenAt && x.kind == "plain") before = x.n;
        EXPECT_TRUE(consumers_[i]->until([&](auto& all) { return all.back().kind == "plain" && all.back().n > before + 3; }, 10))
            << "consumer " << i << " did not adopt the resumed sender";
    }
    for (auto& c : consumers_) c->finish();
    expectDimmedWithoutFlicker(frozenAt, resumedAt);
    EXPECT_EQ(sender->command("delete").rfind("deleted", 0), 0u);
}

}  // namespace
