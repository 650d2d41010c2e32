// The player end to end: live streams from nginx-rtmp and HTTP-FLV servers into the stream-fed
// camera, read by consumers in other processes, and into PulseAudio sinks recorded from their
// monitors; reconnection, a camera held by another process, a stream cut mid-packet, the packet
// queue's bound and the late-frame drop, and the player's life cycle.
#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>

#include "tests/audio/pulse_server.h"
#include "tests/kernel/child_process.h"
#include "tests/player/player_support.h"
#include "vcam/sender.h"

using namespace playertest;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kRate = 30;

int thread_count() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

double rms(const std::vector<float>& s, size_t from = 0) {
    double sum = 0;
    size_t n = 0;
    for (size_t i = from; i < s.size(); ++i, ++n) sum += double(s[i]) * s[i];
    return n ? std::sqrt(sum / n) : 0;
}

// Playback streams of the sink's clients, as the server lists them.
int sink_inputs(const audiotest::PulseServer& pulse) {
    std::string out;
    pulse.pactl({"list", "short", "sink-inputs"}, &out);
    return static_cast<int>(std::count(out.begin(), out.end(), '\n'));
}

// The test picture's frame as the camera must hold it in layout 1 at the stream's size: the
// decoded planes with U and V interleaved.
std::vector<uint8_t> nv12_reference(const std::vector<uint8_t>& i420, int w, int h) {
    std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
    const size_t luma = size_t(w) * h, quarter = luma / 4;
    std::copy(i420.begin(), i420.begin() + long(luma), out.begin());
    for (size_t i = 0; i < quarter; ++i) {
        out[luma + 2 * i] = i420[luma + i];
        out[luma + 2 * i + 1] = i420[luma + quarter + i];
    }
    return out;
}

double bilinear(const uint8_t* plane, int pw, int ph, double x, double y) {
    x = std::clamp(x, 0.0, double(pw - 1));
    y = std::clamp(y, 0.0, double(ph - 1));
    const int x0 = int(x), y0 = int(y), x1 = std::min(x0 + 1, pw - 1), y1 = std::min(y0 + 1, ph - 1);
    const double fx = x - x0, fy = y - y0;
    auto at = [&](int xx, int yy) { return double(plane[size_t(yy) * pw + xx]); };
    return (at(x0, y0) * (1 - fx) + at(x1, y0) * fx) * (1 - fy) + (at(x0, y1) * (1 - fx) + at(x1, y1) * fx) * fy;
}

// The frame in layout 0 at another size: bilinear scaling and the BT.601 studio-range matrix,
// rows bottom-up.
std::vector<uint8_t> bgr_reference(const std::vector<uint8_t>& i420, int sw, int sh, int w, int h) {
    const uint8_t* Y = i420.data();
    const uint8_t* U = Y + size_t(sw) * sh;
    const uint8_t* V = U + size_t(sw) * sh / 4;
    std::vector<uint8_t> out(size_t(w) * h * 3);
    auto clip = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < h; ++y) {
        uint8_t* row = out.data() + size_t(h - 1 - y) * w * 3;
        for (int x = 0; x < w; ++x) {
            const double cx = (x + 0.5) * sw / w, cy = (y + 0.5) * sh / h;
            const double l = bilinear(Y, sw, sh, cx - 0.5, cy - 0.5) - 16;
            const double u = bilinear(U, sw / 2, sh / 2, cx / 2 - 0.5, cy / 2 - 0.5) - 128;
            const double v = bilinear(V, sw / 2, sh / 2, cx / 2 - 0.5, cy / 2 - 0.5) - 128;
            row[3 * x + 0] = clip(1.164 * l + 2.018 * u);
            row[3 * x + 1] = clip(1.164 * l - 0.391 * u - 0.813 * v);
            row[3 * x + 2] = clip(1.164 * l + 1.596 * v);
        }
    }
    return out;
}

double mean_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 1e9;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
    return sum / a.size();
}

int max_abs_diff(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 1 << 20;
    int m = 0;
    for (size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(int(a[i]) - int(b[i])));
    return m;
}

// The FLV clip with every audio tag's sound format set to `format` (9 is reserved: no decoder).
std::string with_audio_format(std::string flv, int format) {
    size_t at = 9 + 4;  // file header, first previous-tag size
    while (at + 11 <= flv.size()) {
        const size_t size = (size_t(uint8_t(flv[at + 1])) << 16) | (size_t(uint8_t(flv[at + 2])) << 8) |
                            size_t(uint8_t(flv[at + 3]));
        if (at + 11 + size + 4 > flv.size()) break;
        if (flv[at] == 8 && size > 0) flv[at + 11] = char((uint8_t(flv[at + 11]) & 0x0F) | (format << 4));
        at += 11 + size + 4;
    }
    return flv;
}

// Calls `visit(offset, tag)` for every tag of an FLV file (tag: header, data, previous-tag size).
template <class Visit>
void for_each_tag(const std::string& flv, Visit visit) {
    size_t at = 9 + 4;
    while (at + 11 <= flv.size()) {
        const size_t size = (size_t(uint8_t(flv[at + 1])) << 16) | (size_t(uint8_t(flv[at + 2])) << 8) |
                            size_t(uint8_t(flv[at + 3]));
        if (at + 11 + size + 4 > flv.size()) break;
        visit(at, flv.substr(at, 11 + size + 4));
        at += 11 + size + 4;
    }
}

uint32_t tag_time(const std::string& tag) {
    return (uint32_t(uint8_t(tag[4])) << 16) | (uint32_t(uint8_t(tag[5])) << 8) | uint32_t(uint8_t(tag[6])) |
           (uint32_t(uint8_t(tag[7])) << 24);
}

// Clip `a` followed by the tags of clip `b` (without its metadata), b's times moved after a's.
std::string concatenated(const std::string& a, const std::string& b) {
    uint32_t last = 0;
    for_each_tag(a, [&](size_t, const std::string& tag) { last = std::max(last, tag_time(tag)); });
    std::string out = a;
    for_each_tag(b, [&](size_t, std::string tag) {
        if (tag[0] == 18) return;
        const uint32_t t = tag_time(tag) + last + 33;
        tag[4] = char(t >> 16);
        tag[5] = char(t >> 8);
        tag[6] = char(t);
        tag[7] = char(t >> 24);
        out += tag;
    });
    return out;
}

