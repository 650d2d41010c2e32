// Timing, watchdogs and frame conversion, within one process.
#include "tests/kernel/child_process.h"
#include "tests/vcam/reference_yuv.h"
#include "vcam/frame_buffer.h"
#include "vcam/timing.h"
#include "vcam/watchdog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

namespace {

// Checks the timing helpers, the watchdog threads and the frame conversion by their visible
// effects. Sleeps are measured on the steady clock, while the millisecond count behind them is
// compared exactly, without sleeping. The watchdog tests pass in callbacks over atomics, because
// the watchdog's thread runs them while the test sleeps and looks. The conversion tests run for
// each picture size and compare with the reference conversions or, where bytes must pass
// unchanged, with the input.
double secondsOf(void (*f)(float), float arg) {
    auto start = std::chrono::steady_clock::now();
    f(arg);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Shortest of a few runs: scheduling delays only lengthen a run.
double shortestSleep(float seconds) {
    double best = 1e9;
    for (int i = 0; i < 5; ++i) best = std::min(best, secondsOf(sleepSeconds, seconds));
    return best;
}

TEST(SleepSeconds, RoundsToWholeMillisecondsAndSleepsAtLeastOne) {
    EXPECT_LT(shortestSleep(0.0f), 0.0009);
    EXPECT_LT(shortestSleep(-1.0f), 0.0009);
    double small = shortestSleep(0.0004f);  // rounds to 0, which becomes 1 ms
    EXPECT_GE(small, 0.00095);
    EXPECT_LT(small, 0.0019);
    double two = shortestSleep(0.0016f);
    EXPECT_GE(two, 0.00195);
    EXPECT_LT(two, 0.0029);
}

// Durations beyond what a 32-bit millisecond count holds (a frame rate of 1e-7 paces 10^7 s) wait
// the longest finite time, never INFINITE and never a count that wrapped to nothing.
TEST(SleepSeconds, HugeDurationsClampToTheLongestFiniteWait) {
    // 4294967 s is 4294967000 ms, which a float can only hold as 4294967040, one step of 256 below
    // 2^32. The next float, 4294967.5, passes 2^32 and so gets 0xFFFFFFFE, one below INFINITE. NaN
    // counts as no sleep.
    const struct {
        float seconds;
        uint32_t ms;
    } cases[] = {
        {0.0f, 0u},
        {-1.0f, 0u},
        {std::nanf(""), 0u},
        {0.0004f, 1u},
        {0.0016f, 2u},
        {4294967.0f, 4294967040u},  // the float nearest below 2^32 ms
        {4294967.5f, 0xFFFFFFFEu},
        {1e7f, 0xFFFFFFFEu},
        {1e30f, 0xFFFFFFFEu},
        {std::numeric_limits<float>::infinity(), 0xFFFFFFFEu},
    };
    for (const auto& c : cases) EXPECT_EQ(sleepMilliseconds(c.seconds), c.ms) << c.seconds;
}

TEST(SleepSeconds, OnlyAPositiveSleepRaisesTheTimerResolutionOnce) {
    // Needs a fresh process, since earlier tests in this one have already slept. The helper prints
    // the active timer periods after two non-positive sleeps and again after two positive ones, so
    // the second positive sleep must add nothing.
    ChildProcess child({VCAM_HELPER, "sleep-check"});
    EXPECT_EQ(child.readLine(), "0 1");
    EXPECT_EQ(child.wait(), 0);
}

TEST(StopwatchTest, AdvanceMovesTheMarkByExactlyTheDuration) {
    Stopwatch watch;
    sleepSeconds(0.02f);
    float before = watch.elapsed();
    watch.advance(0.015f);
    float after = watch.elapsed();
    // About 20 ms less 15 ms leaves about 5 ms. The difference checked is the time between the two
    // readings, so it cannot be negative beyond float rounding, which the 1e-4 allows for.
    EXPECT_GE(after - (before - 0.015f), -1e-4f);
    EXPECT_LT(after - (before - 0.015f), 0.005f);

    Stopwatch ahead;
    ahead.advance(0.1f);
    EXPECT_LT(ahead.elapsed(), -0.09f);
    ahead.restart();
    EXPECT_GE(ahead.elapsed(), 0.0f);
}

TEST(WatchdogTest, EmptyIsNotAliveAndAHeartbeatAlwaysIs) {
    EXPECT_FALSE(vcam::Watchdog().alive());
    // Declared before the watchdog so that it outlives it: the callback holds a reference to it.
    std::atomic<int> beats{0};
    auto heartbeat = vcam::Watchdog::createHeartbeat(0.02f, [&] { ++beats; });
    EXPECT_EQ(beats.load(), 0);  // the first beat comes one interval later
    EXPECT_TRUE(heartbeat.alive());
    sleepSeconds(0.3f);
    EXPECT_GE(beats.load(), 5);
    EXPECT_LE(beats.load(), 16);
}

TEST(WatchdogTest, TheThreadLivesUntilTheLastCopyGoes) {
    std::atomic<int> beats{0};
    auto original = std::make_unique<vcam::Watchdog>(vcam::Watchdog::createHeartbeat(0.02f, [&] { ++beats; }));
    vcam::Watchdog copy = *original;
    original.reset();
    int seen = beats.load();
    sleepSeconds(0.15f);
    EXPECT_GT(beats.load(), seen);
    copy = vcam::Watchdog();  // joins the thread
    // Read after the join, so no beat can still be under way and the count must stay exact.
    seen = beats.load();
    sleepSeconds(0.1f);
    EXPECT_EQ(beats.load(), seen);
}

// The value does not change at first, yet the monitor is alive at 0.25 s, because the time-out of
// 0.5 s has not passed; by 0.85 s it is dead. seenChange tells this early grace from a real sign
// of life.
TEST(WatchdogTest, AMonitorReportsSilenceAfterTheTimeoutAndAChangeAtOnce) {
    std::atomic<uint32_t> value{255};
    auto monitor = vcam::Watchdog::createMonitor(0.02f, 0.5f, [&] { return value.load(); });
    sleepSeconds(0.25f);
    EXPECT_TRUE(monitor.alive());
    sleepSeconds(0.6f);
    EXPECT_FALSE(monitor.alive());
    EXPECT_FALSE(monitor.seenChange());
    value = 0;  // 255 to 0 is a change like any other
    Stopwatch since;
    while (!monitor.alive() && since.elapsed() < 2.0f) sleepSeconds(0.005f);
    EXPECT_TRUE(monitor.alive());
    EXPECT_TRUE(monitor.seenChange());
    EXPECT_LT(since.elapsed(), 0.2f);
    EXPECT_FALSE(vcam::Watchdog::createHeartbeat(0.02f, [] {}).seenChange());
}

// Both sides must be even: the reference conversions read pixels in pairs, and the RGB one in 2 x
// 2 blocks, so an odd side would reach past the picture.
struct Picture {
    int width, height;
};

class ConvertFrame : public ::testing::TestWithParam<Picture> {};

TEST_P(ConvertFrame, Rgb24BecomesUprightYuy2AndCopiesItself) {
    const int w = GetParam().width, h = GetParam().height;
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    std::mt19937 random(7);
    // Rows differ strongly from top to bottom, so an upside-down result cannot pass.
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &bgr[(static_cast<size_t>(row) * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / w);
            p[1] = static_cast<uint8_t>(row * 255 / h);
            p[2] = static_cast<uint8_t>(random() & 0xFF);
        }
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2, 0xEE);
    vcam::convertFrame(bgr.data(), vcam::FrameFormatRGB24, out.data(), vcam::OutputFormatYUY2, w, h);
    // Two levels are allowed for rounding. maxDifference takes its length from the reference
    // alone, so out must hold at least w * h * 2 bytes.
    EXPECT_LE(reference::maxDifference(reference::yuy2FromBottomUpBgr(bgr.data(), w, h), out.data()), 2);

    std::vector<uint8_t> copy(bgr.size());
    vcam::convertFrame(bgr.data(), vcam::FrameFormatRGB24, copy.data(), vcam::OutputFormatRGB24, w, h);
    EXPECT_EQ(copy, bgr);
}

TEST_P(ConvertFrame, Nv12BecomesYuy2AndCopiesItself) {
    const int w = GetParam().width, h = GetParam().height;
    std::vector<uint8_t> nv12(static_cast<size_t>(w) * h * 3 / 2);
    std::mt19937 random(11);
    for (auto& b : nv12) b = static_cast<uint8_t>(random() & 0xFF);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2, 0xEE);
    vcam::convertFrame(nv12.data(), vcam::FrameFormatNV12, out.data(), vcam::OutputFormatYUY2, w, h);
    // Bytes only change place here, so no difference is allowed; random input also holds values
    // outside the limited range, which must pass unclamped.
    EXPECT_EQ(reference::maxDifference(reference::yuy2FromNv12(nv12.data(), w, h), out.data()), 0);

    std::vector<uint8_t> copy(nv12.size());
    vcam::convertFrame(nv12.data(), vcam::FrameFormatNV12, copy.data(), vcam::OutputFormatNV12, w, h);
    EXPECT_EQ(copy, nv12);
}

TEST_P(ConvertFrame, OtherPairsWriteNothing) {
    const int w = GetParam().width, h = GetParam().height;
    std::vector<uint8_t> source(static_cast<size_t>(w) * h * 3, 0x55);
    // Each pair is a source and an output format, which are numbered separately: the helper's
    // watch command matches source 1 with output 2.
    for (auto [from, to] : {std::pair{0, 2}, std::pair{1, 0}, std::pair{2, 1}, std::pair{0, 3}}) {
        std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3, 0xEE);
        vcam::convertFrame(source.data(), from, out.data(), to, w, h);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ConvertFrame, ::testing::Values(Picture{4, 4}, Picture{64, 36}, Picture{640, 480}),
                         [](const auto& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
