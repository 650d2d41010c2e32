// A 1920x1080 MJPEG test camera at 60 fps read through the source reader: the delivered rate and
// the process CPU time per frame (drawing, encoding, samples), against encoding the same picture
// with libavcodec alone, with the same encoder settings, in the same run.
#include <benchmark/benchmark.h>
#include <time.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/mf/test_pattern.h"
#include "tests/mf/test_cameras.h"

namespace {

// Sets the cost of a whole camera path beside that of its encoder. The camera case waits for
// frames at the camera's pace and so needs the wall clock for its rate and the CPU clock for its
// cost, while the encoder case loops without waiting. Both divide process CPU time by frames,
// which makes cpu_ms_per_frame the figure to compare.
constexpr uint32_t kWidth = 1920, kHeight = 1080, kFps = 60;
constexpr int kFramesPerRun = 180;  // 3 s of video

// Covers all threads of the process, so encoder slice threads and camera threads are included and
// time spent waiting is not.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_TestCameraMjpeg1080p60(benchmark::State& state) {
    TestCameraFolder cameras;
    cameras.declare("bench", cameraJson("Bench", {format("MJPG", kWidth, kHeight, kFps)}, 0));
    MFStartup(MF_VERSION);
    {
        // The block releases the camera and its reader before the MFShutdown that follows it.
        auto camera = openCamera("bench");
        if (!camera.reader || FAILED(setType(camera.reader.get(), MFVideoFormat_MJPG, kWidth, kHeight, kFps))) {
            state.SkipWithError("camera did not open");
            MFShutdown();
            return;
        }
        // Read outside the timed loop, to keep the cost of starting the stream out of the sums.
        readOne(camera.reader.get());  // streaming starts
        double frames = 0, wall = 0, cpu = 0, bytes = 0;
        for (auto _ : state) {
            const auto start = std::chrono::steady_clock::now();
            const double cpuStart = processCpuSeconds();
            for (int i = 0; i < kFramesPerRun; ++i) {
                const Read read = readOne(camera.reader.get());
                if (FAILED(read.hr)) {
                    state.SkipWithError("read failed");
                    break;
                }
                bytes += double(read.bytes.size());
            }
            cpu += processCpuSeconds() - cpuStart;
            wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            frames += kFramesPerRun;
        }
        // The sums run over all iterations: two of them give 360 frames, and 6 s of wall time
        // would make 60 fps.
        state.counters["fps"] = frames / wall;
        state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
        state.counters["jpeg_kB"] = bytes / frames / 1e3;
    }
    MFShutdown();
}
BENCHMARK(BM_TestCameraMjpeg1080p60)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Baseline: the encoder alone on a prepared picture of the same pattern, same settings, as fast
// as it goes.
void BM_LibavcodecEncodeOnly1080p(benchmark::State& state) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* context = avcodec_alloc_context3(codec);
    context->width = kWidth;
    context->height = kHeight;
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->color_range = AVCOL_RANGE_JPEG;
    context->time_base = AVRational{1, int(kFps)};
    context->flags |= AV_CODEC_FLAG_QSCALE;
    // With the QSCALE flag this is a fixed quantiser of 4 in lambda units, not a bit rate.
    context->global_quality = FF_QP2LAMBDA * 4;
    context->thread_type = FF_THREAD_SLICE;
    // Between 1 and 4: 16 cores give 4, 2 give 2, and an unknown count, reported as 0, gives 1.
    context->thread_count = int(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_PIX_FMT_YUVJ420P;
    frame->width = kWidth;
    frame->height = kHeight;
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(context, codec, nullptr) < 0 || av_frame_get_buffer(frame, 0) < 0) {
        state.SkipWithError("encoder did not open");
    } else {
        // One byte per pixel, turned into three planes below. Drawing happens once, before the
        // loop, so that encoding alone is timed.
        std::vector<uint8_t> colours(size_t(kWidth) * kHeight);
        platform::mf::testpattern::render(0, 1234, kWidth, kHeight, colours.data());
        platform::mf::testpattern::writeJ420(colours.data(), kWidth, kHeight, frame->data[0], frame->linesize[0],
                                             frame->data[1], frame->linesize[1], frame->data[2], frame->linesize[2]);
        int64_t pts = 0;
        double frames = 0, cpu = 0;
        for (auto _ : state) {
            const double cpuStart = processCpuSeconds();
            frame->quality = context->global_quality;
            // Time stamps must rise from frame to frame, although the picture stays the same.
            frame->pts = pts++;
            // Packets are drained after each send, so output does not pile up in the encoder.
            avcodec_send_frame(context, frame);
            while (avcodec_receive_packet(context, packet) == 0) av_packet_unref(packet);
            cpu += processCpuSeconds() - cpuStart;
            ++frames;
        }
        state.counters["cpu_ms_per_frame"] = cpu * 1e3 / frames;
    }
    // These calls accept null and unopened objects, so the failed and the normal path share them.
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&context);
}
BENCHMARK(BM_LibavcodecEncodeOnly1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