std::vector<uint8_t> bytes_of(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// A new sender can create the camera once the reader has let go of the deleted channel (a
// streaming consumer does within milliseconds).
bool can_create_camera() {
    void* camera = nullptr;
    wait_until([&] { return (camera = scCreateCameraFlv(64, 48, 30, 1)) != nullptr; }, 3s);
    scDeleteCameraFlv(camera);
    return camera != nullptr;
}

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(nginx_.ok()) << nginx_.error_log(); }

    void start_pulse() {
        pulse_ = std::make_unique<audiotest::PulseServer>(
            std::vector<audiotest::NullSink>{{"speakers", "Speakers"}, {"headset", "Headset"}});
        ASSERT_TRUE(pulse_->ok()) << pulse_->error();
        pulse_->use();
    }

    // A channel reader for `seconds`, dumping `dump` frames.
    void start_reader(double seconds, int dump = 0) {
        std::vector<std::string> argv = {VYX_FLV_READER, dir_.file("reader.log"), std::to_string(seconds)};
        if (dump > 0) argv.insert(argv.end(), {dir_.path(), std::to_string(dump)});
        reader_ = std::make_unique<Process>(argv, dir_.file("reader.out"));
    }
    ReaderLog reader_log() { return ReaderLog::parse(dir_.file("reader.log")); }
    // Waits until the reader has seen `count` frames since `opening` (an index of its openings).
    bool wait_frames(size_t count, std::chrono::milliseconds timeout, int opening = 0) {
        return wait_until(
            [&] {
                auto log = reader_log();
                return std::count_if(log.frames.begin(), log.frames.end(),
                                     [&](auto& f) { return f.opening >= opening; }) >= long(count);
            },
            timeout);
    }
    // Index of the reader's last opening of a camera of that width, or -1.
    int opening_of(int width) {
        auto log = reader_log();
        for (int i = int(log.opens.size()) - 1; i >= 0; --i)
            if (log.opens[i].width == width) return i;
        return -1;
    }
    bool wait_open(int width, int format, std::chrono::milliseconds timeout) {
        return wait_until(
            [&] {
                for (auto& o : reader_log().opens)
                    if (o.width == width && o.format == format) return true;
                return false;
            },
            timeout);
    }
    std::string clip(const Source& source, double seconds) {
        const std::string path = dir_.file("clip-" + std::to_string(clips_++) + ".flv");
        EXPECT_TRUE(make_clip(path, source, seconds)) << read_file(path + ".log");
        return path;
    }

    StdoutTap tap_;
    TempDir dir_;
    NginxRtmp nginx_;
    std::unique_ptr<audiotest::PulseServer> pulse_;
    std::unique_ptr<Process> reader_;
    int clips_ = 0;
};

// Frames received between 1 s and `window_end` s after the first one: their rate per second.
double frame_rate(const ReaderLog& log, int opening, double window_end) {
    std::vector<int64_t> ns;
    for (auto& f : log.frames)
        if (f.opening == opening) ns.push_back(f.ns);
    if (ns.empty()) return 0;
    const int64_t from = ns.front() + 1000000000LL, to = ns.front() + int64_t(window_end * 1e9);
    const long n = std::count_if(ns.begin(), ns.end(), [&](int64_t t) { return t >= from && t < to; });
    return double(n) / (window_end - 1.0);
}

// The reader's first opening had this size and layout, frames came at about the stream's rate
// between 1 s and `window_end` s, and at least `distinct` different pictures arrived.
void expect_streamed(const ReaderLog& log, int width, int height, int format, double window_end, size_t distinct) {
    ASSERT_FALSE(log.opens.empty());
    EXPECT_EQ(log.opens[0].width, width);
    EXPECT_EQ(log.opens[0].height, height);
    EXPECT_EQ(log.opens[0].format, format);
    const double rate = frame_rate(log, 0, window_end);
    EXPECT_GE(rate, 20.0);
    EXPECT_LE(rate, 34.0);
    EXPECT_TRUE(picture_moves(log.frames, distinct));
}

}  // namespace

// RTMP from nginx into the camera in layout 1 at the stream's own size, and into a chosen speaker:
// the frames are the clip's frames as the ffmpeg CLI decodes them, interleaved.
TEST_F(StreamTest, RtmpIntoCameraAsNv12AndIntoChosenSpeaker) {
    start_pulse();
    Source source;
    const std::string path = clip(source, 12);
    const auto reference = decode_clip(path, kWidth, kHeight);
    ASSERT_GE(reference.size(), 300u);
    Publisher publisher(nginx_.url("main"), path, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("main", 20s)) << read_file(dir_.file("publisher.log"));
    audiotest::MonitorRecorder chosen(pulse_->address(), "headset", 48000, 2);
    audiotest::MonitorRecorder other(pulse_->address(), "speakers", 48000, 2);
    ASSERT_TRUE(chosen.ok() && other.ok());
    start_reader(20, 3);

    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("main")), wide("headset"), kWidth, kHeight, kRate, 1, true));
    EXPECT_TRUE(player.is_running());
    ASSERT_TRUE(wait_frames(150, 30s)) << tap_.text();

    auto log = reader_log();
    ASSERT_NO_FATAL_FAILURE(expect_streamed(log, kWidth, kHeight, 1, 4.0, 60));

    // Each dumped frame equals the reference frame of the number it shows.
    for (int k = 0; k < 3; ++k) {
        const int number = log.frames.at(10 + k).number;
        ASSERT_GE(number, 0);
        ASSERT_LT(size_t(number), reference.size());
        const auto got = bytes_of(read_file(dir_.file("frame-" + std::to_string(k) + ".raw")));
        const auto want = nv12_reference(reference[number], kWidth, kHeight);
        EXPECT_LE(max_abs_diff(got, want), 2) << "frame " << number;
    }

    // The tone plays on the chosen sink only.
    EXPECT_TRUE(wait_until([&] { return rms(chosen.samples()) > 0.02; }, 5s));
    EXPECT_LT(rms(other.samples()), 1e-4);
    EXPECT_EQ(player.get_error(), "");
    player.stop();

    const std::string out = tap_.text();
    EXPECT_NE(out.find("[flv] worker started: " + nginx_.url("main") + "\n"), std::string::npos);
    EXPECT_NE(out.find("[wasapi] opened: mix=48000Hz/2ch buffer="), std::string::npos);
    EXPECT_EQ(out.find("[flv] audio disabled\n"), std::string::npos);
    EXPECT_TRUE(tap_.wait_for("[flv] worker exited", 2s, 1));
    EXPECT_EQ(tap_.count("[flv] worker exited"), 1u);
}

