// WasapiRenderer against private PulseAudio servers: what it prints, what reaches the sink, how
// writers are paced and released, and how it ends when its sink goes away.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "tests/audio/renderer_access.h"
#include "tests/audio/pulse_server.h"
#include "tests/audio/trace_device.h"

using namespace audiotest;
using namespace std::chrono_literals;

namespace {

using Access = WasapiRendererTestAccess;

uint64_t capacity_of(WasapiRenderer& r) { return Access::capacity(r); }
uint64_t fill_of(WasapiRenderer& r) { return Access::fill(r); }

// A signal whose every frame is distinct and no sample is zero, so silence the server inserts
// can be told apart and order checked exactly.
std::vector<float> ramp(size_t frames, int channels) {
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s[i * channels + c] = (float)((double)(i + 1) / (double)(frames + 1) * 0.9 * (c % 2 ? -1.0 : 1.0)) +
                                  (c % 2 ? -0.05f : 0.05f);
    return s;
}

std::vector<float> without_silence(const std::vector<float>& recorded, int channels) {
    std::vector<float> out;
    for (size_t i = 0; i + channels <= recorded.size(); i += channels) {
        bool silent = true;
        for (int c = 0; c < channels; ++c) silent &= recorded[i + c] == 0.0f;
        if (!silent) out.insert(out.end(), recorded.begin() + i, recorded.begin() + i + channels);
    }
    return out;
}

void write_floats(WasapiRenderer& r, const std::vector<float>& samples) {
    r.write(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * sizeof(float));
}

// A writer thread feeding `seconds` of silence-free audio.
struct Writer {
    std::atomic<bool> done{false};
    std::thread thread;
    Writer(WasapiRenderer& r, double seconds) {
        const int ch = r.channels();
        std::vector<float> data = ramp((size_t)(seconds * r.mix_rate()), ch);
        thread = std::thread([&r, this, data = std::move(data)] {
            write_floats(r, data);
            done = true;
        });
    }
    ~Writer() {
        if (thread.joinable()) thread.join();
    }
};

}  // namespace

struct OpenCase {
    int rate;
    int channels;
    uint64_t ring_bytes;
};

void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " ch"; }

class OpenedLineTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenedLineTest, PrintsTheMixFormatAndSizesTheRingFor200ms) {
    const OpenCase c = GetParam();
    PulseServer server({{"out", "Out", c.rate, c.channels}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(r.open(u""));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    const unsigned frames = (unsigned)((c.rate + 9) / 10);
    EXPECT_EQ(out, "[wasapi] opened: mix=" + std::to_string(c.rate) + "Hz/" + std::to_string(c.channels) +
                       "ch buffer=" + std::to_string(frames) + " frames\n");
    EXPECT_EQ(err, "");
    EXPECT_TRUE(r.running());
    EXPECT_EQ(r.mix_rate(), c.rate);
    EXPECT_EQ(r.channels(), c.channels);
    EXPECT_EQ(r.block_align(), c.channels * 4);
    EXPECT_EQ(r.buffer_frames(), frames);
    EXPECT_TRUE(eventually([&] { return capacity_of(r) == c.ring_bytes; }));
    r.stop();
    EXPECT_FALSE(r.running());
    EXPECT_EQ(capacity_of(r), 0u);
    EXPECT_EQ(r.buffer_frames(), 0u);
    EXPECT_EQ(Access::device(r), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Formats, OpenedLineTest,
                         ::testing::Values(OpenCase{48000, 2, 76800}, OpenCase{44100, 1, 35280},
                                           // 8 * 11111 / 5 = 17777, less its remainder modulo 8
                                           OpenCase{11111, 2, 17776}),
                         [](const auto& info) {
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

struct PlayCase {
    const char* name;
    std::u16string requested;
    std::string plays_on;
    std::string fallback_line;
};

void PrintTo(const PlayCase& c, std::ostream* os) { *os << c.name; }

class PlaybackTest : public ::testing::TestWithParam<PlayCase> {};

TEST_P(PlaybackTest, TheSignalReachesTheSinkCompleteAndInOrder) {
    const PlayCase c = GetParam();
    const std::vector<NullSink> sinks = {{"front", "Front", 48000, 2}, {"rear", "Rear", 44100, 1}};
    PulseServer server(sinks, "front");
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    const NullSink& target = c.plays_on == "front" ? sinks[0] : sinks[1];
    MonitorRecorder recorder(server.address(), target.name, target.rate, target.channels);
    ASSERT_TRUE(recorder.ok());

    WasapiRenderer r;
    testing::internal::CaptureStderr();
    const bool opened = r.open(c.requested);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.fallback_line);
    ASSERT_TRUE(opened);
    ASSERT_EQ(r.mix_rate(), target.rate);
    ASSERT_EQ(r.channels(), target.channels);

    // A null sink's monitor misses the first block after the sink starts running, so the
    // signal follows 200 ms of silence. Half a second of signal: more than the ring holds, so
    // the write is paced by playback.
    write_floats(r, std::vector<float>((size_t)target.rate / 5 * target.channels, 0.0f));
    const std::vector<float> signal = ramp((size_t)target.rate / 2, target.channels);
    write_floats(r, signal);
    const size_t want = signal.size();
    std::vector<float> heard;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while ((heard = without_silence(recorder.samples(), target.channels)).size() < want &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    r.stop();
    // Nothing else plays on the sink, so what is not silence is exactly the signal.
    std::this_thread::sleep_for(100ms);
    heard = without_silence(recorder.samples(), target.channels);
    ASSERT_EQ(heard.size(), want);
    size_t mismatches = 0, first = want;
    for (size_t i = 0; i < want; ++i)
        if (heard[i] != signal[i]) {
            ++mismatches;
            first = std::min(first, i);
        }
    EXPECT_EQ(mismatches, 0u) << "first difference at sample " << first;
}

INSTANTIATE_TEST_SUITE_P(
    Speakers, PlaybackTest,
    ::testing::Values(PlayCase{"Default", u"", "front", ""}, PlayCase{"Named", u"rear", "rear", ""},
                      PlayCase{"UnknownIdFallsBack", u"no-such-speaker", "front",
                               "[wasapi] device not found, fallback to default: 0x80070490\n"}),
    [](const auto& info) { return std::string(info.param.name); });

class NoDeviceTest : public ::testing::TestWithParam<bool> {};

TEST_P(NoDeviceTest, OpenFailsWithNoRenderDeviceAvailable) {
    PulseServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    if (GetParam())
        server.use();
    else
        use_no_server(server.dir());
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(r.open(u""));
    EXPECT_FALSE(r.open(u"front"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[wasapi] no render device available: 0x80070490\n"
              "[wasapi] device not found, fallback to default: 0x80070490\n"
              "[wasapi] no render device available: 0x80070490\n");
    EXPECT_FALSE(r.running());
    const std::vector<float> samples(64, 0.5f);
    write_floats(r, samples);  // returns at once
    EXPECT_EQ(capacity_of(r), 0u);
}

INSTANTIATE_TEST_SUITE_P(ServerOrNot, NoDeviceTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ServerWithoutSinks" : "NoServer"; });

TEST(RendererTest, WritersBlockOnAFullRingAndStopReleasesThemAtOnce) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.open(u""));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(eventually([&] { return capacity_of(r) == 76800; }));

    Writer a(r, 10.0), b(r, 10.0);
    ASSERT_TRUE(eventually([&] { return fill_of(r) == 76800; }));
    // Playback drains 200 ms of ring in 200 ms; 20 s of audio keeps both writers waiting.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(a.done);
    EXPECT_FALSE(b.done);
    EXPECT_TRUE(r.running());

    r.stop();
    EXPECT_TRUE(eventually([&] { return a.done && b.done; }, 2s));
    EXPECT_EQ(capacity_of(r), 0u);
    EXPECT_EQ(fill_of(r), 0u);
    EXPECT_FALSE(r.running());
}

// A speaker that stops taking sound (its sink suspended by the user) is stalled, not lost: a
// writer waiting on the full ring gives up instead of waiting for it, and the renderer takes sound
// again when the sink resumes. A stop request releases a waiting writer at once.
TEST(RendererTest, AWriterIsReleasedWhenTheSpeakerTakesNothingOrAStopComes) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.open(u""));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(eventually([&] { return capacity_of(r) == 76800; }));
    {
        Writer a(r, 10.0);
        ASSERT_TRUE(eventually([&] { return fill_of(r) == 76800; }));
        EXPECT_FALSE(r.stalled());
        ASSERT_TRUE(server.suspend_sink("out", true));
        const auto suspended = std::chrono::steady_clock::now();
        EXPECT_TRUE(eventually([&] { return a.done.load(); }, 3s)) << "the writer waits on a speaker that takes nothing";
        EXPECT_TRUE(eventually([&] { return r.stalled(); }, 3s));
        EXPECT_LT(std::chrono::steady_clock::now() - suspended, 3s);
        EXPECT_TRUE(r.running());
        // Later writes return at once.
        const auto t = std::chrono::steady_clock::now();
        write_floats(r, ramp(4800, 2));
        EXPECT_LT(std::chrono::steady_clock::now() - t, 50ms);
        ASSERT_TRUE(server.suspend_sink("out", false));
        EXPECT_TRUE(eventually([&] { return !r.stalled(); }, 5s));
    }
    Writer b(r, 10.0);
    ASSERT_TRUE(eventually([&] { return fill_of(r) == 76800; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(b.done);
    r.interrupt();
    EXPECT_TRUE(eventually([&] { return b.done.load(); }, 500ms));
    EXPECT_EQ(r.try_write(reinterpret_cast<const uint8_t*>(ramp(10, 2).data()), 80), 0u);
    r.stop();
}

TEST(RendererTest, SinkRemovedDuringPlaybackEndsTheThreadSilently) {
    PulseServer server({{"main", "Main"}, {"spare", "Spare"}}, "main");
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.open(u""));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(eventually([&] { return capacity_of(r) == 76800; }));
    Writer w(r, 10.0);
    ASSERT_TRUE(eventually([&] { return fill_of(r) == 76800; }));

    testing::internal::CaptureStderr();
    ASSERT_TRUE(server.unload_sink("main"));
    EXPECT_TRUE(eventually([&] { return !r.running(); }, 5s));
    EXPECT_TRUE(eventually([&] { return w.done.load(); }, 5s));
    EXPECT_EQ(r.buffer_frames(), 0u);
    if (w.thread.joinable()) w.thread.join();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // Nothing is left to the next stop but emptying the ring; a new open finds the other sink.
    r.stop();
    EXPECT_EQ(capacity_of(r), 0u);
    EXPECT_EQ(Access::device(r), nullptr);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(r.open(u""));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames\n");
}

TEST(RendererTest, StopIsHarmlessWhenStoppedAndOpenReplacesARunningRenderer) {
    WasapiRenderer idle;
    idle.stop();
    idle.stop();
    EXPECT_EQ(capacity_of(idle), 0u);
    EXPECT_FALSE(idle.running());

    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    WasapiRenderer r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(r.open(u""));
    ASSERT_TRUE(r.open(u"out"));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames\n"
                   "[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames\n");
    EXPECT_TRUE(r.running());
    r.stop();
    r.stop();
    EXPECT_EQ(capacity_of(r), 0u);
    EXPECT_EQ(Access::device(r), nullptr);
    EXPECT_FALSE(Access::thread_joinable(r));
}

// The render thread on an instrumented endpoint of a real sink.
class TracedRendererTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << server.error();
        server.use();
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IMMDeviceEnumerator* e = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                   reinterpret_cast<void**>(&e)),
                  S_OK);
        ASSERT_EQ(e->GetDevice(u"out", &real), S_OK);
        e->Release();
    }
    void TearDown() override {
        r.stop();
        if (real) real->Release();
        CoUninitialize();
    }
    bool start() { return WasapiRendererTestAccess::start(r, make_trace_device(real, &trace)); }

