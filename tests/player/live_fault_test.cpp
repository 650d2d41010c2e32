// Faults a live user meets while the picture must go on: a speaker that stops taking sound (its
// sink suspended, its audio server stopped), a stream whose sound ends while its picture goes on,
// network stalls of the publisher or the server, and a stream that breaks with the server still
// holding the connection. The picture is read by a consumer in another process; stop is timed in
// each case.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/audio/pulse_server.h"
#include "tests/player/player_support.h"

using namespace playertest;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 30;
constexpr int64_t kSecond = 1000000000LL;

int sink_inputs(const audiotest::PulseServer& pulse) {
    std::string out;
    pulse.pactl({"list", "short", "sink-inputs"}, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// Seconds that stop() took.
double timed_stop(FlvPlayer& player) {
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    return since(t);
}

class LiveFaultTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nginx_.ok()) << nginx_.error_log(); }
    void TearDown() override {
        if (stopped_ > 0) kill(stopped_, SIGCONT);
    }

    void start_pulse() {
        pulse_ = std::make_unique<audiotest::PulseServer>(std::vector<audiotest::NullSink>{{"speakers", "Speakers"}});
        ASSERT_TRUE(pulse_->ok()) << pulse_->error();
        pulse_->use();
    }
    void start_reader(double seconds) {
        reader_ = std::make_unique<Process>(
            std::vector<std::string>{VYX_FLV_READER, dir_.file("reader.log"), std::to_string(seconds)},
            dir_.file("reader.out"));
    }
    ReaderLog reader_log() { return ReaderLog::parse(dir_.file("reader.log")); }
    bool wait_frames(size_t count, std::chrono::milliseconds timeout) {
        return wait_until([&] { return reader_log().frames.size() >= count; }, timeout);
    }
    // Frames received from `from` + `a` to `from` + `b` seconds, waiting until then.
    std::vector<ReaderLog::Frame> frames_in(int64_t from, double a, double b) {
        const int64_t end = from + int64_t(b * kSecond);
        while (steady_now_ns() < end) std::this_thread::sleep_for(20ms);
        return reader_log().between(from + int64_t(a * kSecond), end);
    }
    void stop_process(pid_t pid) {
        stopped_ = pid;
        ASSERT_EQ(kill(pid, SIGSTOP), 0);
    }
    void continue_process() {
        if (stopped_ > 0) kill(stopped_, SIGCONT);
        stopped_ = -1;
    }

    StdoutTap tap_;
    TempDir dir_;
    NginxRtmp nginx_{true};
    std::unique_ptr<audiotest::PulseServer> pulse_;
    std::unique_ptr<Process> reader_;
    pid_t stopped_ = -1;
};

// The speaker stops taking sound mid-stream: the picture goes on, nothing is reported as lost,
// the picture goes on when the speaker takes sound again, and stop returns while it takes none.
enum class SpeakerFault { SinkSuspended, ServerStopped };

class SpeakerFaultTest : public LiveFaultTest, public ::testing::WithParamInterface<SpeakerFault> {
protected:
    void fault(bool on) {
        if (GetParam() == SpeakerFault::SinkSuspended) {
            ASSERT_TRUE(pulse_->suspend_sink("speakers", on));
        } else {
            ASSERT_TRUE(pulse_->pause_server(on));
        }
    }
};

TEST_P(SpeakerFaultTest, PictureGoesOnAndStopReturns) {
    start_pulse();
    Source source;
    Publisher publisher(nginx_.url("speaker"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("speaker", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(60);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("speaker")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(60, 30s)) << tap_.text();
    ASSERT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 1; }, 10s));

    fault(true);
    int64_t at = steady_now_ns();
    auto during = frames_in(at, 1.0, 4.0);
    EXPECT_GE(during.size(), 45u) << "frames from 1 s to 4 s into the fault";
    EXPECT_TRUE(picture_moves(during, 30));
    EXPECT_TRUE(player.is_running());
    EXPECT_EQ(player.get_error(), "");

    fault(false);
    at = steady_now_ns();
    auto after = frames_in(at, 2.0, 5.0);
    EXPECT_GE(after.size(), 45u) << "frames from 2 s to 5 s after the fault";
    EXPECT_TRUE(picture_moves(after, 30));

    // Stopped while the speaker takes nothing.
    fault(true);
    std::this_thread::sleep_for(1500ms);
    EXPECT_LT(timed_stop(player), 2.0);
    EXPECT_FALSE(player.is_running());
    fault(false);

    // Destroyed without a stop while the speaker takes nothing.
    auto other = std::make_unique<FlvPlayer>();
    ASSERT_TRUE(other->start(wide(nginx_.url("speaker")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 1; }, 20s));
    std::this_thread::sleep_for(1s);
    fault(true);
    std::this_thread::sleep_for(1500ms);
    const auto t = std::chrono::steady_clock::now();
    other.reset();
    EXPECT_LT(since(t), 2.0) << "destruction without stop";
    fault(false);
}

INSTANTIATE_TEST_SUITE_P(Faults, SpeakerFaultTest,
                         ::testing::Values(SpeakerFault::SinkSuspended, SpeakerFault::ServerStopped),
                         [](const auto& info) {
                             return info.param == SpeakerFault::SinkSuspended ? "SinkSuspended" : "ServerStopped";
                         });