// HTTP-FLV from the ffmpeg CLI into the camera in layout 0 at another size, with a speaker id
// that names no endpoint (the default speaker plays), and a DirectShow consumer of the camera.
TEST_F(StreamTest, HttpFlvIntoCameraAsScaledBgrAndIntoDefaultSpeaker) {
    start_pulse();
    Source source;
    const std::string path = clip(source, 12);
    const auto reference = decode_clip(path, kWidth, kHeight);
    ASSERT_GE(reference.size(), 300u);
    HttpFlv server(path, dir_.file("server.log"));
    ASSERT_TRUE(server.wait_listening(10s));
    audiotest::MonitorRecorder fallback(pulse_->address(), "speakers", 48000, 2);
    ASSERT_TRUE(fallback.ok());
    start_reader(20, 3);

    constexpr int w = 256, h = 192;
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), wide("no-such-sink"), w, h, kRate, 0, false));
    ASSERT_TRUE(wait_frames(60, 30s)) << tap_.text();

#ifdef VYX_DS_CONSUMER
    {
        // A capture program finds "VYX HD Webcam" through the device enumerator and streams it.
        TempDir store;
        setenv("XDG_CONFIG_HOME", store.path().c_str(), 1);
        Process regsvr({VYX_REGSVR, VYX_FLVCAM_LIBRARY}, dir_.file("regsvr.log"));
        ASSERT_EQ(regsvr.wait(30s), 0) << read_file(dir_.file("regsvr.log"));
        Process consumer({VYX_DS_CONSUMER, dir_.file("ds.log"), "3"}, dir_.file("ds.out"));
        EXPECT_EQ(consumer.wait(30s), 0) << read_file(dir_.file("ds.log"));
        unsetenv("XDG_CONFIG_HOME");
        std::istringstream ds(read_file(dir_.file("ds.log")));
        std::string kind, line;
        long tw = 0, th = 0;
        int bits = 0;
        std::vector<std::pair<long, unsigned long long>> samples;
        while (std::getline(ds, line)) {
            std::istringstream l(line);
            l >> kind;
            if (kind == "type") l >> tw >> th >> bits;
            if (kind == "sample") {
                long long ns;
                long length;
                unsigned long long sum;
                l >> ns >> length >> sum;
                samples.emplace_back(length, sum);
            }
        }
        EXPECT_EQ(tw, w);
        EXPECT_EQ(std::labs(th), h);
        ASSERT_GE(samples.size(), 45u) << "3 s at 30 fps";
        std::set<unsigned long long> different;
        for (auto& [length, sum] : samples) {
            EXPECT_EQ(length, long(w) * h * bits / 8);
            different.insert(sum);
        }
        EXPECT_GE(different.size(), 20u) << "the picture moves";
    }
#endif

    auto log = reader_log();
    ASSERT_NO_FATAL_FAILURE(expect_streamed(log, w, h, 0, 3.0, 40));
    for (int k = 0; k < 3; ++k) {
        const int number = log.frames.at(10 + k).number;
        ASSERT_GE(number, 0);
        ASSERT_LT(size_t(number), reference.size());
        const auto got = bytes_of(read_file(dir_.file("frame-" + std::to_string(k) + ".raw")));
        const auto want = bgr_reference(reference[number], kWidth, kHeight, w, h);
        EXPECT_LT(mean_abs_diff(got, want), 4.0) << "frame " << number;
    }
    EXPECT_TRUE(wait_until([&] { return rms(fallback.samples()) > 0.02; }, 5s));
    player.stop();
}

// A stream without audio plays its video on the wall clock and says so.
TEST_F(StreamTest, StreamWithoutAudioPlaysVideo) {
    Source source;
    source.audio = false;
    Publisher publisher(nginx_.url("silent"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("silent", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(15);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("silent")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(90, 30s)) << tap_.text();
    EXPECT_EQ(tap_.count("[flv] audio disabled"), 1u);
    auto log = reader_log();
    EXPECT_GE(frame_rate(log, 0, 3.0), 20.0);
    EXPECT_TRUE(picture_moves(log.frames, 40));
    EXPECT_EQ(player.get_error(), "");
    player.stop();  // the worker's fields are the test's to read once it has ended
    EXPECT_EQ(FlvPlayerTestAccess::audio_time_base(player).num, 0);
    EXPECT_EQ(FlvPlayerTestAccess::audio_time_base(player).den, 1);
}

// An audio stream that no decoder takes: the video plays, audio is off, the last error stays.
TEST_F(StreamTest, AudioWithoutDecoderIsDisabled) {
    Source source;
    FakeHttp server(FakeHttp::Mode::Truncated, with_audio_format(read_file(clip(source, 3)), 9));
    start_reader(15);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(tap_.wait_for("[flv] no decoder found for audio stream (audio disabled)", 20s)) << tap_.text();
    EXPECT_TRUE(tap_.wait_for("[flv] audio disabled", 2s));
    EXPECT_TRUE(wait_frames(5, 20s));
    EXPECT_EQ(player.get_error(), "") << "a missing audio decoder leaves the last error untouched";
    player.stop();
}

// The stream changes its picture size mid-way: the camera keeps its size and the frames of both
// parts arrive.
TEST_F(StreamTest, SizeChangeMidStreamKeepsTheOutputSize) {
    Source first, second;
    first.audio = second.audio = false;
    second.width = 256;
    second.height = 192;
    const std::string path = dir_.file("two-sizes.flv");
    {
        std::ofstream out(path, std::ios::binary);
        out << concatenated(read_file(clip(first, 3)), read_file(clip(second, 3)));
    }
    HttpFlv server(path, dir_.file("server.log"));
    ASSERT_TRUE(server.wait_listening(10s));
    start_reader(15);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), kWidth, kHeight, kRate, 0, false));
    ASSERT_TRUE(wait_until([&] { return !player.is_running(); }, 30s));
    EXPECT_EQ(player.get_error(), "stream ended (EOF)");
    auto log = reader_log();
    ASSERT_EQ(log.opens.size(), 1u);
    EXPECT_EQ(log.opens[0].width, kWidth);
    // The numbers start again with the second part.
    size_t restart = 0;
    for (size_t i = 1; i < log.frames.size() && !restart; ++i)
        if (log.frames[i].number >= 0 && log.frames[i].number + 30 < log.frames[i - 1].number) restart = i;
    ASSERT_GT(restart, 30u);
    const std::vector<ReaderLog::Frame> later(log.frames.begin() + long(restart), log.frames.end());
    EXPECT_GE(later.size(), 45u);
    EXPECT_TRUE(picture_moves(later, 30));
}

