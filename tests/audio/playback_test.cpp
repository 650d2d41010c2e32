// The platform's audio client plays at the device's rate whatever the sink does: a live source
// played through it never falls behind, an underrun is a gap and not a wait, a hung server holds
// no call up, and a server that comes back can be used again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>


#include "platform/audioclient.h"
#include "tests/audio/client_helpers.h"
#include "tests/audio/pulse_server.h"

using namespace audiotest;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A live source played as the player plays one: a producer makes audio at the wall clock's rate
// into a 200 ms ring and waits while the ring is full (as a network reader would fall behind),
// and an event-driven render loop fills what the padding leaves free, with silence when the ring
// is empty. Every half second of source time carries a 10 ms click whose level tells which one
// it is, so that its way from the source to the sink's monitor can be timed.
class LivePlayback {
public:
    static constexpr int kLevels = 8;
    static constexpr auto kClickEvery = 500ms;

    LivePlayback(OpenClient& client, uint32_t rate, uint32_t channels)
        : c_(client), rate_(rate), channels_(channels), ring_((size_t)rate / 5 * channels) {}
    ~LivePlayback() { stop(); }

    void start() {
        t0_ = Clock::now();
        render_ = std::thread([this] { render(); });
        produce_ = std::thread([this] { produce(); });
    }
    void stop() {
        quit_ = true;
        space_.notify_all();
        if (produce_.joinable()) produce_.join();
        if (render_.joinable()) render_.join();
    }
    // The source sends nothing for a while and goes on from the present (a live source that
    // skipped): the renderer plays silence meanwhile.
    void stall_source(std::chrono::milliseconds d) {
        std::lock_guard<std::mutex> lock(mutex_);
        stalled_until_ = Clock::now() + d;
    }

    static float level(int k) { return 0.2f + 0.08f * (float)(k % kLevels); }
    Clock::time_point click_time(int k) const { return t0_ + k * kClickEvery; }
    uint32_t max_padding() const { return max_padding_; }
    // The longest the source waited for room in the ring.
    Clock::duration max_held() const { return max_held_; }
    HRESULT failure() const { return failure_; }