// The publisher's sound ends after 4 s while its picture goes on: the picture keeps moving.
TEST_F(LiveFaultTest, SoundEndsWhileThePictureGoesOn) {
    start_pulse();
    Source video;
    video.audio = false;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning"};
    for (auto& a : source_arguments(video)) argv.push_back(a);
    argv.insert(argv.end(), {"-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4"});
    Source both;
    for (auto& a : encoder_arguments(both)) argv.push_back(a);
    // Without the sound the muxer would hold the picture back for its interleaving delay (10 s).
    argv.insert(argv.end(), {"-max_interleave_delta", "100000", "-f", "flv", nginx_.url("mute")});
    Process publisher(argv, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("mute", 20s)) << read_file(dir_.file("publisher.log"));
    const int64_t published = steady_now_ns();
    start_reader(30);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("mute")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(30, 30s)) << tap_.text();
    EXPECT_TRUE(tap_.wait_for("[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames", 5s));
    auto after = frames_in(published, 7.0, 12.0);
    const auto log = reader_log();
    EXPECT_GE(after.size(), 90u) << "frames from 7 s to 12 s after publishing, the sound ended at 4 s; last frame at "
                                 << (log.frames.empty() ? 0.0 : double(log.frames.back().ns - published) / kSecond)
                                 << " s\n" << read_file(dir_.file("publisher.log"));
    EXPECT_TRUE(picture_moves(after, 60));
    EXPECT_TRUE(player.is_running());
    EXPECT_LT(timed_stop(player), 2.0);
}

// A network stall (the publisher or the server stopped): once it is over, the delay of the
// picture behind its publishing time is back near what it was before, with sound or without.
struct StallCase {
    const char* name;
    double seconds;
    bool server;  // nginx stopped, else the publisher
    bool audio;
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public LiveFaultTest, public ::testing::WithParamInterface<StallCase> {};

// Median of each frame's arrival less its publishing schedule (frame number / rate), ns.
int64_t median_delay(const std::vector<ReaderLog::Frame>& frames) {
    std::vector<int64_t> d;
    for (auto& f : frames)
        if (f.number >= 0) d.push_back(f.ns - int64_t(f.number) * kSecond / kRate);
    if (d.empty()) return 0;
    std::nth_element(d.begin(), d.begin() + d.size() / 2, d.end());
    return d[d.size() / 2];
}

TEST_P(StallTest, DelayIsWonBack) {
    const StallCase c = GetParam();
    if (c.audio) start_pulse();
    Source source;
    source.audio = c.audio;
    Publisher publisher(nginx_.url("stall"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("stall", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(c.seconds + 40);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("stall")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(90, 30s)) << tap_.text();
    int64_t at = steady_now_ns();
    const auto before = frames_in(at, 0.0, 3.0);
    ASSERT_GE(before.size(), 45u);

    stop_process(c.server ? nginx_.pid() : publisher.pid());
    std::this_thread::sleep_for(std::chrono::duration<double>(c.seconds));
    continue_process();
    at = steady_now_ns();
    // A stall longer than the read timeout breaks the connection: the player reconnects first.
    const double settle = c.seconds > 10 ? 10.0 : 5.0;
    const auto after = frames_in(at, settle, settle + 3.0);
    ASSERT_GE(after.size(), 45u) << "frames after the stall\n" << tap_.text();
    EXPECT_TRUE(picture_moves(after, 30));
    const double grown = double(median_delay(after) - median_delay(before)) / kSecond;
    EXPECT_LT(grown, 0.5) << "delay grown by the stall, s";
    EXPECT_LT(timed_stop(player), 2.0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
                         ::testing::Values(StallCase{"Server1500msWithSound", 1.5, true, true},
                                           StallCase{"Publisher5sWithSound", 5.0, false, true},
                                           StallCase{"Server5sWithoutSound", 5.0, true, false},
                                           StallCase{"Publisher30sWithSound", 30.0, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The audio server is killed and a new one comes up: the speaker is used again on the same
// connection within a few seconds, and the picture goes on throughout.
TEST_F(LiveFaultTest, ServerThatComesBackIsUsedAgain) {
    start_pulse();
    Source source;
    Publisher publisher(nginx_.url("back"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("back", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(40);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("back")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(60, 30s)) << tap_.text();
    pulse_->crash_server();
    ASSERT_TRUE(tap_.wait_for("[flv] audio disabled", 10s)) << tap_.text();
    EXPECT_EQ(player.get_error().rfind("audio output lost: 0x", 0), 0u) << player.get_error();
    start_pulse();
    const int64_t back = steady_now_ns();
    EXPECT_TRUE(tap_.wait_for("[flv] audio output reopened", 10s)) << tap_.text();
    EXPECT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 1; }, 10s));
    const auto after = frames_in(back, 1.0, 6.0);
    EXPECT_GE(after.size(), 100u) << "frames from 1 s to 6 s after the server came back";
    EXPECT_TRUE(picture_moves(after, 75));
    EXPECT_EQ(tap_.count("[flv] stream broken, reconnect in 2s..."), 0u);
    EXPECT_LT(timed_stop(player), 2.0);
}

// The publisher goes away while the server keeps the player subscribed: the break shows in
// get_error after the read timeout the options set, not twice that.
TEST_F(LiveFaultTest, BrokenStreamShowsAfterTheReadTimeout) {
    Source source;
    source.audio = false;
    Publisher publisher(nginx_.url("gone"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("gone", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(40);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("gone")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(30, 30s)) << tap_.text();
    publisher.kill_now();
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return !player.get_error().empty(); }, 30s));
    const double took = since(killed);
    EXPECT_GT(took, 8.0);
    EXPECT_LT(took, 15.0) << player.get_error();
    EXPECT_EQ(player.get_error().rfind("av_read_frame failed: ", 0), 0u) << player.get_error();
    EXPECT_LT(timed_stop(player), 2.0);
}

}  // namespace
