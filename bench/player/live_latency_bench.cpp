// Live latency: from the wall-clock time stamp that the publisher draws into each picture to a
// consumer of the camera's channel in another process, on 1280x720 30 fps RTMP streams with a tone
// from one nginx-rtmp and one private PulseAudio server for the whole run:
//   PublisherOwnDelay/*   a loop that decodes each packet as soon as it arrives and reads the stamp
//                         from the decoder's picture: what the publisher and nginx add by
//                         themselves, for several publisher command lines (the first is the one
//                         that the player cases use)
//   Anchor                the ffmpeg CLI with its lowest-delay options decoding the same stream
//                         into a pipe that this process reads: the baseline of the player cases
//   Fresh/*               the player, 10 fresh connections per case, without a render device
//                         (NoAudio), and with audio on the benchmark's null sink (Bench: 32-bit
//                         float, no rewinds) or on a null sink as PulseAudio makes it by default
//                         (Plain: rewinds on), each idle, running (another stream keeps it
//                         playing), resumed from idle (suspended on idle before each connection)
//                         and suspended by the user (it takes no sound at all)
//   Busy/*                the anchor and some of the same with one busy process per core beside
//   Player/*              one longer connection each, as before (Demo*: the demo's publisher)
// Counters: median and p95 of the stamp's age at the consumer; for the audio cases the median's
// excess over the no-audio case in this run (target: at most 320 ms: the 200 ms ring, the 100 ms
// device buffer and 20 ms), for the no-audio cases the excess over the anchor (target: at most
// one camera period); for the publishers, how far the audio that has arrived runs ahead of the
// picture arriving with it.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <cstdio>
#include <sstream>
#include <thread>

#include "bench/bench_main.h"
#include "demo/consumer/frame_stamp.h"
#include "player/flv_player.h"
#include "tests/audio/pulse_server.h"
#include "tests/player/stream_fixture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

using namespace playertest;
using namespace std::chrono_literals;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;
constexpr double kWarmUp = 4.0;   // seconds of a run left out: the connection's start
constexpr double kMeasure = 10.0;  // seconds measured after it

// The demo's picture: a moving test pattern with the stamp bar, the same filters as the demo's
// publisher (demo/services.py) draws on its output side.
std::string stamped_video() {
    const std::string bar = "ih/" + std::to_string(demo::kBarHeightDivisor);
    std::string chain = "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) +
                        ":rate=" + std::to_string(kFps) + ",settb=1/1000,setpts=RTCTIME/1000,drawbox=x=0:y=0:w=iw:h=" +
                        bar + ":color=black:t=fill";
    auto box = [&](int index, const std::string& enable) {
        std::string text = ",drawbox=x=iw*" + std::to_string(index) + "/" + std::to_string(demo::kBoxes) +
                           ":y=0:w=iw/" + std::to_string(demo::kBoxes) + "+1:h=" + bar + ":color=white:t=fill";
        return enable.empty() ? text : text + ":enable='" + enable + "'";
    };
    chain += box(0, "") + box(demo::kBoxes - 1, "");
    for (int bit = 0; bit < demo::kStampBits; ++bit)
        chain += box(2 + bit, "mod(floor(t*1000/" + std::to_string(1 << bit) + "),2)");
    return chain + ",settb=1/" + std::to_string(kFps) + ",setpts=N";
}

const std::string kTone = "sine=frequency=440:sample_rate=48000";

// The picture held until it is due in real time before the stamp is drawn.
std::string paced_video() {
    std::string v = stamped_video();
    const size_t at = v.find(",settb=1/1000");
    return v.substr(0, at) + ",realtime" + v.substr(at);
}

// The publisher command lines compared, up to the encoders.
struct PublisherKind {
    const char* name;
    std::vector<std::string> (*inputs)();
};