// The audio changes mid-stream from 48 kHz stereo to 22.05 kHz mono: the resampler follows, so the
// second part is heard too (a resampler left for two channels would read a plane the mono frames
// do not have).
TEST_F(StreamTest, AudioFormatChangeMidStreamKeepsPlaying) {
    start_pulse();
    auto make = [&](const std::string& name, const std::string& tone, int rate, int channels) {
        const std::string path = dir_.file(name);
        Process p({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
                   "-f", "lavfi", "-i", tone, "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                   "zerolatency", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ar", std::to_string(rate), "-ac",
                   std::to_string(channels), "-f", "flv", path},
                  path + ".log");
        EXPECT_EQ(p.wait(60s), 0) << read_file(path + ".log");
        return read_file(path);
    };
    const std::string both = concatenated(make("stereo.flv", "sine=frequency=440:sample_rate=48000", 48000, 2),
                                          make("mono.flv", "sine=frequency=660:sample_rate=22050", 22050, 1));
    // Sent in real time, as a live server sends: the player sheds sound that comes faster than it
    // plays.
    std::vector<TimedPiece> pieces{{0, both.substr(0, 13)}};
    for_each_tag(both, [&](size_t, const std::string& tag) { pieces.push_back({tag_time(tag) / 1000.0, tag}); });
    FakeHttp server(pieces);
    audiotest::MonitorRecorder monitor(pulse_->address(), "speakers", 48000, 2);
    ASSERT_TRUE(monitor.ok());
    const auto recording = std::chrono::steady_clock::now();
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), 160, 120, kRate, 1, true));
    const double started = since(recording);
    std::this_thread::sleep_for(6500ms);
    EXPECT_TRUE(player.is_running());
    player.stop();

    // Zero crossings of the left channel in the second part's time: 660 Hz gives 1320 a second.
    const auto samples = monitor.samples();
    const size_t from = size_t((started + 3.8) * 48000) * 2, to = size_t((started + 5.8) * 48000) * 2;
    ASSERT_GT(samples.size(), to);
    int crossings = 0;
    for (size_t i = from + 2; i < to; i += 2) crossings += (samples[i - 2] < 0) != (samples[i] < 0);
    const double per_second = crossings / ((to - from) / 2 / 48000.0);
    EXPECT_GT(per_second, 1320 * 0.85);
    EXPECT_LT(per_second, 1320 * 1.15);
}

// The picture flashes white on the frames on which the tone beeps: the flash at the consumer
// and the beep at the default sink's monitor come together, also when the stream has more frames
// a second than the camera sends (each late frame shown would put the picture further behind).
class SyncTest : public StreamTest, public ::testing::WithParamInterface<int> {};

TEST_P(SyncTest, FlashAndBeepArriveTogether) {
    start_pulse();
    Source source;
    source.flashes = true;
    source.rate = GetParam();
    Publisher publisher(nginx_.url("sync"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("sync", 20s)) << read_file(dir_.file("publisher.log"));
    audiotest::MonitorRecorder monitor(pulse_->address(), "speakers", 48000, 2, 5);
    ASSERT_TRUE(monitor.ok());
    start_reader(30);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("sync")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(30 * 8, 40s)) << tap_.text();
    player.stop();

    // Flash onsets: the first white frame of each run.
    auto log = reader_log();
    std::vector<int64_t> flashes;
    bool white = false;
    for (auto& f : log.frames) {
        const bool now = f.mean > 200;
        if (now && !white) flashes.push_back(f.ns);
        white = now;
    }
    ASSERT_GE(flashes.size(), 5u);
    std::vector<double> offsets;
    for (size_t i = 1; i < flashes.size(); ++i) {  // the first may come before audio settles
        const auto flash = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(flashes[i]));
        std::chrono::steady_clock::time_point beep;
        if (!monitor.wait_for_level(0.3f, flash - 500ms, 100ms, &beep)) continue;
        offsets.push_back(std::chrono::duration<double>(beep - flash).count());
    }
    ASSERT_GE(offsets.size(), 4u);
    for (double o : offsets) EXPECT_LT(std::fabs(o), 0.150) << "beep minus flash, s";
}

INSTANTIATE_TEST_SUITE_P(StreamRates, SyncTest, ::testing::Values(30, 60),
                         [](const auto& info) { return "Fps" + std::to_string(info.param); });

// The publisher goes away: the stream breaks, the player reconnects to a new publisher within a
// few seconds and re-creates the camera; the break's text stays as the last error.
TEST_F(StreamTest, ReconnectsAfterPublisherIsKilled) {
    Source source;
    source.audio = false;
    auto publisher = std::make_unique<Publisher>(nginx_.url("re"), source, dir_.file("publisher1.log"));
    ASSERT_TRUE(nginx_.wait_published("re", 20s)) << read_file(dir_.file("publisher1.log"));
    start_reader(40);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("re")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(30, 30s)) << tap_.text();

    publisher->kill_now();
    ASSERT_TRUE(tap_.wait_for("[flv] stream broken, reconnect in 2s...", 20s)) << tap_.text();
    const std::string error = player.get_error();
    EXPECT_TRUE(error == "stream ended (EOF)" || error.rfind("av_read_frame failed: ", 0) == 0) << error;
    EXPECT_TRUE(player.is_running());

    publisher = std::make_unique<Publisher>(nginx_.url("re"), source, dir_.file("publisher2.log"));
    const auto republished = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_until([&] { return reader_log().opens.size() >= 2; }, 20s)) << tap_.text();
    EXPECT_LT(since(republished), 12.0);
    ASSERT_TRUE(wait_frames(30, 20s, 1));
    auto log = reader_log();
    EXPECT_GE(log.gones.size(), 1u);
    EXPECT_EQ(log.opens[1].width, kWidth);
    EXPECT_TRUE(player.is_running());
    // Success does not clear the last error. The reader still holds the deleted channel for a
    // moment when the camera is re-created: the creation waits for it instead of failing.
    EXPECT_EQ(player.get_error(), error);
    EXPECT_EQ(tap_.text().find("[flv] open failed, retry in 2s..."), std::string::npos);
    player.stop();
    EXPECT_FALSE(player.is_running());
}

