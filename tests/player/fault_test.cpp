// Failures that real streams do not give on demand, injected into the media library's calls while
// the player plays real streams into the camera: a resampler that cannot be rebuilt when the audio
// format changes, and decoders that fail to give a frame. The calls are interposed in this
// executable and pass on to the library unless armed.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <memory>

#include "tests/audio/pulse_server.h"
#include "tests/player/player_support.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

using namespace playertest;
using namespace std::chrono_literals;

namespace {

std::atomic<int> fail_swr_rate{0};  // a resampler for this input rate cannot be made
std::atomic<int> swr_refused{0};
// The n-th frame asked of a decoder of this kind fails (counting down to 0 = this call).
std::atomic<int> fail_kind{AVMEDIA_TYPE_UNKNOWN};
std::atomic<int> fail_countdown{-1};
// Each video frame a decoder gives takes this much longer (a decoder slower than the stream).
std::atomic<int> slow_video_ms{0};

template <class F>
F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int swr_init(SwrContext* s) {
    static auto next = real<int (*)(SwrContext*)>("swr_init");
    int64_t rate = 0;
    if (fail_swr_rate != 0 && av_opt_get_int(s, "in_sample_rate", 0, &rate) >= 0 && rate == fail_swr_rate) {
        ++swr_refused;
        return AVERROR(EINVAL);
    }
    return next(s);
}

extern "C" int avcodec_receive_frame(AVCodecContext* ctx, AVFrame* frame) {
    static auto next = real<int (*)(AVCodecContext*, AVFrame*)>("avcodec_receive_frame");
    if (ctx && ctx->codec_type == fail_kind && fail_countdown >= 0 && fail_countdown-- == 0) return AVERROR_INVALIDDATA;
    const int result = next(ctx, frame);
    if (result == 0 && ctx && ctx->codec_type == AVMEDIA_TYPE_VIDEO && slow_video_ms > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(slow_video_ms.load()));
    return result;
}

namespace {

constexpr int kWidth = 320, kHeight = 240, kRate = 30;

class FaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nginx_.ok()) << nginx_.error_log();
        ASSERT_TRUE(pulse_.ok()) << pulse_.error();
        pulse_.use();
    }
    void TearDown() override {
        fail_swr_rate = 0;
        fail_kind = AVMEDIA_TYPE_UNKNOWN;
        fail_countdown = -1;
        slow_video_ms = 0;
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
    // Frames that reached the camera within the next `seconds`.
    size_t frames_during(double seconds) {
        const int64_t from = steady_now_ns();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        return reader_log().between(from, steady_now_ns()).size();
    }

    StdoutTap tap_;
    TempDir dir_;
    NginxRtmp nginx_;
    audiotest::PulseServer pulse_{std::vector<audiotest::NullSink>{{"speakers", "Speakers"}}};
    std::unique_ptr<Process> reader_;
};

// An FLV clip of 160x120 video and an AAC tone at this rate and channel count.
std::string tone_clip(const std::string& path, int rate, int channels, double seconds) {
    Process p({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
               "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=" + std::to_string(rate), "-t",
               std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "15",
               "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", std::to_string(rate), "-ac", std::to_string(channels),
               "-f", "flv", path},
              path + ".log");
    EXPECT_EQ(p.wait(60s), 0) << read_file(path + ".log");
    return read_file(path);
}

// Tags of an FLV file: (time in ms, bytes with the previous-tag size).
std::vector<std::pair<uint32_t, std::string>> tags(const std::string& flv) {
    std::vector<std::pair<uint32_t, std::string>> out;
    size_t at = 13;
    while (at + 11 <= flv.size()) {
        const size_t size = (size_t(uint8_t(flv[at + 1])) << 16) | (size_t(uint8_t(flv[at + 2])) << 8) |
                            size_t(uint8_t(flv[at + 3]));
        if (at + 11 + size + 4 > flv.size()) break;
        const uint32_t t = (uint32_t(uint8_t(flv[at + 4])) << 16) | (uint32_t(uint8_t(flv[at + 5])) << 8) |
                           uint32_t(uint8_t(flv[at + 6])) | (uint32_t(uint8_t(flv[at + 7])) << 24);
        out.emplace_back(t, flv.substr(at, 11 + size + 4));
        at += 11 + size + 4;
    }
    return out;
}

}  // namespace