const PublisherKind kPublishers[] = {
    // The benchmark's publisher: the picture is held until it is due in real time before its stamp
    // is drawn (the realtime filter instead of -re, so the input thread cannot read frames ahead),
    // and the tone is not held back, so that the audio encoder's delay does not hold each video
    // packet in the muxer until audio of the same time has come out of it.
    {"Paced", [] { return std::vector<std::string>{"-thread_queue_size", "1", "-f", "lavfi", "-i", paced_video(), "-f", "lavfi", "-i", kTone}; }},
    // The demo's publisher: only the picture paced (-re), the stamp drawn on the output side.
    {"Demo",
     [] {
         const std::string v = stamped_video();
         const size_t source_end = v.find(',');
         return std::vector<std::string>{"-re", "-f", "lavfi", "-i", v.substr(0, source_end), "-f", "lavfi", "-i", kTone,
                                         "-vf", v.substr(source_end + 1)};
     }},
    // Two generated inputs under -re, stamped as they are read: each input is read ahead by a
    // thread of its own, so a picture is stamped long before it goes out.
    {"TwoInputs", [] { return std::vector<std::string>{"-re", "-f", "lavfi", "-i", stamped_video(), "-re", "-f", "lavfi", "-i", kTone}; }},
    {"TwoInputsQueue1",
     [] {
         return std::vector<std::string>{"-re", "-thread_queue_size", "1", "-f", "lavfi", "-i", stamped_video(), "-re",
                                         "-thread_queue_size", "1", "-f", "lavfi", "-i", kTone};
     }},
    {"VideoOnly", [] { return std::vector<std::string>{"-re", "-f", "lavfi", "-i", stamped_video()}; }},
};

std::vector<std::string> publisher_command(const PublisherKind& kind, const std::string& url) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error"};
    for (auto& a : kind.inputs()) args.push_back(a);
    args.insert(args.end(), {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                             "-g", std::to_string(kFps), "-r", std::to_string(kFps)});
    if (std::string(kind.name) == "VideoOnly")
        args.push_back("-an");
    else
        args.insert(args.end(), {"-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"});
    args.insert(args.end(), {"-f", "flv", url});
    return args;
}

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(std::ceil(p * double(v.size()))) - 1)];
}

long long monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// Starts `kind` publishing on `nginx`; empty, or why it did not go live.
std::string publish(const NginxRtmp& nginx, const PublisherKind& kind, const TempDir& dir,
                    std::unique_ptr<Process>& process) {
    const std::string log = dir.file(std::string(kind.name) + ".log");
    // A kind may have published before in this run: wait for this publisher's own start.
    const size_t before = nginx.publishes(kind.name);
    process = std::make_unique<Process>(publisher_command(kind, nginx.url(kind.name)), log);
    if (nginx.wait_published(kind.name, 20s, before + 1)) return {};
    return std::string("the publisher ") + kind.name + " did not go live: " + vyxbench::log_tail(log);
}

// The servers of the run and the publisher that the player cases play (the first kind); the other
// publishers run only for their own case, so that their encoders do not load the machine.
struct Setup {
    TempDir dir;
    std::unique_ptr<audiotest::PulseServer> pulse;
    NginxRtmp nginx;
    std::unique_ptr<Process> publisher;
    std::string error;
    double no_audio_median[std::size(kPublishers)] = {NAN, NAN, NAN, NAN};
    // Medians of the fresh-connection baselines, quiet and busy.
    double anchor_median[2] = {NAN, NAN};
    double fresh_no_audio_median[2] = {NAN, NAN};

    Setup() {
        pulse = std::make_unique<audiotest::PulseServer>(std::vector<audiotest::NullSink>{{"speakers", "Speakers"}});
        if (!pulse->ok()) {
            error = "PulseAudio did not start: " + pulse->error() + ": " + vyxbench::log_tail(pulse->dir() + "/server.log");
            return;
        }
        if (!nginx.ok()) {
            error = "nginx-rtmp did not start: " + vyxbench::log_tail_text(nginx.error_log(), 2);
            return;
        }
        // A null sink as PulseAudio makes it by default (rewinds on), as the demo's services do.
        if (pulse->pactl({"load-module", "module-null-sink", "sink_name=plain"}) != 0) {
            error = "the plain null sink could not be loaded";
            return;
        }
        error = publish(nginx, kPublishers[0], dir, publisher);
    }
    std::string url(const char* kind) const { return nginx.url(kind); }
};

Setup& setup() {
    static Setup s;
    return s;
}