// Without automatic reconnection the worker ends with the stream.
TEST_F(StreamTest, EndsWithTheStreamWithoutReconnection) {
    Source source;
    source.audio = false;
    Publisher publisher(nginx_.url("once"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("once", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(30);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("once")), WString(), kWidth, kHeight, kRate, 1, false));
    ASSERT_TRUE(wait_frames(30, 30s)) << tap_.text();
    publisher.kill_now();
    ASSERT_TRUE(wait_until([&] { return !player.is_running(); }, 20s));
    EXPECT_TRUE(tap_.wait_for("[flv] worker exited", 2s));
    EXPECT_EQ(tap_.count("[flv] stream broken, reconnect in 2s..."), 0u);
    // The break's own text: the end of the stream, or the read error that the server's going gave.
    const std::string error = player.get_error();
    EXPECT_TRUE(error == "stream ended (EOF)" || error.rfind("av_read_frame failed: ", 0) == 0) << error;
    EXPECT_GT(error.size(), std::string("av_read_frame failed: ").size());
    player.stop();
}

// Another process holds the camera: every opening fails with the camera's text and is retried
// every 2 s; once the other sender is gone the next retry plays.
TEST_F(StreamTest, CameraHeldByAnotherProcessIsRetried) {
#ifndef VYX_FLV_SENDER
    GTEST_SKIP() << "needs the filter tests' sender";
#else
    Source source;
    source.audio = false;
    Publisher publisher(nginx_.url("held"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("held", 20s)) << read_file(dir_.file("publisher.log"));
    // Holds its camera while its input stays open.
    auto other = std::make_unique<ChildProcess>(std::vector<std::string>{VYX_FLV_SENDER, "64", "48", "30", "1"}, true);
    ASSERT_EQ(other->readLine(), "ready");

    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("held")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(tap_.wait_for("[flv] open failed, retry in 2s...", 30s, 2)) << tap_.text();
    EXPECT_EQ(player.get_error(),
              "start FLV virtual camera failed: failed to create FLV virtual camera (already in use?)");
    EXPECT_TRUE(player.is_running());

    other.reset();  // killed: its channel goes with it
    start_reader(15);
    // The killed sender's channel may linger while another process still holds it, and the reader
    // may open it first: what counts is the opening that carries the player's size.
    ASSERT_TRUE(wait_until([&] { return opening_of(kWidth) >= 0; }, 20s)) << tap_.text();
    const int opening = opening_of(kWidth);
    ASSERT_TRUE(wait_frames(30, 20s, opening)) << tap_.text();
    EXPECT_EQ(reader_log().opens.at(opening).height, kHeight);
    player.stop();
#endif
}

// A negative frame rate makes every creation of the camera fail.
TEST_F(StreamTest, NegativeFrameRateFailsEveryOpening) {
    Source source;
    source.audio = false;
    Publisher publisher(nginx_.url("neg"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("neg", 20s)) << read_file(dir_.file("publisher.log"));
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("neg")), WString(), kWidth, kHeight, -1, 1, true));
    ASSERT_TRUE(tap_.wait_for("[flv] open failed, retry in 2s...", 30s, 2)) << tap_.text();
    EXPECT_EQ(player.get_error(),
              "start FLV virtual camera failed: failed to create FLV virtual camera (already in use?)");
    EXPECT_TRUE(player.is_running());
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    EXPECT_LT(since(t), 1.0);
}

// A server that sends part of a stream and closes in the middle of a packet, on every request:
// the library reconnects at the HTTP level (the stream restarts, the demuxer resynchronises) or
// the player reconnects; either way frames keep coming, nothing crashes, stop is prompt.
TEST_F(StreamTest, StreamCutMidPacketIsReconnected) {
    Source source;
    source.audio = false;
    const std::string full = read_file(clip(source, 4));
    ASSERT_GT(full.size(), 10000u);
    FakeHttp server(FakeHttp::Mode::Truncated, full.substr(0, full.size() * 6 / 10 + 7));
    start_reader(20);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_until([&] { return server.connections() >= 3; }, 30s)) << tap_.text();
    // Each restart jumps the time stamps back, so most frames count as late; some get through.
    ASSERT_TRUE(wait_frames(1, 20s));
    EXPECT_TRUE(player.is_running());
    const auto t = std::chrono::steady_clock::now();
    player.stop();
    EXPECT_LT(since(t), 2.0);
    EXPECT_FALSE(player.is_running());
}

// A video thread held at its send: the queue keeps the newest 90 packets, dropping the oldest;
// once the thread goes on, frames more than 0.25 s late are dropped, so the camera jumps to the
// present instead of replaying the backlog.
TEST_F(StreamTest, HeldVideoThreadBoundsQueueAndDropsLateFrames) {
    Source source;
    source.audio = false;
    source.keyframe_interval = 1;  // every packet decodes on its own after the oldest are dropped
    Publisher publisher(nginx_.url("slow"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("slow", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(30);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("slow")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(60, 30s)) << tap_.text();

    size_t most = 0;
    int64_t front_when_full = -1, front_at_end = -1;
    int64_t released_ns = 0, held_ns = 0;
    {
        std::lock_guard<std::mutex> hold(FlvPlayerTestAccess::camera_mutex(player));
        held_ns = steady_now_ns();
        const auto start = std::chrono::steady_clock::now();
        while (since(start) < 5.0) {
            const size_t n = FlvPlayerTestAccess::queued(player);
            most = std::max(most, n);
            if (n >= 90 && front_when_full < 0) front_when_full = FlvPlayerTestAccess::queue_span(player).first;
            std::this_thread::sleep_for(20ms);
        }
        front_at_end = FlvPlayerTestAccess::queue_span(player).first;
        released_ns = steady_now_ns();
    }
    EXPECT_EQ(most, 90u);
    EXPECT_GT(front_at_end, front_when_full) << "the oldest packets are dropped";
    ASSERT_TRUE(wait_until([&] { return reader_log().between(released_ns, INT64_MAX).size() >= 40; }, 10s));
    player.stop();

    // Where each frame number is due, from the frames shown on time before the hold.
    auto log = reader_log();
    std::vector<double> offsets;
    int last_before = -1;
    for (auto& f : log.between(0, held_ns))
        if (f.number >= 0) {
            offsets.push_back(f.ns / 1e9 - f.number / double(kRate));
            last_before = f.number;
        }
    ASSERT_GE(offsets.size(), 30u);
    std::sort(offsets.begin(), offsets.end());
    const double due_offset = offsets[offsets.size() / 2];
    auto after = log.between(released_ns, INT64_MAX);
    ASSERT_GE(after.size(), 2u);
    int first_after = -1;
    for (size_t i = 1; i < after.size(); ++i) {  // the first is the frame that was held
        if (after[i].number < 0) continue;
        if (first_after < 0) first_after = after[i].number;
        const double late = after[i].ns / 1e9 - (due_offset + after[i].number / double(kRate));
        // The drop bound, and one period of the camera's own pacing.
        EXPECT_LT(late, 0.25 + 1.0 / kRate) << "frame " << after[i].number;
    }
    EXPECT_GT(first_after - last_before, 90) << "the backlog is skipped";
}

// Start on a playing player, stop twice, destruction while playing: the threads end, the camera
// is deleted (a new sender can create it) and the speaker is released each time.
TEST_F(StreamTest, RestartStopTwiceAndDestroyReleaseEverything) {
    start_pulse();
    Source source;
    Publisher publisher(nginx_.url("life"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("life", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(40);
    auto player = std::make_unique<FlvPlayer>();
    ASSERT_TRUE(player->start(wide(nginx_.url("life")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(20, 30s)) << tap_.text();
    EXPECT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 1; }, 5s));

    // A new start replaces the playback: the old camera goes, one of the new size comes.
    ASSERT_TRUE(player->start(wide(nginx_.url("life")), WString(), 160, 120, kRate, 0, true));
    EXPECT_EQ(player->get_error(), "");
    ASSERT_TRUE(wait_open(160, 0, 20s)) << tap_.text();
    EXPECT_GE(reader_log().gones.size(), 1u);
    ASSERT_TRUE(wait_until([&] { return reader_log().frames.back().opening == opening_of(160); }, 20s));

    player->stop();
    player->stop();
    EXPECT_FALSE(player->is_running());
    EXPECT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 0; }, 5s));
    EXPECT_TRUE(can_create_camera()) << "the player deleted its camera";
    const int threads_stopped = thread_count();

    ASSERT_TRUE(player->start(wide(nginx_.url("life")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_until(
        [&] {
            auto log = reader_log();
            return !log.frames.empty() && log.frames.back().opening > opening_of(160) &&
                   log.opens[log.frames.back().opening].width == kWidth;
        },
        20s));
    EXPECT_GT(thread_count(), threads_stopped);
    player.reset();
    EXPECT_EQ(thread_count(), threads_stopped);
    EXPECT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 0; }, 5s));
    EXPECT_TRUE(can_create_camera()) << "destruction deleted the camera";
    EXPECT_TRUE(tap_.wait_for("[flv] worker exited", 2s, 3));
    EXPECT_EQ(tap_.count("[flv] worker exited"), 3u);
}

