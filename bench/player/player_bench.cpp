// The stream player against baselines in the same run:
//   Cpu       CPU seconds per second of playing a 1920x1080 30 fps H.264 stream from nginx-rtmp into
//             the camera at 1280x720 NV12, against the ffmpeg CLI decoding and scaling the same
//             stream to raw NV12 into /dev/null.
//   Latency   from a video packet leaving av_read_frame to the return of scSendFrameFlv with its
//             frame (a stream without audio, HTTP-FLV), against a plain loop that decodes,
//             converts and sends each packet at once through the same functions.
//   AvOffset  flash at a channel consumer minus beep at the sink's monitor over 60 s, against the
//             same measurement of a white frame and a beep handed over at the same instant.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "bench/bench_main.h"
#include "player/flv_player.h"
#include "tests/audio/pulse_server.h"
#include "tests/player/stream_fixture.h"
#include "vcam/sender.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <libyuv.h>

using namespace playertest;
using namespace std::chrono_literals;

namespace {

// Both latency probes and the direct loop's deadline read this one monotonic clock, so their
// values can be subtracted and a change of the wall clock can't distort them.
int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds the user and system time of the whole process, with all its threads but not its child
// processes. It returns 0 when the stat file can't be read, for instance because the process is
// gone, so a caller must check separately that the process lived.
double process_cpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or a ')', so
    // counting fields is only reliable after the last ')'.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    // The text now begins at field 3, the process state, hence the start at 3. Fields 14 and 15
    // are utime and stime in clock ticks.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    // Ticks become seconds here: at 100 ticks per second, 250 ticks are 2.5 s. One tick is also
    // the finest step that can be measured.
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// Nearest-rank percentile: it returns a value that was really measured and never interpolates. Ten
// values with p = 0.5 give ceil(5) - 1 = index 4, the lower of the two middle ones; p = 0.95 gives
// ceil(9.5) - 1 = index 9. The vector is taken by value, so sorting leaves the caller's order
// alone.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    // The 1 is not subtracted for p = 0, where the unsigned index would wrap around; the min keeps
    // the index inside the vector.
    return v[std::min(v.size() - 1, size_t(std::ceil(p * v.size())) - (p > 0 ? 1 : 0))];
}

// ---- latency probes: the player's (and the baseline's) calls pass through these ----

struct LatencyProbe {
    // Guards every field except `sent`. The two hooks below may run on different threads of the
    // player while the benchmark thread resets or reports.
    std::mutex mutex;
    // Set by reset() and cleared by report_latency(). While it is false the hooks record no times,
    // and scSendFrameFlv still counts frames.
    bool active = false;
    // Size of the image handed to scSendFrameFlv. It must equal the camera size of the running
    // benchmark, because the hook reads the frame number with it.
    int out_width = 0, out_height = 0;
    // Read time by packet time stamp in ms (the FLV time base): frame N of the clip is stamped
    // N * 1000 / 30. Packets that the stream probe consumed never leave av_read_frame.
    std::map<int64_t, int64_t> read_ns;
    // One entry per sent frame whose number could be read and whose packet time is known.
    std::vector<double> ms;
    // Never set back to zero, so a user has to compare two readings, as sent_frames() does. It is
    // atomic because it is touched without the mutex.
    std::atomic<uint64_t> sent{0};  // frames that reached the camera, probing or not
    // Call this before the first packet of a run is read. Each run plays the same time stamps
    // again, so read times left from an earlier run would be paired with the new frames.
    void reset(int w, int h) {
        std::lock_guard<std::mutex> lock(mutex);
        active = true;
        out_width = w;
        out_height = h;
        read_ns.clear();
        ms.clear();
    }
} g_probe;

}  // namespace

// The dynamic linker finds this definition in the executable ahead of the library's, so calls made
// by the player and by the direct loop both land here. RTLD_NEXT then looks up the library's own
// function to forward to.
extern "C" int av_read_frame(AVFormatContext* s, AVPacket* pkt) {
    static auto real = reinterpret_cast<int (*)(AVFormatContext*, AVPacket*)>(dlsym(RTLD_NEXT, "av_read_frame"));
    const int result = real(s, pkt);
    // The result is tested first, since the packet has no usable stream index after a failed read.
    if (result >= 0 && s->streams[pkt->stream_index]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The time is taken before the lock, so waiting for the mutex doesn't shift the start of
        // the measured interval.
        const int64_t at = now_ns();
        std::lock_guard<std::mutex> lock(g_probe.mutex);
        if (g_probe.active) g_probe.read_ns[pkt->pts] = at;
    }
    return result;
}

