// The player's refusals and its behaviour against servers that do not serve a stream: nothing
// here ever creates the camera, so these run in parallel with their own servers and ports.
#include <signal.h>

#include <cerrno>
#include <memory>

#include "tests/player/player_support.h"

using namespace playertest;
using namespace std::chrono_literals;

namespace {

// An address on which nothing listens.
std::string unserved_url() { return "rtmp://127.0.0.1:" + std::to_string(free_port()) + "/live/none"; }

// Signal 0 delivers nothing and only asks whether the process exists. A child that has exited but
// was not waited for still exists, so true here means ended and reaped. The check on pid keeps out
// 0 and -1, which kill takes as a group of processes.
bool process_gone(pid_t pid) { return pid > 0 && kill(pid, 0) == -1 && errno == ESRCH; }

// One row of the refusal table. The name becomes the test's suffix, so it must be unique and
// alphanumeric, and text is compared whole with the player's error.
struct Refusal {
    const char* name;
    bool empty_url;
    int width, height;
    const char* text;
};

class RefusedStart : public ::testing::TestWithParam<Refusal> {};

}  // namespace

// Stopping a player that was never started, even twice, must return at once.
TEST(PlayerStateTest, NewPlayerIsStoppedWithoutError) {
    FlvPlayer player;
    EXPECT_FALSE(player.is_running());
    EXPECT_EQ(player.get_error(), "");
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    player.stop();
    EXPECT_LT(since(t), 1.0);
    EXPECT_FALSE(player.is_running());
}

// The two texts differ in letter and in length (200 and 3000), so a read that overlaps a write
// shows up as a mixture or a wrong size. Empty is accepted because the reader may come before the
// first write.
TEST(PlayerStateTest, ErrorTextIsReadWhole) {
    FlvPlayer player;
    const std::string a(200, 'a'), b(3000, 'b');
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) player.set_error(i % 2 ? a : b);
        done = true;
    });
    size_t reads = 0;
    while (!done) {
        const std::string e = player.get_error();
        ASSERT_TRUE(e.empty() || e == a || e == b) << e.size();
        ++reads;
    }
    writer.join();
    EXPECT_GT(reads, 0u);
}

// A refused start returns false with its reason and starts nothing.
TEST_P(RefusedStart, ReturnsFalseWithReason) {
    const Refusal& c = GetParam();
    FlvPlayer player;
    // Nothing listens on the non-empty address either, so the expected size message can only come
    // from checking the arguments, not from a connection attempt.
    const WString url = c.empty_url ? WString() : wide(unserved_url());
    EXPECT_FALSE(player.start(url, WString(), c.width, c.height, 30, 1, true));
    EXPECT_EQ(player.get_error(), c.text);
    EXPECT_FALSE(player.is_running());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedStart,
    ::testing::Values(Refusal{"EmptyUrl", true, 1920, 1080, "empty stream url"},
                      Refusal{"EmptyUrlBeforeSizes", true, 0, 0, "empty stream url"},
                      Refusal{"Width1922", false, 1922, 1080, "width/height must be positive multiples of 4"},
                      Refusal{"WidthZero", false, 0, 1080, "width/height must be positive multiples of 4"},
                      Refusal{"WidthMinus4", false, -4, 1080, "width/height must be positive multiples of 4"},
                      Refusal{"Height1082", false, 1920, 1082, "width/height must be positive multiples of 4"},
                      Refusal{"HeightZero", false, 1920, 0, "width/height must be positive multiples of 4"},
                      Refusal{"HeightMinus4", false, 1920, -4, "width/height must be positive multiples of 4"},
                      Refusal{"Width16388", false, 16388, 1080, "width/height must be from 4 to 16384"},
                      Refusal{"WidthNearIntMax", false, 2147483644, 1080, "width/height must be from 4 to 16384"},
                      Refusal{"Height16388", false, 1920, 16388, "width/height must be from 4 to 16384"},
                      Refusal{"NotMultipleBeforeRange", false, 16386, 1080,
                              "width/height must be positive multiples of 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// An address nobody serves is retried every 2 s with the open call's text as the last error; a
// refused start meanwhile leaves that playback running; stop ends it promptly.
TEST(UnreachableTest, UnservedUrlIsRetriedEveryTwoSeconds) {
    // Declared before the player so that it is destroyed after it and still catches whatever the
    // worker prints while ending.
    StdoutTap tap;
    FlvPlayer player;
    const std::string url = unserved_url();
    ASSERT_TRUE(player.start(wide(url), WString(), 640, 480, 30, 1, true));
    EXPECT_TRUE(player.is_running());
    ASSERT_TRUE(tap.wait_for("[flv] open failed, retry in 2s...", 10s));
    const auto first = std::chrono::steady_clock::now();
    // The count runs from the start of the tap, so 3 means two more failures after the first. They
    // should take about 4 s; the bound of 3.5 s allows for the first line being noticed late.
    ASSERT_TRUE(tap.wait_for("[flv] open failed, retry in 2s...", 15s, 3));
    EXPECT_GE(since(first), 3.5) << "two waits of 2 s";
    // Finding the prefix at position 0 tests the beginning only, and the reason after the colon is
    // left open.
    EXPECT_EQ(player.get_error().rfind("avformat_open_input failed: ", 0), 0u) << player.get_error();

    // The refusal replaces the error text, yet the playback already under way keeps running.
    EXPECT_FALSE(player.start(WString(), WString(), 640, 480, 30, 1, true));
    EXPECT_EQ(player.get_error(), "empty stream url");
    EXPECT_TRUE(player.is_running());

    // The worker is probably in its 2 s wait here, so stop has to cut that wait short to stay
    // below 1 s.
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    EXPECT_LT(since(t), 1.0);
    EXPECT_FALSE(player.is_running());
    const std::string out = tap.text();
    EXPECT_NE(out.find("[flv] worker started: " + url + "\n"), std::string::npos);
    EXPECT_TRUE(tap.wait_for("[flv] worker exited", 2s, 1));
    EXPECT_EQ(tap.count("[flv] worker exited"), 1u);
}

TEST(UnreachableTest, UnservedUrlWithoutReconnectionEndsTheWorker) {
    StdoutTap tap;
    FlvPlayer player;
    // With the last argument false the first failure is final: the worker ends by itself, without
    // a stop call, and is_running turns false.
    ASSERT_TRUE(player.start(wide(unserved_url()), WString(), 640, 480, 30, 1, false));
    EXPECT_TRUE(wait_until([&] { return !player.is_running(); }, 15s));
    EXPECT_TRUE(tap.wait_for("[flv] worker exited", 2s));
    EXPECT_EQ(tap.count("[flv] open failed, retry in 2s..."), 0u);
    EXPECT_EQ(player.get_error().rfind("avformat_open_input failed: ", 0), 0u) << player.get_error();
}

// Servers that never deliver a stream: whatever they send ends in an error (or a retry), never a
// crash or a hang, and stop returns promptly also while a call blocks on them.
TEST(BrokenServerTest, GarbageIsAnOpeningError) {
    StdoutTap tap;
    FakeHttp server(FakeHttp::Mode::Garbage);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), 640, 480, 30, 1, false));
    ASSERT_TRUE(wait_until([&] { return !player.is_running(); }, 30s));
    const std::string error = player.get_error();
    // How far the demuxer gets with random bytes is not fixed, so a failure at any of the three
    // stages is accepted.
    EXPECT_TRUE(error.rfind("avformat_open_input failed: ", 0) == 0 ||
                error.rfind("avformat_find_stream_info failed: ", 0) == 0 ||
                error == "no video stream found in flv input")
        << error;
    // Shows that the error came from the served bytes and not from a failed connection.
    EXPECT_GE(server.connections(), 1);
}

