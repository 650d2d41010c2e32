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
    // The longest the source was held back by a full ring, in frames.
    uint64_t max_lag() const { return max_lag_; }
    HRESULT failure() const { return failure_; }

    // Time from each click's place in the live source to its arrival at the monitor.
    std::vector<double> latencies(MonitorRecorder& monitor) const {
        std::vector<double> out;
        int last = -1;
        for (auto& b : monitor.bursts(0.15f)) {
            const int code = (int)std::lround((b.peak - 0.2f) / 0.08f);
            if (code < 0 || code >= kLevels) continue;
            // The earliest click with that level after the last one seen.
            int k = last + 1;
            while (k % kLevels != code) ++k;
            last = k;
            out.push_back(ms(b.at - click_time(k)));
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
                const uint64_t now_due =
                    (uint64_t)(std::chrono::duration<double>(Clock::now() - t0_).count() * rate_);
                if (now_due > made) max_lag_ = std::max<uint64_t>(max_lag_, now_due - made);
            }
        }
    }

    void write(const std::vector<float>& samples) {
        size_t done = 0;
        std::unique_lock<std::mutex> lock(mutex_);
        while (done < samples.size()) {
            space_.wait_for(lock, 50ms, [&] { return quit_ || fill_ < ring_.size(); });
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
    std::atomic<uint64_t> max_lag_{0};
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

class PlaybackTest : public ::testing::TestWithParam<SinkKind> {
protected:
    ComScope com;
};

}  // namespace

// The monitor joins once playing has begun: a rewinding sink does not take back from its monitor
// what it rendered ahead before the stream came.
TEST_P(PlaybackTest, ALiveSourceNeverFallsBehind) {
    PulseServer server({{"out", "Out", 48000, 2, "", GetParam().options}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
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
    EXPECT_LT(play.max_lag(), 48000u * 3 / 10) << "held back " << play.max_lag() / 48 << " ms";
    const std::vector<double> latencies = play.latencies(monitor);
    EXPECT_GE(latencies.size(), 5u);
    for (double l : latencies) EXPECT_LT(l, 500.0) << "a click reached the sink " << l << " ms after its time";
}

// After an underrun, what is written next plays at once: no refill of a pre-buffer first.
TEST_P(PlaybackTest, AfterAnUnderrunWhatIsWrittenPlaysAtOnce) {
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

INSTANTIATE_TEST_SUITE_P(Sinks, PlaybackTest, ::testing::ValuesIn(kSinkKinds),
                         [](const auto& info) { return std::string(info.param.name); });