// Forwards first and takes the time after the real call returns, so the cost of sending is part of
// the latency. Reading the frame number and waiting for the lock come later and are not.
extern "C" void scSendFrameFlv(void* camera, const void* image) {
    static auto real = reinterpret_cast<void (*)(void*, const void*)>(dlsym(RTLD_NEXT, "scSendFrameFlv"));
    real(camera, image);
    const int64_t at = now_ns();
    // Counted ahead of the `active` test, because the CPU benchmarks need the count with probing
    // off.
    ++g_probe.sent;
    std::lock_guard<std::mutex> lock(g_probe.mutex);
    if (!g_probe.active || !image) return;
    const int n = read_frame_number(static_cast<const uint8_t*>(image), g_probe.out_width, g_probe.out_height,
                                    g_probe.out_width);
    // A negative number means that no frame number could be read from the picture, so there is no
    // packet to pair it with.
    if (n < 0) return;
    // Rebuilds the time stamp from the frame number, rounded to whole milliseconds: frame 2 gives
    // 66.67 and so key 67, frame 31 gives 1033.33 and so key 1033. Without the rounding the lookup
    // would miss.
    const auto it = g_probe.read_ns.find(int64_t(std::llround(n * 1000.0 / 30.0)));
    // The entry stays in the map, so a frame that is sent again adds another sample measured from
    // the same read time.
    if (it != g_probe.read_ns.end()) g_probe.ms.push_back((at - it->second) / 1e6);
}