TEST(BrokenServerTest, StopReturnsPromptlyWhileTheServerIsSilent) {
    FakeHttp server(FakeHttp::Mode::Silent);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), 640, 480, 30, 1, true));
    // The server counts a connection on accepting it, before it has read the request, hence the
    // further pause below.
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 1; }, 10s));
    std::this_thread::sleep_for(500ms);  // the open call now waits for an answer
    EXPECT_TRUE(player.is_running());
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    EXPECT_LT(since(t), 1.0);
    EXPECT_FALSE(player.is_running());
    // The interrupted open call reports itself as a failure, and that text stays readable after
    // stop.
    EXPECT_EQ(player.get_error().rfind("avformat_open_input failed: ", 0), 0u) << player.get_error();
}

TEST(BrokenServerTest, AudioOnlyStreamHasNoVideoStream) {
    TempDir dir;
    Source source;
    source.width = 64;
    source.height = 48;
    const std::string clip = dir.file("audio.flv");
    // The generated clip without its picture.
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-t", "3", "-c:a", "aac", "-f", "flv", clip};
    Process make(args, clip + ".log");
    ASSERT_EQ(make.wait(60s), 0) << read_file(clip + ".log");
    // The server sends the whole clip and then closes the connection.
    FakeHttp server(FakeHttp::Mode::Truncated, read_file(clip));
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), 640, 480, 30, 1, false));
    ASSERT_TRUE(wait_until([&] { return !player.is_running(); }, 30s));
    EXPECT_EQ(player.get_error(), "no video stream found in flv input");
}

// The fixtures leave no process behind.
TEST(FixtureTest, ServersAndPublishersAreReaped) {
    // The ids are copied out because the fixtures are gone when they are checked; -1 would make
    // process_gone fail.
    pid_t nginx_pid = -1, publisher_pid = -1, http_pid = -1;
    {
        // Declared first and so destroyed last, which keeps the log folder in place until the
        // processes writing to it have ended.
        TempDir dir;
        NginxRtmp nginx;
        ASSERT_TRUE(nginx.ok()) << nginx.error_log();
        nginx_pid = nginx.pid();
        Source source;
        source.audio = false;
        Publisher publisher(nginx.url("x"), source, dir.file("publisher.log"));
        publisher_pid = publisher.pid();
        ASSERT_TRUE(make_clip(dir.file("c.flv"), source, 1));
        HttpFlv http(dir.file("c.flv"), dir.file("http.log"));
        http_pid = http.pid();
        EXPECT_TRUE(http.wait_listening(10s));
        // Gives a publisher that nginx turned away time to exit, so that the check for life means
        // something.
        std::this_thread::sleep_for(500ms);
        EXPECT_TRUE(publisher.alive());
    }
    EXPECT_TRUE(process_gone(nginx_pid));
    EXPECT_TRUE(process_gone(publisher_pid));
    EXPECT_TRUE(process_gone(http_pid));
}