void report(benchmark::State& state, const std::vector<double>& ms) {
    if (ms.empty()) return vyxbench::fail(state, "no stamped frame arrived");
    state.counters["frames"] = double(ms.size());
    state.counters["median_ms"] = percentile(ms, 0.5);
    state.counters["p95_ms"] = percentile(ms, 0.95);
}

// Decodes each video packet as soon as it arrives and reads the stamp of every picture.
void BM_PublisherOwnDelay(benchmark::State& state, const char* kind) {
    auto& s = setup();
    if (!s.error.empty()) return vyxbench::fail(state, s.error);
    std::unique_ptr<Process> own;
    for (const auto& k : kPublishers)
        if (kind == std::string(k.name) && &k != &kPublishers[0]) {
            const std::string error = publish(s.nginx, k, s.dir, own);
            if (!error.empty()) return vyxbench::fail(state, error);
        }
    for (auto _ : state) {
        AVFormatContext* ctx = nullptr;
        AVDictionary* options = nullptr;
        av_dict_set(&options, "fflags", "nobuffer", 0);
        av_dict_set(&options, "flags", "low_delay", 0);
        const std::string url = s.url(kind);
        const int opened = avformat_open_input(&ctx, url.c_str(), nullptr, &options);
        av_dict_free(&options);
        if (opened < 0) {
            vyxbench::fail(state, "opening " + url + " failed");
            break;
        }
        avformat_find_stream_info(ctx, nullptr);
        const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int audio = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        const AVCodec* codec = video >= 0 ? avcodec_find_decoder(ctx->streams[video]->codecpar->codec_id) : nullptr;
        AVCodecContext* dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!dec || avcodec_parameters_to_context(dec, ctx->streams[video]->codecpar) < 0 ||
            avcodec_open2(dec, codec, nullptr) < 0) {
            avcodec_free_context(&dec);
            avformat_close_input(&ctx);
            vyxbench::fail(state, "no video decoder for " + url);
            break;
        }
        AVPacket* pkt = av_packet_alloc();
        AVFrame* frame = av_frame_alloc();
        std::vector<double> ms, lead;
        double audio_end = NAN;  // stream time at the end of the last audio packet
        const long long start = monotonic_ns();
        const long long from = start + (long long)(kWarmUp * 1e9), end = from + (long long)(kMeasure * 1e9);
        while (monotonic_ns() < end && av_read_frame(ctx, pkt) >= 0) {
            if (pkt->stream_index == audio && pkt->pts != AV_NOPTS_VALUE)
                audio_end = double(pkt->pts + pkt->duration) * av_q2d(ctx->streams[audio]->time_base);
            if (pkt->stream_index == video && pkt->pts != AV_NOPTS_VALUE && !std::isnan(audio_end) &&
                monotonic_ns() >= from)
                lead.push_back((audio_end - double(pkt->pts) * av_q2d(ctx->streams[video]->time_base)) * 1000);
            if (pkt->stream_index == video && avcodec_send_packet(dec, pkt) >= 0) {
                while (avcodec_receive_frame(dec, frame) >= 0) {
                    timespec wall{};
                    clock_gettime(CLOCK_REALTIME, &wall);
                    const uint64_t wall_ms = uint64_t(wall.tv_sec) * 1000 + uint64_t(wall.tv_nsec / 1000000);
                    auto luma = [](const void* f, int x, int y) {
                        const auto* p = static_cast<const AVFrame*>(f);
                        return int(p->data[0][size_t(y) * size_t(p->linesize[0]) + size_t(x)]);
                    };
                    const auto stamp = demo::read_stamp(demo::LumaView{frame->width, frame->height, frame, luma});
                    if (stamp && monotonic_ns() >= from) ms.push_back(double(demo::stamp_age_ms(*stamp, wall_ms)));
                    av_frame_unref(frame);
                }
            }
            av_packet_unref(pkt);
        }
        av_frame_free(&frame);
        av_packet_free(&pkt);
        avcodec_free_context(&dec);
        avformat_close_input(&ctx);
        report(state, ms);
        // How far the audio that has arrived runs ahead of the picture arriving with it.
        if (!lead.empty()) state.counters["audio_lead_ms"] = percentile(lead, 0.5);
    }
}