namespace {

// ---- CPU ----

// Why nginx did not come up, with the end of its log.
std::string nginx_failure(const NginxRtmp& nginx) {
    return "nginx-rtmp did not start: " + vyxbench::log_tail_text(nginx.error_log(), 2);
}

std::string pulse_failure(const audiotest::PulseServer& pulse) {
    return "PulseAudio did not start: " + pulse.error() + ": " + vyxbench::log_tail(pulse.dir() + "/server.log");
}

// A publisher that did not go live: its own log, or nginx's when the publisher still runs.
std::string publish_failure(Publisher& publisher, const NginxRtmp& nginx, const std::string& log) {
    return std::string("the publisher did not go live") + (publisher.alive() ? " (still running)" : "") + ": " +
           vyxbench::log_tail(log) + " / nginx: " + vyxbench::log_tail_text(nginx.error_log());
}

// The frames that reached the camera while `play` ran; a player that sent none fails the benchmark.
template <class Play>
bool sent_frames(benchmark::State& state, FlvPlayer& player, Play play) {
    const uint64_t before = g_probe.sent;
    play();
    // One frame within the window is enough. It separates a player that runs from one whose low
    // CPU figure only means that it did nothing.
    if (g_probe.sent != before) return true;
    vyxbench::fail(state, "no frame reached the camera; the player's last error: '" + player.get_error() + "'");
    return false;
}

// One nginx and one published stream serve both CPU benchmarks, so they decode the same input.
// Members are destroyed in reverse order: the publisher goes before nginx, and the directory with
// their files goes last.
struct CpuSetup {
    TempDir dir;
    NginxRtmp nginx;
    std::unique_ptr<Publisher> publisher;
    std::string url;
    std::string error;  // why the set-up failed, or empty
    CpuSetup() {
        // The constructor reports failure through `error` and returns, leaving `url` empty.
        // Callers must test `error` before they use anything else.
        if (!nginx.ok()) {
            error = nginx_failure(nginx);
            return;
        }
        Source s;
        s.width = 1920;
        s.height = 1080;
        s.audio = false;
        s.keyframe_interval = 30;
        // testsrc2 alone: the frame-number bars are not needed here and cost the clip's maker time.
        const std::string path = dir.file("hd.flv");
        // The clip is encoded to a file in advance, so x264 isn't running while CPU time is
        // measured. At 30 fps, `-t 10` makes 300 frames and `-g 30` puts a keyframe at least once
        // a second, which limits how long a client that joins midway waits for a decodable
        // picture.
        Process make({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                      "testsrc2=size=1920x1080:rate=30", "-t", "10", "-c:v", "libx264", "-preset", "ultrafast", "-tune",
                      "zerolatency", "-g", "30", "-pix_fmt", "yuv420p", "-an", "-f", "flv", path},
                     dir.file("make.log"));
        if (make.wait(120s) != 0) {
            error = "making the clip failed: " + vyxbench::log_tail(dir.file("make.log"));
            return;
        }
        url = nginx.url("hd");
        publisher = std::make_unique<Publisher>(url, path, dir.file("publisher.log"), true);
        // Waiting here means that neither benchmark connects to the URL before nginx has the
        // stream.
        if (!nginx.wait_published("hd", 20s)) error = publish_failure(*publisher, nginx, dir.file("publisher.log"));
    }
};

// Built on the first call, so a run that leaves out the CPU benchmarks doesn't pay for it. A
// failed set-up is kept as well and is reported by each of them without another try. The object
// lives until the program exits.
CpuSetup& cpu_setup() {
    static CpuSetup setup;
    return setup;
}

// Seconds left out of the measurement, so that connecting and opening the decoder don't count as
// playing.
constexpr double kWarmUp = 2.0;
constexpr double kWindow = 8.0;

void BM_PlayerCpu1080pTo720pNv12(benchmark::State& state) {
    auto& setup = cpu_setup();
    if (!setup.error.empty()) return vyxbench::fail(state, setup.error);
    for (auto _ : state) {
        FlvPlayer player;
        player.start(WString(setup.url.begin(), setup.url.end()), WString(), 1280, 720, 30, 1, true);
        std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
        double c0 = 0, c1 = 0;
        // The player runs inside this process, so the CPU time of the whole process is read. The
        // benchmark thread only sleeps in between and adds next to nothing.
        const bool played = sent_frames(state, player, [&] {
            c0 = process_cpu(getpid());
            std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
            c1 = process_cpu(getpid());
        });
        // Stopped before the result is looked at, so the failing path leaves no running player
        // either.
        player.stop();
        if (!played) break;
        // CPU seconds per second of wall time: 2.4 s used in the 8 s window gives 0.3. Work spread
        // over several cores can push it above 1.
        state.counters["cpu_per_s"] = (c1 - c0) / kWindow;
    }
}

void BM_FfmpegCliCpu1080pTo720pNv12(benchmark::State& state) {
    auto& setup = cpu_setup();
    if (!setup.error.empty()) return vyxbench::fail(state, setup.error);
    for (auto _ : state) {
        // The CLI is a process of its own and is measured through its pid. It does the same
        // scaling and NV12 conversion but writes to /dev/null, so no camera is involved.
        Process ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", setup.url, "-vf", "scale=1280:720", "-pix_fmt",
                        "nv12", "-f", "rawvideo", "-y", "/dev/null"},
                       setup.dir.file("cli.log"));
        std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
        const double c0 = process_cpu(ffmpeg.pid());
        std::this_thread::sleep_for(std::chrono::duration<double>(kWindow));
        const double c1 = process_cpu(ffmpeg.pid());
        // Checked after the second reading, so it covers the whole window. A process that died
        // midway would otherwise show too little CPU time.
        if (!ffmpeg.alive()) {
            vyxbench::fail(state, "the ffmpeg CLI ended early: " + vyxbench::log_tail(setup.dir.file("cli.log")));
            break;
        }
        ffmpeg.stop();
        state.counters["cpu_per_s"] = (c1 - c0) / kWindow;
    }
}

// ---- latency ----

struct LatencySetup {
    // Declared first and so destroyed last, after the strings that name files in it.
    TempDir dir;
    std::string clip;
    std::string error;
    LatencySetup() {
        Source s;
        // The same 640x360 is used for the camera and the probe, so the direct loop gets by with a
        // change of pixel layout and no scaling. The clip comes from make_clip because the probe
        // needs frame numbers it can read in the picture.
        s.width = 640;
        s.height = 360;
        s.audio = false;
        clip = dir.file("lat.flv");
        if (!make_clip(clip, s, 20)) error = "making the clip failed: " + vyxbench::log_tail(clip + ".log");
    }
};