namespace {

// A clip's tags (metadata and sequence headers included) with their times in milliseconds.
struct FlvTag {
    uint32_t time;
    std::string bytes;
};

std::vector<FlvTag> tags_of(const std::string& flv) {
    std::vector<FlvTag> tags;
    for_each_tag(flv, [&](size_t, const std::string& tag) { tags.push_back({tag_time(tag), tag}); });
    return tags;
}

std::string retimed(std::string tag, uint32_t t) {
    tag[4] = char(t >> 16);
    tag[5] = char(t >> 8);
    tag[6] = char(t);
    tag[7] = char(t >> 24);
    return tag;
}

// How a server sends a stream whose time stamps jump or that stalls: clip A in real time, then
// (for the jumps) clip B's frames with their own times rewound or moved forward, or (for the stall)
// clip A alone with a pause in its middle.
struct TimingCase {
    const char* name;
    enum Kind { Rewind, JumpForward, Stall } kind;
};

void PrintTo(const TimingCase& c, std::ostream* os) { *os << c.name; }

struct Schedule {
    std::vector<TimedPiece> pieces;
    double event = 0;  // send time of the first frame after the jump, or the end of the stall
    // Send time of the frame numbered n, before (first) and after the event.
    std::function<double(int, bool)> sent;
};

Schedule schedule(const TimingCase& c, const std::string& a, const std::string& b) {
    constexpr double kFrame = 1.0 / kRate;
    Schedule s;
    s.pieces.push_back({0, a.substr(0, 13)});
    const auto ta = tags_of(a);
    uint32_t a_end = 0;
    for (auto& t : ta) a_end = std::max(a_end, t.time);
    if (c.kind == TimingCase::Stall) {
        constexpr double kStallAt = 3.0, kStall = 1.0;
        for (auto& t : ta) {
            const double at = t.time / 1000.0;
            s.pieces.push_back({at > kStallAt ? at + kStall : at, t.bytes});
        }
        s.event = kStallAt + kStall;
        s.sent = [=](int n, bool) { return n * kFrame > kStallAt ? n * kFrame + kStall : n * kFrame; };
        return s;
    }
    for (auto& t : ta) s.pieces.push_back({t.time / 1000.0, t.bytes});
    const double b_start = a_end / 1000.0 + kFrame;
    // Rewound: B's own times, from about 0 again. Forward: 10 s past where A ended.
    const uint32_t shift = c.kind == TimingCase::Rewind ? 0 : a_end + 33 + 10000;
    for (auto& t : tags_of(b)) {
        if (t.bytes[0] == 18) continue;  // one metadata tag
        s.pieces.push_back({b_start + t.time / 1000.0, retimed(t.bytes, t.time + shift)});
    }
    s.event = b_start;
    s.sent = [=](int n, bool after) { return after ? b_start + n * kFrame : n * kFrame; };
    return s;
}

class TimingTest : public StreamTest, public ::testing::WithParamInterface<TimingCase> {};

}  // namespace

// A stream without audio whose time stamps jump back or forward, or that stalls for a second and
// then comes in real time again: the video goes on within about a second, each frame shown as
// soon after it was sent as before the event, on the test's own clock (when the server sent it).
TEST_P(TimingTest, VideoGoesOnAfterTheEvent) {
    const TimingCase c = GetParam();
    Source source;
    source.audio = false;
    const std::string a = read_file(clip(source, c.kind == TimingCase::Stall ? 9 : 5));
    const std::string b = c.kind == TimingCase::Stall ? std::string() : read_file(clip(source, 5));
    const Schedule s = schedule(c, a, b);
    FakeHttp server(s.pieces);
    start_reader(25);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), kWidth, kHeight, kRate, 1, false));
    ASSERT_TRUE(wait_until([&] { return server.request_ns() != 0; }, 10s));
    const int64_t event_ns = server.request_ns() + int64_t(s.event * 1e9);
    ASSERT_TRUE(wait_until([&] { return steady_now_ns() > event_ns + 4000000000LL; }, 30s));
    player.stop();

    // Delay from sending to the camera: typical before the event, and after it.
    auto log = reader_log();
    auto delays = [&](int64_t from_ns, int64_t to_ns, bool after) {
        std::vector<double> d;
        for (auto& f : log.between(from_ns, to_ns))
            if (f.number >= 0) d.push_back((f.ns - server.request_ns()) / 1e9 - s.sent(f.number, after));
        return d;
    };
    std::vector<double> before = delays(server.request_ns() + 2000000000LL, event_ns, false);
    ASSERT_GE(before.size(), 20u) << tap_.text();
    std::sort(before.begin(), before.end());
    const double usual = before[before.size() / 2];
    const int64_t settled = event_ns + 1500000000LL, end = event_ns + 3500000000LL;
    const auto after = log.between(settled, end);
    EXPECT_GE(after.size(), 40u) << "frames from 1.5 s to 3.5 s after the event";
    EXPECT_TRUE(picture_moves(after, 30));
    for (double d : delays(settled, end, true)) EXPECT_LT(d, usual + 0.3) << "usual " << usual;
}