    PulseServer server{std::vector<NullSink>{{"out", "Out"}}};
    IMMDevice* real = nullptr;
    Trace trace;
    WasapiRenderer r;
};

TEST_F(TracedRendererTest, ReleasesNothingBeforeDataAndFullSilentBuffersAfterIt) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return trace.release_calls().size() >= 5; }));
    for (auto& call : trace.release_calls()) {
        EXPECT_EQ(call.frames, 0u);
        EXPECT_EQ(call.flags, 0u);
    }

    // 50 ms of data, then nothing.
    const size_t before = trace.release_calls().size();
    write_floats(r, ramp(2400, 2));
    ASSERT_TRUE(eventually([&] { return fill_of(r) == 0; }));
    ASSERT_TRUE(eventually([&] { return trace.release_calls().size() >= before + 30; }));
    auto calls = trace.release_calls();
    size_t i = 0;
    while (i < calls.size() && calls[i].frames == 0) ++i;
    ASSERT_LT(i, calls.size());
    // The first data period fills all the free room, data and zeros.
    EXPECT_EQ(calls[i].flags, 0u);
    EXPECT_EQ(calls[i].frames, calls[i].requested);
    EXPECT_GT(calls[i].frames, 0u);
    size_t silent = 0;
    for (size_t k = i + 1; k < calls.size(); ++k) {
        EXPECT_EQ(calls[k].frames, calls[k].requested) << "period " << k;
        if (calls[k].flags == AUDCLNT_BUFFERFLAGS_SILENT) ++silent;
    }
    // The data fits in one or two periods; every later one is a full silent buffer.
    EXPECT_GE(silent, calls.size() - i - 3);
    EXPECT_EQ(calls.back().flags, (DWORD)AUDCLNT_BUFFERFLAGS_SILENT);
}