LatencySetup& latency_setup() {
    static LatencySetup setup;
    return setup;
}

constexpr double kLatencySeconds = 12.0;

// Turns probing off and reads the samples under one lock, so a late call of a hook can't change
// the vector meanwhile. With no samples it fails the benchmark, where percentile() would give NAN.
void report_latency(benchmark::State& state) {
    std::lock_guard<std::mutex> lock(g_probe.mutex);
    g_probe.active = false;
    if (g_probe.ms.empty()) return vyxbench::fail(state, "no frame was measured");
    state.counters["frames"] = double(g_probe.ms.size());
    state.counters["median_ms"] = percentile(g_probe.ms, 0.5);
    state.counters["p95_ms"] = percentile(g_probe.ms, 0.95);
}

void BM_PlayerLatencyNoAudio(benchmark::State& state) {
    auto& setup = latency_setup();
    if (!setup.error.empty()) return vyxbench::fail(state, setup.error);
    for (auto _ : state) {
        HttpFlv server(setup.clip, setup.dir.file("http.log"));
        if (!server.wait_listening(10s)) {
            vyxbench::fail(state, "the HTTP-FLV server did not start: " + vyxbench::log_tail(setup.dir.file("http.log")));
            break;
        }
        // Reset before the player starts, because reading begins with it. The size has to match
        // the one passed to start().
        g_probe.reset(640, 360);
        FlvPlayer player;
        // Kept in a variable so that begin() and end() below belong to the same string.
        const std::string url = server.url();
        player.start(WString(url.begin(), url.end()), WString(), 640, 360, 30, 1, false);
        std::this_thread::sleep_for(std::chrono::duration<double>(kLatencySeconds));
        player.stop();
        report_latency(state);
    }
}

// Reads, decodes, converts and sends each packet at once: the cost of the chain itself.
void BM_DirectLoopLatencyNoAudio(benchmark::State& state) {
    auto& setup = latency_setup();
    if (!setup.error.empty()) return vyxbench::fail(state, setup.error);
    for (auto _ : state) {
        HttpFlv server(setup.clip, setup.dir.file("http.log"));
        if (!server.wait_listening(10s)) {
            vyxbench::fail(state, "the HTTP-FLV server did not start: " + vyxbench::log_tail(setup.dir.file("http.log")));
            break;
        }
        g_probe.reset(640, 360);
        AVFormatContext* ctx = nullptr;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "fflags", "nobuffer", 0);
        av_dict_set(&options, "flags", "low_delay", 0);
        if (avformat_open_input(&ctx, server.url().c_str(), nullptr, &options) < 0) {
            // avformat_open_input leaves the options it didn't use in the dictionary, which still
            // belongs to the caller, so it is freed on both paths.
            av_dict_free(&options);
            vyxbench::fail(state, "opening the stream failed");
            break;
        }
        av_dict_free(&options);
        avformat_find_stream_info(ctx, nullptr);
        const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const AVCodec* codec = avcodec_find_decoder(ctx->streams[video]->codecpar->codec_id);
        AVCodecContext* dec = avcodec_alloc_context3(codec);
        avcodec_parameters_to_context(dec, ctx->streams[video]->codecpar);
        dec->thread_count = 2;
        avcodec_open2(dec, codec, nullptr);
        void* camera = scCreateCameraFlv(640, 360, 30, 1);
        // NV12 takes 1.5 bytes per pixel: 230400 bytes of luma followed by 115200 of interleaved
        // chroma.
        std::vector<uint8_t> nv12(640 * 360 * 3 / 2);
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        const int64_t end = now_ns() + int64_t(kLatencySeconds * 1e9);
        // Ends at the deadline or at the first failed read, which includes the end of the stream.
        // The deadline is only looked at between packets. This av_read_frame is the hook above, so
        // the loop's packets are timed just like the player's.
        while (now_ns() < end && av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == video && avcodec_send_packet(dec, pkt) >= 0) {
                // A packet can yield no frame or several, so the decoder is emptied before the
                // next packet is sent to it.
                while (avcodec_receive_frame(dec, frame) >= 0) {
                    // The interleaved chroma plane starts right after the luma, at byte 230400.
                    // Its stride is 640 as well, since each row holds 320 pairs of U and V.
                    libyuv::I420ToNV12(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1],
                                       frame->data[2], frame->linesize[2], nv12.data(), 640, nv12.data() + 640 * 360,
                                       640, 640, 360);
                    scSendFrameFlv(camera, nv12.data());
                    av_frame_unref(frame);
                }
            }
            // Runs for every packet, also for those of other streams or refused by the decoder,
            // because av_read_frame hands over a new reference each time.
            av_packet_unref(pkt);
        }
        scDeleteCameraFlv(camera);
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&ctx);
        report_latency(state);
    }
}