std::string sink_state(const audiotest::PulseServer& pulse) {
    std::string out;
    pulse.pactl({"list", "short", "sinks"}, &out);
    return out;
}

enum class Sink { None, Idle, Running, Suspended };

// The player on the stream of publisher `kind` (the first: the shared one).
void BM_Player(benchmark::State& state, Sink sink, int kind) {
    auto& s = setup();
    if (!s.error.empty()) return vyxbench::fail(state, s.error);
    std::unique_ptr<Process> own;
    if (kind != 0) {
        const std::string error = publish(s.nginx, kPublishers[kind], s.dir, own);
        if (!error.empty()) return vyxbench::fail(state, error);
    }
    for (auto _ : state) {
        std::unique_ptr<audiotest::SilentStream> keeper;
        if (sink == Sink::None) {
            audiotest::use_no_server(s.dir.path());
        } else {
            s.pulse->use();
            if (sink == Sink::Running) {
                keeper = std::make_unique<audiotest::SilentStream>(*s.pulse, "speakers", "keeper");
                if (!keeper->ok()) {
                    vyxbench::fail(state, "no second stream on the sink");
                    break;
                }
                std::this_thread::sleep_for(1s);
            } else if (sink == Sink::Suspended) {
                s.pulse->pactl({"load-module", "module-suspend-on-idle", "timeout=1"});
                if (!audiotest::eventually([&] { return sink_state(*s.pulse).find("SUSPENDED") != std::string::npos; },
                                           10s)) {
                    vyxbench::fail(state, "the sink was not suspended: " + sink_state(*s.pulse));
                    break;
                }
            } else {
                std::this_thread::sleep_for(2s);
                if (sink_state(*s.pulse).find("IDLE") == std::string::npos) {
                    vyxbench::fail(state, "the sink is not idle: " + sink_state(*s.pulse));
                    break;
                }
            }
        }
        const std::string log = s.dir.file("reader.log");
        Process reader({VYX_STAMP_READER, log, std::to_string(kWarmUp + kMeasure + 1)}, s.dir.file("reader.out"));
        FlvPlayer player;
        const std::string url = s.url(kPublishers[kind].name);
        const long long started = monotonic_ns();
        player.start(WString(url.begin(), url.end()), WString(), kWidth, kHeight, kFps, 1, false);
        std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp + kMeasure));
        const std::string error = player.get_error();
        player.stop();
        reader.wait(5s);
        std::vector<double> ms;
        std::istringstream in(read_file(log));
        std::string word;
        long long age = 0, at = 0;
        while (in >> word >> age >> at)
            if (word == "age" && at >= started + (long long)(kWarmUp * 1e9)) ms.push_back(double(age));
        if (ms.empty()) {
            vyxbench::fail(state, "no stamped frame reached the consumer; the player's last error: '" + error + "'");
            break;
        }
        report(state, ms);
        const double median = percentile(ms, 0.5);
        double& no_audio = s.no_audio_median[kind];
        if (sink == Sink::None)
            no_audio = median;
        else if (!std::isnan(no_audio))
            state.counters["over_no_audio_ms"] = median - no_audio;
    }
}


constexpr int kConnections = 10;
constexpr double kFreshWarmUp = 1.5;  // seconds of each fresh connection left out
constexpr double kFreshMeasure = 2.5;  // seconds measured after it

// One busy process per core for as long as it lives.
class BusyCores {
public:
    explicit BusyCores(const TempDir& dir) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < cores; ++i)
            busy_.push_back(std::make_unique<Process>(std::vector<std::string>{"sh", "-c", "while :; do :; done"},
                                                      dir.file("busy.log")));
    }

private:
    std::vector<std::unique_ptr<Process>> busy_;
};