TEST_F(TracedRendererTest, StopDuringThePeriodWaitReturnsWithoutTheTimeOut) {
    // The client no longer signals the renderer's event: each period waits the full 200 ms.
    trace.keep_event = true;
    ASSERT_TRUE(start());
    ASSERT_TRUE(eventually([&] { return trace.padding_count() >= 2; }, 5s));
    size_t seen = trace.padding_count();
    ASSERT_TRUE(eventually([&] { return trace.padding_count() > seen; }, 5s));
    // Right after a period: the thread is at the start of a 200 ms wait.
    std::this_thread::sleep_for(20ms);
    auto t0 = std::chrono::steady_clock::now();
    r.stop();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 150ms);
    EXPECT_FALSE(r.running());
}

TEST_F(TracedRendererTest, ASlowSetUpIsWaitedForBeyondTwoSeconds) {
    trace.activate_delay_ms = 2500;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 2500ms);
    // Ready with the real format, not the defaults.
    EXPECT_EQ(r.buffer_frames(), 4800u);
    EXPECT_TRUE(r.running());
}

struct SetUpFault {
    const char* call;
    HRESULT hr;
    const char* line;
    bool before_ready;  // fails before the buffer size is published, so start gives false
};

void PrintTo(const SetUpFault& f, std::ostream* os) { *os << f.call; }

class SetUpFailureTest : public TracedRendererTest, public ::testing::WithParamInterface<SetUpFault> {};

TEST_P(SetUpFailureTest, PrintsItsLineEndsTheThreadAndReleasesTheDevice) {
    const SetUpFault f = GetParam();
    trace.fail = f.call;
    trace.fail_hr = f.hr;
    testing::internal::CaptureStderr();
    const bool started = start();
    if (f.before_ready) {
        EXPECT_FALSE(started);
    }
    // A later failure may come just after the readiness wait saw the thread ready.
    EXPECT_TRUE(eventually([&] { return !r.running(); }));
    Access::join(r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), f.line);
    EXPECT_EQ(r.buffer_frames(), 0u);
    EXPECT_EQ(Access::device(r), nullptr);
    EXPECT_EQ(Access::audio_client(r), nullptr);
    EXPECT_EQ(Access::render_client(r), nullptr);
    EXPECT_EQ(Access::event(r), nullptr);
    EXPECT_TRUE(trace.device_released);
    r.stop();
    EXPECT_EQ(capacity_of(r), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, SetUpFailureTest,
    ::testing::Values(
        SetUpFault{"Activate", E_NOINTERFACE, "[wasapi] Activate(IAudioClient) failed: 0x80004002\n", true},
        SetUpFault{"GetMixFormat", AUDCLNT_E_DEVICE_INVALIDATED, "[wasapi] GetMixFormat failed: 0x88890004\n", true},
        SetUpFault{"Initialize", AUDCLNT_E_UNSUPPORTED_FORMAT, "[wasapi] IAudioClient::Initialize failed: 0x88890008\n",
                   true},
        SetUpFault{"GetBufferSize", E_FAIL, "[wasapi] GetBufferSize failed: 0x80004005\n", true},
        SetUpFault{"GetBufferSize", S_OK, "[wasapi] GetBufferSize failed: 0x00000000\n", true},
        SetUpFault{"GetService", E_NOINTERFACE, "[wasapi] GetService(IAudioRenderClient) failed: 0x80004002\n",
                   false},
        SetUpFault{"Start", AUDCLNT_E_NOT_INITIALIZED, "[wasapi] IAudioClient::Start failed: 0x88890001\n", false}),
    [](const auto& info) {
        return std::string(info.param.call) + (info.param.hr == S_OK ? "Zero" : "");
    });