    // Time from each click's place in the live source to its arrival at the monitor: the latest
    // click with that level before the arrival (the levels tell apart four seconds).
    std::vector<double> latencies(MonitorRecorder& monitor) const {
        std::vector<double> out;
        for (auto& b : monitor.bursts(0.15f)) {
            const int code = (int)std::lround((b.peak - 0.2f) / 0.08f);
            if (code < 0 || code >= kLevels) continue;
            int k = (int)((b.at - t0_) / kClickEvery);
            while (k >= 0 && k % kLevels != code) --k;
            if (k >= 0) out.push_back(ms(b.at - click_time(k)));
        }
        return out;
    }

private:
    void produce() {
        const size_t click = rate_ / 100;
        const size_t every = (size_t)(rate_ * std::chrono::duration<double>(kClickEvery).count());
        uint64_t made = 0;
        bool skipping = false;
        std::vector<float> chunk;
        while (!quit_) {
            std::this_thread::sleep_for(5ms);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                skipping = Clock::now() < stalled_until_;
            }
            const uint64_t due = (uint64_t)(std::chrono::duration<double>(Clock::now() - t0_).count() * rate_);
            if (skipping) {
                made = due;
                continue;
            }
            while (made < due && !quit_) {
                const size_t n = (size_t)std::min<uint64_t>(due - made, rate_ / 100);
                chunk.assign(n * channels_, 0.0f);
                for (size_t i = 0; i < n; ++i) {
                    const uint64_t f = made + i;
                    if (f % every < click)
                        for (uint32_t ch = 0; ch < channels_; ++ch) chunk[i * channels_ + ch] = level((int)(f / every));
                }
                write(chunk);
                made += n;
            }
        }
    }

    // Waits while the ring is full; the longest wait is how far the source was held back.
    void write(const std::vector<float>& samples) {
        size_t done = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (done < samples.size()) {
            if (fill_ >= ring_.size()) {
                const auto full = Clock::now();
                while (!quit_ && fill_ >= ring_.size()) space_.wait_for(lock, 50ms);
                max_held_ = std::max(max_held_.load(), Clock::now() - full);
            }
            if (quit_) return;
            const size_t n = std::min(samples.size() - done, ring_.size() - fill_);
            for (size_t i = 0; i < n; ++i) ring_[(read_ + fill_ + i) % ring_.size()] = samples[done + i];
            fill_ += n;
            done += n;
        }
    }

    void render() {
        ComScope com;
        if (FAILED(failure_ = c_.client->Start())) return;
        bool played = false;
        while (!quit_) {
            WaitForSingleObject(c_.event, 200);
            UINT32 padding = 0;
            if (FAILED(failure_ = c_.client->GetCurrentPadding(&padding))) return;
            max_padding_ = std::max<uint32_t>(max_padding_, padding);
            const UINT32 free = c_.frames - std::min(padding, c_.frames);
            if (!free) continue;
            BYTE* data = nullptr;
            if (FAILED(failure_ = c_.render->GetBuffer(free, &data))) return;
            float* out = reinterpret_cast<float*>(data);
            size_t n = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                n = std::min<size_t>(fill_, (size_t)free * channels_);
                for (size_t i = 0; i < n; ++i) out[i] = ring_[(read_ + i) % ring_.size()];
                read_ = (read_ + n) % ring_.size();
                fill_ -= n;
            }
            space_.notify_all();
            std::fill(out + n, out + (size_t)free * channels_, 0.0f);
            played |= n > 0;
            failure_ = c_.render->ReleaseBuffer(played ? free : 0, 0);
            if (FAILED(failure_)) return;
        }
        c_.client->Stop();
    }

    OpenClient& c_;
    const uint32_t rate_, channels_;
    Clock::time_point t0_;
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable space_;
    std::vector<float> ring_;
    size_t read_ = 0, fill_ = 0;
    Clock::time_point stalled_until_{};
    std::atomic<uint32_t> max_padding_{0};
    std::atomic<Clock::duration> max_held_{Clock::duration::zero()};
    std::atomic<HRESULT> failure_{S_OK};
    std::thread render_, produce_;
};

// The sink as the demo makes it (the module's defaults: the server's sample format, rewinds on)
// and as the latency benchmark makes it.
struct SinkKind {
    const char* name;
    const char* options;
};
const SinkKind kSinkKinds[] = {{"Rewinds", ""}, {"NoRewinds", "format=float32le norewinds=1"}};
void PrintTo(const SinkKind& k, std::ostream* os) { *os << k.name; }

class UnderrunTest : public ::testing::TestWithParam<SinkKind> {
protected:
    ComScope com;
};

// What the sink did before the client came.
enum class Before { Idle, SuspendedOnIdle, AnotherStreamPlays };

struct PlayCase {
    SinkKind sink;
    Before before;
};

std::string case_name(const PlayCase& c) {
    return std::string(c.sink.name) + (c.before == Before::Idle              ? "Idle"
                                       : c.before == Before::SuspendedOnIdle ? "ResumedFromIdle"
                                                                             : "Running");
}
void PrintTo(const PlayCase& c, std::ostream* os) { *os << case_name(c); }

class LiveSourceTest : public ::testing::TestWithParam<PlayCase> {
protected:
    ComScope com;
};

}  // namespace