// The ffmpeg CLI with its lowest-delay options, decoding the stream into a pipe: the stamp's age
// of every picture as it comes out, over `kConnections` fresh connections.
std::vector<double> anchor_ages(const std::string& url, std::string* error) {
    std::vector<double> ms;
    const size_t frame = size_t(kWidth) * kHeight;
    for (int c = 0; c < kConnections; ++c) {
        const std::string command = "exec ffmpeg -hide_banner -nostdin -loglevel error -fflags nobuffer -flags low_delay "
                                    "-probesize 32 -analyzeduration 0 -threads 1 -i " + url +
                                    " -an -f rawvideo -pix_fmt gray -";
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            *error = "the ffmpeg CLI could not be started";
            return {};
        }
        std::vector<uint8_t> luma(frame);
        const long long start = monotonic_ns();
        const long long from = start + (long long)(kFreshWarmUp * 1e9), end = from + (long long)(kFreshMeasure * 1e9);
        while (monotonic_ns() < end && std::fread(luma.data(), 1, frame, pipe) == frame) {
            if (monotonic_ns() < from) continue;
            timespec wall{};
            clock_gettime(CLOCK_REALTIME, &wall);
            const uint64_t wall_ms = uint64_t(wall.tv_sec) * 1000 + uint64_t(wall.tv_nsec / 1000000);
            auto at = [](const void* p, int x, int y) { return int(static_cast<const uint8_t*>(p)[size_t(y) * kWidth + x]); };
            const auto stamp = demo::read_stamp(demo::LumaView{kWidth, kHeight, luma.data(), at});
            if (stamp) ms.push_back(double(demo::stamp_age_ms(*stamp, wall_ms)));
        }
        pclose(pipe);  // ffmpeg ends on the broken pipe
    }
    if (ms.empty()) *error = "no stamped picture came out of the ffmpeg CLI";
    return ms;
}

void BM_Anchor(benchmark::State& state, bool busy) {
    auto& s = setup();
    if (!s.error.empty()) return vyxbench::fail(state, s.error);
    std::unique_ptr<BusyCores> load;
    if (busy) load = std::make_unique<BusyCores>(s.dir);
    for (auto _ : state) {
        std::string error;
        const auto ms = anchor_ages(s.url(kPublishers[0].name), &error);
        if (ms.empty()) return vyxbench::fail(state, error);
        report(state, ms);
        s.anchor_median[busy] = percentile(ms, 0.5);
    }
}

enum class SinkState { NoAudio, Idle, Running, ResumedFromIdle, UserSuspended };