// ---- audio-video offset ----

// Flash onsets in a reader log and beep onsets at the monitor, paired.
std::vector<double> offsets(const std::string& reader_log, audiotest::MonitorRecorder& monitor) {
    std::vector<double> out;
    std::istringstream in(read_file(reader_log));
    std::string line;
    bool white = false;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string kind;
        unsigned long long counter;
        long long ns;
        int number;
        double mean;
        // Takes only lines of the form "frame counter ns number mean"; anything else, a
        // half-written line included, is passed over.
        if (!(l >> kind) || kind != "frame" || !(l >> counter >> ns >> number >> mean)) continue;
        const bool now = mean > 200;
        // Only the change from dark to white counts, so a flash that spans several frames gives
        // one onset. The limit of 200 lies between a dark picture with luma 16 and a white one
        // with 235.
        if (now && !white) {
            // The reader's time stamp is taken as a steady_clock value. On Linux that clock is
            // shared by all processes, so it can be compared with the monitor's times.
            const auto flash = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
            std::chrono::steady_clock::time_point beep;
            // The search starts 400 ms ahead of the flash, so a beep that came early is found too
            // and gives a negative offset. Callers run this after playback, when the sound it
            // looks for has already been recorded.
            if (monitor.wait_for_level(0.3f, flash - 400ms, 10ms, &beep))
                out.push_back(std::chrono::duration<double, std::milli>(beep - flash).count());
        }
        white = now;
    }
    return out;
}

// The median keeps the sign and shows a steady lead or lag, while the 95th percentile uses
// magnitudes so that early and late pairs don't cancel out. Offsets of -30, 5 and 40 give a median
// of 5 and a p95_abs of 40.
void report_offsets(benchmark::State& state, std::vector<double> ms) {
    if (ms.empty()) return vyxbench::fail(state, "no flash and beep were paired");
    std::vector<double> absolute;
    for (double v : ms) absolute.push_back(std::fabs(v));
    state.counters["pairs"] = double(ms.size());
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_abs_ms"] = percentile(absolute, 0.95);
}

std::string reader_path() {
    // The channel reader is built next to the benchmark's test kit.
    return VYX_FLV_READER;
}

void BM_PlayerAvOffset60s(benchmark::State& state) {
    for (auto _ : state) {
        // Declared first so that it is destroyed last, after the processes that write their logs
        // into it.
        TempDir dir;
        audiotest::PulseServer pulse(std::vector<audiotest::NullSink>{{"speakers", "Speakers"}});
        if (!pulse.ok()) {
            vyxbench::fail(state, pulse_failure(pulse));
            break;
        }
        pulse.use();
        NginxRtmp nginx;
        if (!nginx.ok()) {
            vyxbench::fail(state, nginx_failure(nginx));
            break;
        }
        Source s;
        s.flashes = true;
        Publisher publisher(nginx.url("sync"), s, dir.file("publisher.log"));
        if (!nginx.wait_published("sync", 20s)) {
            vyxbench::fail(state, publish_failure(publisher, nginx, dir.file("publisher.log")));
            break;
        }
        // The monitor and the reader are both started before the player, so the first beep and
        // flash can already be caught.
        audiotest::MonitorRecorder monitor(pulse.address(), "speakers", 48000, 2, 5);
        if (!monitor.ok()) {
            vyxbench::fail(state, "recording the sink's monitor failed");
            break;
        }
        Process reader({reader_path(), dir.file("reader.log"), "66"}, dir.file("reader.out"));
        FlvPlayer player;
        const std::string url = nginx.url("sync");
        player.start(WString(url.begin(), url.end()), WString(), 320, 240, 30, 1, true);
        std::this_thread::sleep_for(64s);
        player.stop();
        auto ms = offsets(dir.file("reader.log"), monitor);
        // With two pairs or fewer nothing is dropped, so a short result is still reported instead
        // of failing as empty.
        if (ms.size() > 2) ms.erase(ms.begin(), ms.begin() + 2);  // start-up
        report_offsets(state, ms);
    }
}