// The monitor joins once playing has begun: a rewinding sink does not take back from its monitor
// what it rendered ahead before the stream came.
TEST_P(LiveSourceTest, NeverFallsBehind) {
    PulseServer server({{"out", "Out", 48000, 2, "", GetParam().sink.options}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    std::unique_ptr<SilentStream> other;
    if (GetParam().before == Before::AnotherStreamPlays) {
        other = std::make_unique<SilentStream>(server, "out", "other");
        ASSERT_TRUE(other->ok());
        std::this_thread::sleep_for(500ms);
    } else if (GetParam().before == Before::SuspendedOnIdle) {
        ASSERT_EQ(server.pactl({"load-module", "module-suspend-on-idle", "timeout=1"}), 0);
        ASSERT_TRUE(eventually(
            [&] {
                std::string out;
                return server.pactl({"list", "short", "sinks"}, &out) == 0 && out.find("SUSPENDED") != std::string::npos;
            },
            10s));
    }
    OpenClient c("out");
    ASSERT_TRUE(c.ok());
    LivePlayback play(c, 48000, 2);
    play.start();
    std::this_thread::sleep_for(300ms);
    MonitorRecorder monitor(server.address(), "out", 48000, 2);
    ASSERT_TRUE(monitor.ok());
    std::this_thread::sleep_for(2000ms);
    play.stall_source(500ms);
    std::this_thread::sleep_for(2500ms);
    play.stop();
    EXPECT_EQ(play.failure(), S_OK);
    EXPECT_LE(play.max_padding(), c.frames);
    // The source was never held back by more than the ring: the client took audio at the rate
    // it plays.
    EXPECT_LT(play.max_held(), 300ms) << "held back " << ms(play.max_held()) << " ms";
    const std::vector<double> latencies = play.latencies(monitor);
    EXPECT_GE(latencies.size(), 5u);
    for (double l : latencies) EXPECT_LT(l, 500.0) << "a click reached the sink " << l << " ms after its time";
}

// After an underrun, what is written next plays at once: no refill of a pre-buffer first.
TEST_P(UnderrunTest, AfterAnUnderrunWhatIsWrittenPlaysAtOnce) {
    PulseServer server({{"out", "Out", 48000, 2, "", GetParam().options}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    OpenClient c("out");
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.client->Start(), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(c.render->GetBuffer(c.frames, &data), S_OK);
    ASSERT_EQ(c.render->ReleaseBuffer(c.frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    MonitorRecorder monitor(server.address(), "out", 48000, 2);
    ASSERT_TRUE(monitor.ok());
    // Nothing written for half a second: the buffer runs dry.
    std::this_thread::sleep_for(600ms);
    UINT32 padding = 99;
    ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 0u);
    // One period of sound.
    const UINT32 period = 480;
    ASSERT_EQ(c.render->GetBuffer(period, &data), S_OK);
    std::fill(reinterpret_cast<float*>(data), reinterpret_cast<float*>(data) + period * 2, 0.5f);
    const auto written = Clock::now();
    ASSERT_EQ(c.render->ReleaseBuffer(period, 0), S_OK);
    Clock::time_point heard;
    ASSERT_TRUE(monitor.wait_for_level(0.4f, written, 2s, &heard)) << "the sound never reached the sink";
    EXPECT_LT(ms(heard - written), 250.0);
    EXPECT_EQ(c.client->Stop(), S_OK);
}

INSTANTIATE_TEST_SUITE_P(Sinks, UnderrunTest, ::testing::ValuesIn(kSinkKinds),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Sinks, LiveSourceTest,
                         ::testing::Values(PlayCase{kSinkKinds[0], Before::Idle},
                                           PlayCase{kSinkKinds[0], Before::SuspendedOnIdle},
                                           PlayCase{kSinkKinds[0], Before::AnotherStreamPlays},
                                           PlayCase{kSinkKinds[1], Before::Idle},
                                           PlayCase{kSinkKinds[1], Before::SuspendedOnIdle},
                                           PlayCase{kSinkKinds[1], Before::AnotherStreamPlays}),
                         [](const auto& info) { return case_name(info.param); });

namespace {

// A server that takes no data: its sink suspended, or the whole server stopped as a hung one is.
enum class NoData { SinkSuspended, ServerStopped };

struct Hold {
    PulseServer& server;
    NoData how;
    bool begin() {
        return how == NoData::SinkSuspended ? server.suspend_sink("out", true) : server.pause_server(true);
    }
    bool end() { return how == NoData::SinkSuspended ? server.suspend_sink("out", false) : server.pause_server(false); }
};

void PrintTo(NoData how, std::ostream* os) { *os << (how == NoData::SinkSuspended ? "sink suspended" : "server stopped"); }

class NoDataTest : public ::testing::TestWithParam<NoData> {
protected:
    ComScope com;
};

#define EXPECT_FAILED(expr) EXPECT_TRUE(FAILED(expr)) << #expr

// Runs `call` and gives how long it took.
template <class Call>
double timed(Call call) {
    const auto start = Clock::now();
    call();
    return ms(Clock::now() - start);
}

}  // namespace

// While nothing plays, the padding stays what was written and the event stays quiet, so that a
// renderer sees no progress; no call waits for the server; when it goes on, so does playing.
TEST_P(NoDataTest, PaddingHoldsCallsReturnAndPlayingGoesOnAfter) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    OpenClient c("out");
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.client->Start(), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(c.render->GetBuffer(c.frames, &data), S_OK);
    ASSERT_EQ(c.render->ReleaseBuffer(c.frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    std::this_thread::sleep_for(50ms);

    Hold hold{server, GetParam()};
    ASSERT_TRUE(hold.begin());
    std::this_thread::sleep_for(200ms);
    // Refilled to the top once more: from now on the server takes nothing.
    UINT32 padding = 0;
    ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
    if (padding < c.frames) {
        ASSERT_EQ(c.render->GetBuffer(c.frames - padding, &data), S_OK);
        ASSERT_EQ(c.render->ReleaseBuffer(c.frames - padding, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    }
    WaitForSingleObject(c.event, 0);
    int signals = 0;
    UINT32 lowest = c.frames;
    const auto watch = Clock::now();
    while (Clock::now() - watch < 600ms) {
        if (WaitForSingleObject(c.event, 50) == WAIT_OBJECT_0) ++signals;
        EXPECT_LT(timed([&] { ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK); }), 1000.0);
        lowest = std::min(lowest, padding);
    }
    EXPECT_EQ(lowest, c.frames) << "the padding dropped while nothing played";
    EXPECT_LE(signals, 2) << "the event kept coming while nothing played";

    // Every streaming call returns without waiting for the server.
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"GetBuffer", [&] { EXPECT_EQ(c.render->GetBuffer(0, &data), S_OK); }},
        {"ReleaseBuffer", [&] { EXPECT_EQ(c.render->ReleaseBuffer(0, 0), S_OK); }},
        {"Stop", [&] { EXPECT_EQ(c.client->Stop(), S_OK); }},
        {"Reset", [&] { EXPECT_EQ(c.client->Reset(), S_OK); }},
        {"Start", [&] { EXPECT_EQ(c.client->Start(), S_OK); }},
        {"GetCurrentPadding", [&] { EXPECT_EQ(c.client->GetCurrentPadding(&padding), S_OK); }},
    };
    for (auto& [name, call] : calls) EXPECT_LT(timed(call), 1000.0) << name;

    ASSERT_TRUE(hold.end());
    ASSERT_EQ(c.render->GetBuffer(c.frames - padding, &data), S_OK);
    ASSERT_EQ(c.render->ReleaseBuffer(c.frames - padding, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    EXPECT_TRUE(eventually([&] { return SUCCEEDED(c.client->GetCurrentPadding(&padding)) && padding < c.frames / 2; }, 5s))
        << "playing did not go on";
    EXPECT_EQ(WaitForSingleObject(c.event, 1000), WAIT_OBJECT_0);
}

// Releasing a client, and opening one, when the server hangs: nothing waits without a bound, and
// a request that gets no answer fails after about a second.
TEST(HungServerTest, ReleaseAndOpeningReturnPromptly) {
    constexpr double kOpeningMs = 1800;
    ComScope com;
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    auto opened = std::make_unique<OpenClient>("out");
    ASSERT_TRUE(opened->ok());
    ASSERT_EQ(opened->client->Start(), S_OK);
    auto e = enumerator();
    Ptr<IMMDevice> device;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, device.out()), S_OK);
    Ptr<IAudioClient> unopened;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, unopened.vout()), S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(unopened->GetMixFormat(&mix), S_OK);

    ASSERT_TRUE(server.pause_server(true));
    EXPECT_LT(timed([&] { opened.reset(); }), 1000.0) << "Release";
    double took = timed([&] {
        EXPECT_FAILED(unopened->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, mix,
                                           nullptr));
    });
    CoTaskMemFree(mix);
    EXPECT_LT(took, kOpeningMs) << "Initialize";
    WAVEFORMATEX* again = nullptr;
    EXPECT_LT(timed([&] { EXPECT_FAILED(unopened->GetMixFormat(&again)); }), kOpeningMs) << "GetMixFormat";
    EXPECT_LT(timed([&] { unopened.reset(); }), 1000.0) << "Release";
    // Opening asks the server: it fails, within a bound.
    Ptr<IAudioClient> client;
    took = timed([&] { EXPECT_FAILED(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.vout())); });
    EXPECT_LT(took, kOpeningMs) << "Activate";
    Ptr<IMMDevice> other;
    took = timed([&] { EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, other.out()), E_NOTFOUND); });
    EXPECT_LT(took, kOpeningMs) << "GetDefaultAudioEndpoint";
    auto fresh = enumerator();
    Ptr<IMMDeviceCollection> all;
    took = timed([&] { EXPECT_EQ(fresh->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.out()), S_OK); });
    EXPECT_LT(took, kOpeningMs) << "EnumAudioEndpoints";
    EXPECT_LT(timed([&] { device.reset(); e.reset(); fresh.reset(); all.reset(); }), 1000.0) << "Release";
    ASSERT_TRUE(server.pause_server(false));
}