// The player over `kConnections` fresh connections, on the sink `sink` ("speakers": the
// benchmark's, "plain": PulseAudio's default) in the state asked for.
void BM_Fresh(benchmark::State& state, const char* sink, SinkState sink_state_wanted, bool busy) {
    auto& s = setup();
    if (!s.error.empty()) return vyxbench::fail(state, s.error);
    std::unique_ptr<BusyCores> load;
    if (busy) load = std::make_unique<BusyCores>(s.dir);
    for (auto _ : state) {
        std::unique_ptr<audiotest::SilentStream> keeper;
        bool suspend_module = false;
        if (sink_state_wanted == SinkState::NoAudio) {
            audiotest::use_no_server(s.dir.path());
        } else {
            s.pulse->use();
            if (sink_state_wanted == SinkState::Running) {
                keeper = std::make_unique<audiotest::SilentStream>(*s.pulse, sink, "keeper");
                if (!keeper->ok()) return vyxbench::fail(state, "no second stream on the sink");
            } else if (sink_state_wanted == SinkState::ResumedFromIdle) {
                if (s.pulse->pactl({"load-module", "module-suspend-on-idle", "timeout=1"}) != 0)
                    return vyxbench::fail(state, "the suspend-on-idle module could not be loaded");
                suspend_module = true;
            } else if (sink_state_wanted == SinkState::UserSuspended) {
                if (s.pulse->pactl({"suspend-sink", sink, "1"}) != 0)
                    return vyxbench::fail(state, "the sink could not be suspended");
            }
        }
        const std::string log = s.dir.file("fresh-reader.log");
        const double seconds = kConnections * (kFreshWarmUp + kFreshMeasure + 3.0) + 2;
        Process reader({VYX_STAMP_READER, log, std::to_string(seconds)}, s.dir.file("fresh-reader.out"));
        std::vector<std::pair<long long, long long>> windows;
        std::string error;
        const std::string url = s.url(kPublishers[0].name);
        const WString speaker(sink, sink + std::char_traits<char>::length(sink));
        for (int c = 0; c < kConnections; ++c) {
            if (suspend_module &&
                !audiotest::eventually([&] { return sink_state(*s.pulse).find("SUSPENDED") != std::string::npos; }, 10s)) {
                error = "the sink was not suspended on idle: " + sink_state(*s.pulse);
                break;
            }
            FlvPlayer player;
            const long long started = monotonic_ns();
            player.start(WString(url.begin(), url.end()), speaker, kWidth, kHeight, kFps, 1, false);
            std::this_thread::sleep_for(std::chrono::duration<double>(kFreshWarmUp + kFreshMeasure));
            windows.push_back({started + (long long)(kFreshWarmUp * 1e9), monotonic_ns()});
            if (error.empty() && !player.get_error().empty() && sink_state_wanted == SinkState::NoAudio &&
                player.get_error() != "open audio render device failed")
                error = player.get_error();
            player.stop();
        }
        reader.stop();
        if (suspend_module) s.pulse->pactl({"unload-module", "module-suspend-on-idle"});
        if (sink_state_wanted == SinkState::UserSuspended) s.pulse->pactl({"suspend-sink", sink, "0"});
        if (!error.empty()) return vyxbench::fail(state, error);
        std::vector<double> ms;
        std::istringstream in(read_file(log));
        std::string word;
        long long age = 0, at = 0;
        while (in >> word >> age >> at)
            if (word == "age")
                for (auto& w : windows)
                    if (at >= w.first && at < w.second) ms.push_back(double(age));
        if (ms.empty()) return vyxbench::fail(state, "no stamped frame reached the consumer");
        report(state, ms);
        const double median = percentile(ms, 0.5);
        if (sink_state_wanted == SinkState::NoAudio) {
            s.fresh_no_audio_median[busy] = median;
            if (!std::isnan(s.anchor_median[busy])) state.counters["over_anchor_ms"] = median - s.anchor_median[busy];
        } else if (!std::isnan(s.fresh_no_audio_median[busy])) {
            state.counters["over_no_audio_ms"] = median - s.fresh_no_audio_median[busy];
        }
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_PublisherOwnDelay, Paced, "Paced")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PublisherOwnDelay, Demo, "Demo")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PublisherOwnDelay, TwoInputs, "TwoInputs")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PublisherOwnDelay, TwoInputsQueue1, "TwoInputsQueue1")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_PublisherOwnDelay, VideoOnly, "VideoOnly")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
#define VYX_ONCE ->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK_CAPTURE(BM_Anchor, Anchor, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, NoAudio, "", SinkState::NoAudio, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BenchIdle, "speakers", SinkState::Idle, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BenchRunning, "speakers", SinkState::Running, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BenchResumedFromIdle, "speakers", SinkState::ResumedFromIdle, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BenchUserSuspended, "speakers", SinkState::UserSuspended, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, PlainIdle, "plain", SinkState::Idle, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, PlainRunning, "plain", SinkState::Running, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, PlainResumedFromIdle, "plain", SinkState::ResumedFromIdle, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, PlainUserSuspended, "plain", SinkState::UserSuspended, false) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Anchor, BusyAnchor, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyNoAudio, "", SinkState::NoAudio, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyBenchIdle, "speakers", SinkState::Idle, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyBenchRunning, "speakers", SinkState::Running, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyBenchResumedFromIdle, "speakers", SinkState::ResumedFromIdle, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyPlainIdle, "plain", SinkState::Idle, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyPlainRunning, "plain", SinkState::Running, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Fresh, BusyPlainResumedFromIdle, "plain", SinkState::ResumedFromIdle, true) VYX_ONCE;
BENCHMARK_CAPTURE(BM_Player, NoAudio, Sink::None, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Player, IdleSink, Sink::Idle, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Player, RunningSink, Sink::Running, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
// The same on the demo's publisher: what the demo prints.
BENCHMARK_CAPTURE(BM_Player, DemoNoAudio, Sink::None, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Player, DemoIdleSink, Sink::Idle, 1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Player, DemoRunningSink, Sink::Running, 1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
// Last: the suspending module stays loaded.
BENCHMARK_CAPTURE(BM_Player, SuspendedSink, Sink::Suspended, 0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