INSTANTIATE_TEST_SUITE_P(Events, TimingTest,
                         ::testing::Values(TimingCase{"Rewind", TimingCase::Rewind},
                                           TimingCase{"JumpForward", TimingCase::JumpForward},
                                           TimingCase{"Stall", TimingCase::Stall}),
                         [](const auto& info) { return std::string(info.param.name); });

// A publisher that stops and publishes again on the same key, its time stamps from 0, while the
// player stays subscribed: the new publisher's pictures follow within about a second, with and
// without audio.
class RepublishTest : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RepublishTest, NewPublisherOnTheSameKeyPlaysOnTheSameConnection) {
    const bool audio = GetParam();
    if (audio) start_pulse();
    NginxRtmp nginx(true);
    ASSERT_TRUE(nginx.ok()) << nginx.error_log();
    Source source;
    source.audio = audio;
    auto publisher = std::make_unique<Publisher>(nginx.url("again"), source, dir_.file("publisher1.log"));
    ASSERT_TRUE(nginx.wait_published("again", 20s)) << read_file(dir_.file("publisher1.log"));
    start_reader(40);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx.url("again")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(150, 30s)) << tap_.text();

    publisher->stop();
    publisher = std::make_unique<Publisher>(nginx.url("again"), source, dir_.file("publisher2.log"));
    ASSERT_TRUE(nginx.wait_published("again", 20s, 2)) << read_file(dir_.file("publisher2.log"));
    const int64_t republished = steady_now_ns();
    ASSERT_TRUE(wait_until([&] { return steady_now_ns() > republished + 5000000000LL; }, 10s));
    player.stop();

    EXPECT_EQ(tap_.count("[flv] stream broken, reconnect in 2s..."), 0u) << "the connection stayed";
    EXPECT_EQ(tap_.count("[flv] worker started: " + nginx.url("again")), 1u);
    auto log = reader_log();
    // The second publisher's pictures count from 0 again.
    const auto after = log.between(republished + 2000000000LL, republished + 5000000000LL);
    EXPECT_GE(after.size(), 60u) << "frames from 2 s to 5 s after the new publish";
    EXPECT_TRUE(picture_moves(after, 45));
    if (!after.empty()) {
        EXPECT_LT(after.front().number, 150) << "the new publisher's frames";
    }
}

INSTANTIATE_TEST_SUITE_P(Audio, RepublishTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithAudio" : "VideoOnly"; });

// The audio output goes away during playback: the video goes on at its rate on the wall clock, the
// last error says the audio output was lost, and (where a speaker is left) the next connection
// plays on it again.
class AudioLossTest : public StreamTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AudioLossTest, VideoGoesOnAndTheErrorSaysSo) {
    const bool kill_server = GetParam();
    start_pulse();
    Source source;
    auto publisher = std::make_unique<Publisher>(nginx_.url("loss"), source, dir_.file("publisher1.log"));
    ASSERT_TRUE(nginx_.wait_published("loss", 20s)) << read_file(dir_.file("publisher1.log"));
    start_reader(45);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("loss")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(90, 30s)) << tap_.text();
    ASSERT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 1; }, 5s));
    EXPECT_EQ(tap_.count("[flv] audio disabled"), 0u);

    if (kill_server)
        pulse_->kill_server();
    else
        ASSERT_TRUE(pulse_->unload_sink("speakers"));
    const int64_t lost = steady_now_ns();
    ASSERT_TRUE(wait_until([&] { return steady_now_ns() > lost + 5000000000LL; }, 10s));
    const auto after = reader_log().between(lost + 1500000000LL, lost + 4500000000LL);
    EXPECT_GE(after.size(), 60u) << "frames from 1.5 s to 4.5 s after the loss";
    EXPECT_TRUE(picture_moves(after, 45));
    EXPECT_EQ(player.get_error().rfind("audio output lost: 0x", 0), 0u) << player.get_error();
    EXPECT_TRUE(player.is_running());
    EXPECT_EQ(tap_.count("[flv] audio disabled"), 1u);

    if (!kill_server) {
        // The next connection opens the speaker that is left.
        const size_t opened = tap_.count("[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames");
        publisher->kill_now();
        ASSERT_TRUE(tap_.wait_for("[flv] stream broken, reconnect in 2s...", 20s)) << tap_.text();
        publisher = std::make_unique<Publisher>(nginx_.url("loss"), source, dir_.file("publisher2.log"));
        EXPECT_TRUE(tap_.wait_for("[wasapi] opened: mix=48000Hz/2ch buffer=4800 frames", 20s, opened + 1));
        EXPECT_TRUE(wait_until([&] { return sink_inputs(*pulse_) == 1; }, 10s));
    }
    player.stop();
}