// A beep handed to the renderer and a white frame sent when the renderer says the beep plays
// (after what its ring and the device hold, as the player's master clock reckons), once a second:
// what the measurement itself adds.
void BM_CompensatedFlashAndBeepOffset(benchmark::State& state) {
    for (auto _ : state) {
        TempDir dir;
        audiotest::PulseServer pulse(std::vector<audiotest::NullSink>{{"speakers", "Speakers"}});
        if (!pulse.ok()) {
            vyxbench::fail(state, pulse_failure(pulse));
            break;
        }
        pulse.use();
        audiotest::MonitorRecorder monitor(pulse.address(), "speakers", 48000, 2, 5);
        WasapiRenderer renderer;
        if (!monitor.ok() || !renderer.open(WString())) {
            vyxbench::fail(state, "recording the sink's monitor or opening the renderer failed");
            break;
        }
        void* camera = scCreateCameraFlv(320, 240, 0, 1);
        Process reader({reader_path(), dir.file("reader.log"), "25"}, dir.file("reader.out"));
        // NV12 pictures of 76800 luma bytes and 38400 chroma bytes. Luma 16 and 235 are black and
        // white in video range, and chroma 128 below makes both colourless.
        std::vector<uint8_t> dark(320 * 240 * 3 / 2, 16), white(320 * 240 * 3 / 2, 235);
        std::fill(dark.begin() + 320 * 240, dark.end(), 128);
        std::fill(white.begin() + 320 * 240, white.end(), 128);
        // One video frame's length of stereo sound at 48 kHz: 1600 samples for each of 2 channels,
        // 3200 floats or about 33 ms.
        std::vector<float> beep(48000 / 30 * 2);
        // The integer division i / 2 gives both channels of a sample pair the same value. The peak
        // of 0.8 is well above the level of 0.3 that offsets() looks for.
        for (size_t i = 0; i < beep.size(); ++i) beep[i] = 0.8f * float(std::sin(2 * M_PI * 1000.0 * double(i / 2) / 48000));
        std::this_thread::sleep_for(1s);
        const auto start = std::chrono::steady_clock::now();
        for (int k = 1; k <= 20; ++k) {
            // Each round is timed from the common start, so the sleeps inside a round don't add up
            // to a drift.
            std::this_thread::sleep_until(start + k * 1s);
            // A dark frame must come before the white one, or offsets() would see no change from
            // dark to white.
            scSendFrameFlv(camera, dark.data());
            renderer.write(reinterpret_cast<const uint8_t*>(beep.data()), beep.size() * 4);
            const uint64_t queued = renderer.queued_frames();
            // Waits for as long as the queued sound takes to play: 2400 frames at 48000 per second
            // are 50 ms. Without this the flash would lead the beep by the length of the queue.
            std::this_thread::sleep_for(std::chrono::duration<double>(double(queued) / renderer.mix_rate()));
            scSendFrameFlv(camera, white.data());
            std::this_thread::sleep_for(100ms);
            scSendFrameFlv(camera, dark.data());
        }
        // The reader is given time to finish its log before the camera goes away and the log is
        // read.
        reader.wait(10s);
        scDeleteCameraFlv(camera);
        renderer.stop();
        report_offsets(state, offsets(dir.file("reader.log"), monitor));
    }
}

}  // namespace

// All are limited to one iteration, since a single pass takes many seconds and the counters are
// assigned, so a further pass would overwrite them. UseRealTime makes the reported time wall time;
// the figures to compare are in the counters.
BENCHMARK(BM_PlayerCpu1080pTo720pNv12)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_FfmpegCliCpu1080pTo720pNv12)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlayerLatencyNoAudio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DirectLoopLatencyNoAudio)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_PlayerAvOffset60s)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_CompensatedFlashAndBeepOffset)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