TEST_F(TracedRendererTest, AFailingGetBufferSkipsThePeriodOnly) {
    trace.fail = "GetBuffer";
    ASSERT_TRUE(start());
    write_floats(r, ramp(2400, 2));
    ASSERT_TRUE(eventually([&] { return trace.padding_count() >= 5; }));
    EXPECT_TRUE(r.running());
    EXPECT_TRUE(trace.release_calls().empty());
    EXPECT_EQ(fill_of(r), 2400u * 8);
}

// A write that comes as soon as the renderer reports ready finds the ring already sized, even when
// no period ever drains (every GetBuffer fails) to wake a writer that waited on an empty ring.
TEST_F(TracedRendererTest, AWriteRightAfterReadinessDoesNotWaitForADrain) {
    trace.fail = "GetBuffer";
    trace.service_delay_ms = 300;  // widens the time between the buffer size and the rest of set-up
    ASSERT_TRUE(start());
    std::atomic<bool> written{false};
    std::thread writer([&] {
        write_floats(r, ramp(2400, 2));
        written = true;
    });
    const bool returned = eventually([&] { return written.load(); });
    if (!returned) r.stop();  // releases the writer, so that the test ends
    writer.join();
    EXPECT_TRUE(returned) << "the write waited for a period that never drained";
    EXPECT_EQ(fill_of(r), returned ? 2400u * 8 : 0u);
}

// The device fails during playback (as a removed device or a lost audio server does): the render
// thread ends without a line, wakes the writer blocked on the full ring, releases the device and
// says why; a failing buffer that is not a lost device only skips its period (above).
struct PlaybackFault {
    const char* call;
    HRESULT hr;
};

void PrintTo(const PlaybackFault& f, std::ostream* os) { *os << f.call; }

class PlaybackFailureTest : public TracedRendererTest, public ::testing::WithParamInterface<PlaybackFault> {};

TEST_P(PlaybackFailureTest, EndsTheThreadWakesTheWriterAndSaysTheDeviceWasLost) {
    const PlaybackFault f = GetParam();
    ASSERT_TRUE(start());
    EXPECT_FALSE(r.lost());
    Writer w(r, 10.0);
    ASSERT_TRUE(eventually([&] { return fill_of(r) == 76800; }));
    EXPECT_GE(r.queued_frames(), 9600u);  // the full ring and what the device holds

    testing::internal::CaptureStderr();
    trace.set_fail(f.call, f.hr);
    EXPECT_TRUE(eventually([&] { return !r.running(); }, 2s));
    EXPECT_TRUE(eventually([&] { return w.done.load(); }, 2s)) << "the writer was left waiting";
    Access::join(r);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(r.lost());
    EXPECT_EQ(r.lost_hr(), f.hr);
    EXPECT_EQ(r.buffer_frames(), 0u);
    EXPECT_EQ(r.queued_frames(), 0u);
    EXPECT_EQ(Access::device(r), nullptr);
    EXPECT_EQ(Access::audio_client(r), nullptr);
    EXPECT_TRUE(trace.device_released);
    // A later write returns at once.
    write_floats(r, ramp(480, 2));
}

INSTANTIATE_TEST_SUITE_P(Calls, PlaybackFailureTest,
                         ::testing::Values(PlaybackFault{"GetCurrentPadding", AUDCLNT_E_DEVICE_INVALIDATED},
                                           PlaybackFault{"GetCurrentPadding", E_FAIL},
                                           PlaybackFault{"GetBuffer", AUDCLNT_E_DEVICE_INVALIDATED},
                                           PlaybackFault{"GetBuffer", AUDCLNT_E_SERVICE_NOT_RUNNING}),
                         [](const auto& info) {
                             return std::string(info.param.call) + "_" +
                                    std::to_string((unsigned long)(uint32_t)info.param.hr);
                         });