INSTANTIATE_TEST_SUITE_P(Outputs, AudioLossTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ServerKilled" : "SinkRemoved"; });

// A connection on a machine without any speaker: the video plays, the audio is off, and the last
// error says why.
TEST_F(StreamTest, NoRenderDeviceTurnsAudioOffAndVideoPlays) {
    pulse_ = std::make_unique<audiotest::PulseServer>();
    ASSERT_TRUE(pulse_->ok()) << pulse_->error();
    pulse_->use();
    Source source;
    Publisher publisher(nginx_.url("mute"), source, dir_.file("publisher.log"));
    ASSERT_TRUE(nginx_.wait_published("mute", 20s)) << read_file(dir_.file("publisher.log"));
    start_reader(15);
    FlvPlayer player;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(player.start(wide(nginx_.url("mute")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(90, 30s)) << tap_.text();
    player.stop();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[wasapi] no render device available: 0x80070490\n"), std::string::npos) << err;
    EXPECT_EQ(player.get_error(), "open audio render device failed");
    EXPECT_EQ(tap_.count("[flv] audio disabled"), 1u);
    EXPECT_GE(frame_rate(reader_log(), 0, 3.0), 20.0);
}

namespace {

// The frame in layout 1 at another size: each plane scaled bilinearly, U and V interleaved.
std::vector<uint8_t> nv12_scaled_reference(const std::vector<uint8_t>& i420, int sw, int sh, int w, int h) {
    const uint8_t* Y = i420.data();
    const uint8_t* U = Y + size_t(sw) * sh;
    const uint8_t* V = U + size_t(sw) * sh / 4;
    std::vector<uint8_t> out(size_t(w) * h * 3 / 2);
    auto clip = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[size_t(y) * w + x] =
                clip(bilinear(Y, sw, sh, (x + 0.5) * sw / w - 0.5, (y + 0.5) * sh / h - 0.5));
    uint8_t* uv = out.data() + size_t(w) * h;
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            const double cx = (x + 0.5) * sw / w - 0.5, cy = (y + 0.5) * sh / h - 0.5;
            uv[size_t(y) * w + 2 * x] = clip(bilinear(U, sw / 2, sh / 2, cx, cy));
            uv[size_t(y) * w + 2 * x + 1] = clip(bilinear(V, sw / 2, sh / 2, cx, cy));
        }
    return out;
}

class NarrowOutputTest : public StreamTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// Output widths that are not a multiple of 16, where the scaler writes past the end of each row:
// nothing is written past the frame, and no row's start is overwritten by the row next to it.
TEST_P(NarrowOutputTest, ScaledFramesMatchTheirReferenceToTheFirstColumn) {
    const int type = GetParam();
    constexpr int w = 340, h = 252;  // 340 = 21 * 16 + 4
    Source source;
    source.audio = false;
    const std::string path = clip(source, 6);
    const auto reference = decode_clip(path, kWidth, kHeight);
    ASSERT_GE(reference.size(), 150u);
    HttpFlv server(path, dir_.file("server.log"));
    ASSERT_TRUE(server.wait_listening(10s));
    start_reader(15, 3);
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(server.url()), WString(), w, h, kRate, type, false));
    ASSERT_TRUE(wait_frames(20, 30s)) << tap_.text();
    player.stop();
    auto log = reader_log();
    ASSERT_FALSE(log.opens.empty());
    EXPECT_EQ(log.opens[0].format, type);
    const int pixel = type == 1 ? 1 : 3;
    for (int k = 0; k < 3; ++k) {
        const int number = log.frames.at(10 + k).number;
        ASSERT_GE(number, 0);
        ASSERT_LT(size_t(number), reference.size());
        const auto got = bytes_of(read_file(dir_.file("frame-" + std::to_string(k) + ".raw")));
        const auto want = type == 1 ? nv12_scaled_reference(reference[number], kWidth, kHeight, w, h)
                                    : bgr_reference(reference[number], kWidth, kHeight, w, h);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_LT(mean_abs_diff(got, want), 6.0) << "frame " << number;
        // The first pixels of every row, where a neighbour's overrun would land.
        double sum = 0;
        size_t n = 0;
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < 12 * pixel; ++i, ++n) sum += std::abs(int(got[size_t(y) * w * pixel + i]) - int(want[size_t(y) * w * pixel + i]));
        EXPECT_LT(sum / n, 8.0) << "frame " << number << ", first columns";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, NarrowOutputTest, ::testing::Values(0, 1),
                         [](const auto& info) { return info.param == 1 ? "Nv12" : "Bgr"; });

// A capture program streams the camera while the publisher goes and comes back, and a consumer
// that lets go of a deleted camera 150 ms late still holds its channel when the player re-creates
// the camera at its reconnection: the creation waits for it instead of failing and going round
// another 2 s retry.
TEST_F(StreamTest, ReconnectionWithACaptureProgramAttachedCostsNoExtraRound) {
#ifndef VYX_DS_CONSUMER
    GTEST_SKIP() << "needs the filter and its consumer";
#else
    TempDir store;
    setenv("XDG_CONFIG_HOME", store.path().c_str(), 1);
    Process regsvr({VYX_REGSVR, VYX_FLVCAM_LIBRARY}, dir_.file("regsvr.log"));
    ASSERT_EQ(regsvr.wait(30s), 0) << read_file(dir_.file("regsvr.log"));
    Source source;
    source.audio = false;
    auto publisher = std::make_unique<Publisher>(nginx_.url("held"), source, dir_.file("publisher1.log"));
    ASSERT_TRUE(nginx_.wait_published("held", 20s)) << read_file(dir_.file("publisher1.log"));
    setenv("VYX_READER_LINGER_MS", "150", 1);
    start_reader(40);
    unsetenv("VYX_READER_LINGER_MS");
    FlvPlayer player;
    ASSERT_TRUE(player.start(wide(nginx_.url("held")), WString(), kWidth, kHeight, kRate, 1, true));
    ASSERT_TRUE(wait_frames(30, 30s)) << tap_.text();
    Process consumer({VYX_DS_CONSUMER, dir_.file("ds.log"), "25"}, dir_.file("ds.out"));
    ASSERT_TRUE(wait_until([&] { return read_file(dir_.file("ds.log")).find("sample ") != std::string::npos; }, 20s))
        << read_file(dir_.file("ds.out"));

    publisher->kill_now();
    ASSERT_TRUE(tap_.wait_for("[flv] stream broken, reconnect in 2s...", 20s)) << tap_.text();
    const auto broken = std::chrono::steady_clock::now();
    const std::string error = player.get_error();
    publisher = std::make_unique<Publisher>(nginx_.url("held"), source, dir_.file("publisher2.log"));
    ASSERT_TRUE(nginx_.wait_published("held", 20s, 2)) << read_file(dir_.file("publisher2.log"));
    // Frames of the new connection: the reader finds the re-created camera.
    const size_t opened = reader_log().opens.size();
    ASSERT_TRUE(wait_until(
        [&] {
            auto log = reader_log();
            return log.opens.size() > opened && log.frames.size() > 0 && log.frames.back().opening >= int(opened);
        },
        20s))
        << tap_.text();
    EXPECT_LT(since(broken), 4.5) << "the 2 s wait and one opening";
    EXPECT_EQ(tap_.text().find("[flv] open failed, retry in 2s..."), std::string::npos);
    EXPECT_EQ(player.get_error(), error);
    player.stop();
    consumer.stop();
    unsetenv("XDG_CONFIG_HOME");
#endif
}