// The audio changes mid-stream from 48 kHz stereo to 22.05 kHz mono and no resampler can be made
// for the new format: audio goes off for the connection with the reason, and the video goes on.
TEST_F(FaultTest, FailedResamplerRebuildTurnsAudioOffAndVideoGoesOn) {
    const std::string first = tone_clip(dir_.file("stereo.flv"), 48000, 2, 3);
    const std::string second = tone_clip(dir_.file("mono.flv"), 22050, 1, 6);
    // Both parts in real time, the second's times after the first's.
    std::vector<TimedPiece> pieces{{0, first.substr(0, 13)}};
    uint32_t end = 0;
    for (auto& [t, tag] : tags(first)) {
        pieces.push_back({t / 1000.0, tag});
        end = std::max(end, t);
    }
    const uint32_t offset = end + 33;
    for (auto [t, tag] : tags(second)) {
        if (tag[0] == 18) continue;
        const uint32_t moved = t + offset;
        tag[4] = char(moved >> 16);
        tag[5] = char(moved >> 8);
        tag[6] = char(moved);
        tag[7] = char(moved >> 24);
        pieces.push_back({moved / 1000.0, tag});
    }
    FakeHttp server(pieces);
    start_reader(20);
    fail_swr_rate = 22050;
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), 160, 120, kRate, 1, false));
    ASSERT_TRUE(wait_until([&] { return swr_refused > 0; }, 20s)) << tap_.text();
    EXPECT_TRUE(tap_.wait_for("[flv] audio disabled", 2s));
    std::this_thread::sleep_for(1s);
    const size_t frames = frames_during(2.0);
    EXPECT_GE(frames, 40u) << "frames in the 2 s after the failed rebuild";
    EXPECT_EQ(player.get_error(), "swr_init failed");
    EXPECT_EQ(tap_.count("[flv] audio disabled"), 1u);
    EXPECT_EQ(swr_refused.load(), 1) << "no later frame tries again";
    player.stop();
}

// A decoder that fails to give a frame: the video's failure is the last error, the audio's a line
// on standard output; either way playback goes on.
struct DecodeFault {
    const char* name;
    AVMediaType kind;
};

void PrintTo(const DecodeFault& f, std::ostream* os) { *os << f.name; }

class DecodeFaultTest : public FaultTest, public ::testing::WithParamInterface<DecodeFault> {};

TEST_P(DecodeFaultTest, IsReportedAndPlaybackGoesOn) {
    const DecodeFault f = GetParam();
    Source source;
    Publisher publisher(nginx_.url("faulty"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("faulty", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(20);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("faulty")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(60, 30s)) << tap_.text();
    fail_countdown = 10;
    fail_kind = f.kind;
    ASSERT_TRUE(wait_until([&] { return fail_countdown < 0; }, 10s));
    EXPECT_GE(frames_during(2.0), 40u) << "frames in the 2 s after the failure";
    EXPECT_TRUE(player.is_running());
    const std::string text = "Invalid data found when processing input";
    if (f.kind == AVMEDIA_TYPE_VIDEO) {
        EXPECT_EQ(player.get_error(), "video decode failed: " + text);
        EXPECT_EQ(tap_.text().find("[flv] audio decode failed: "), std::string::npos);
    } else {
        EXPECT_EQ(player.get_error(), "");
        EXPECT_EQ(tap_.count("[flv] audio decode failed: " + text), 1u);
    }
    player.stop();
}

INSTANTIATE_TEST_SUITE_P(Decoders, DecodeFaultTest,
                         ::testing::Values(DecodeFault{"Video", AVMEDIA_TYPE_VIDEO},
                                           DecodeFault{"Audio", AVMEDIA_TYPE_AUDIO}),
                         [](const auto& info) { return std::string(info.param.name); });

// A decoder that takes twice the frame period for every frame never empties the packet queue: the
// camera still gets a picture at least every half second, at a lower rate, and stop is prompt.
TEST_F(FaultTest, SlowDecoderStillSendsPictures) {
    Source source;
    source.keyframe_interval = 1;  // the oldest packets that a full queue drops leave nothing broken
    Publisher publisher(nginx_.url("slowdec"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("slowdec", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(30);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("slowdec")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(30, 30s)) << tap_.text();
    slow_video_ms = 2000 / kRate;
    std::this_thread::sleep_for(3s);  // the queue fills up
    const int64_t from = steady_now_ns();
    std::this_thread::sleep_for(5s);
    const auto frames = reader_log().between(from, steady_now_ns());
    EXPECT_GE(frames.size(), 8u) << "frames in 5 s of a slow decoder";
    int64_t gap = 0, last = from;
    for (auto& f : frames) {
        gap = std::max(gap, f.ns - last);
        last = f.ns;
    }
    gap = std::max(gap, steady_now_ns() - last);
    EXPECT_LT(gap, 1000000000LL) << "longest time without a new picture, ns";
    EXPECT_TRUE(picture_moves(frames, 5));
    EXPECT_TRUE(player.is_running());
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    EXPECT_LT(since(t), 2.0);
}