INSTANTIATE_TEST_SUITE_P(How, NoDataTest, ::testing::Values(NoData::SinkSuspended, NoData::ServerStopped),
                         [](const auto& info) {
                             return info.param == NoData::SinkSuspended ? "SinkSuspended" : "ServerStopped";
                         });

// A server that was killed and started again at the same address is used by a fresh activation.
TEST(RestartedServerTest, AFreshActivationPlaysOnTheNewServer) {
    ComScope com;
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    {
        OpenClient c("out");
        ASSERT_TRUE(c.ok());
        ASSERT_EQ(c.client->Start(), S_OK);
        server.crash_server();
        UINT32 padding = 0;
        EXPECT_TRUE(eventually([&] { return c.client->GetCurrentPadding(&padding) == AUDCLNT_E_DEVICE_INVALIDATED; }, 5s));
        ASSERT_TRUE(server.restart()) << server.error();
    }
    const auto back = Clock::now();
    auto e = enumerator();
    Ptr<IMMDevice> device;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, device.out()), S_OK);
    EXPECT_EQ(id_of(device.p), "out");
    Ptr<IAudioClient> client;
    ASSERT_EQ(device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.vout()), S_OK);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    const HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, mix, nullptr);
    CoTaskMemFree(mix);
    ASSERT_EQ(hr, S_OK);
    EXPECT_LT(ms(Clock::now() - back), 3000.0);
    Ptr<IAudioRenderClient> render;
    ASSERT_EQ(client->GetService(IID_IAudioRenderClient, render.vout()), S_OK);
    MonitorRecorder monitor(server.address(), "out", 48000, 2);
    ASSERT_TRUE(monitor.ok());
    ASSERT_EQ(client->Start(), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
    std::fill(reinterpret_cast<float*>(data), reinterpret_cast<float*>(data) + 480 * 2, 0.5f);
    const auto written = Clock::now();
    ASSERT_EQ(render->ReleaseBuffer(480, 0), S_OK);
    Clock::time_point heard;
    EXPECT_TRUE(monitor.wait_for_level(0.4f, written, 2s, &heard)) << "nothing reached the new server's sink";
    EXPECT_EQ(client->Stop(), S_OK);
}
