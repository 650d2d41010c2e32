// One 1920 x 1080 sample into a frame slot, per subtype and layout, next to the bare libyuv or
// swscale call(s) on the same buffers; MJPEG decode into each layout next to libavcodec's decode
// plus the same conversion done directly.
#include "capture/mjpeg_decoder.h"
#include "capture/sample_conversion.h"
#include "capture/sws_to_bgr24.h"
#include "tests/capture/reference_picture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <cstring>
#include <map>

namespace {

// The same size twice: unsigned for the engine's functions, signed for libyuv and swscale. The
// signed form matters, because flips are asked for with -ih and -iw, and negating the unsigned
// constants would wrap to a huge value.
constexpr uint32_t W = 1920, H = 1080;
constexpr int iw = W, ih = H;

// Every input is encoded from one smooth picture, so the subtypes carry the same content and
// differ only in format. The keys are the subtype names that the benchmarks look up.
struct Samples {
    std::map<std::string, std::vector<uint8_t>> bytes;
    Samples() {
        const auto p = reference::smoothPicture(W, H);
        bytes["NV12"] = reference::nv12(p);
        bytes["I420"] = reference::i420(p);
        bytes["YUY2"] = reference::yuy2(p);
        bytes["RGB24"] = reference::rgb24Sample(p);
        bytes["P010"] = reference::p010(p);
        bytes["MJPEG420"] = reference::jpeg(p, reference::JpegSampling::S420, 90);
        bytes["MJPEG422"] = reference::jpeg(p, reference::JpegSampling::S422, 90);
    }
};
// Built on the first call and then shared read-only. The benchmarks fetch their sample before
// their timed loop, so the encoding is not measured.
const Samples& samples() {
    static Samples s;
    return s;
}

// Layout 0 is used here for BGR24, three bytes per pixel with the bottom row first; layout 1 for
// NV12, a luma plane followed by interleaved chroma with the top row first.
std::vector<uint8_t> slotFor(int layout) { return std::vector<uint8_t>(capture::frame_bytes(W, H, layout)); }

// ---- the engine's conversions ----

template <bool (*Convert)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*, size_t)>
void engine(benchmark::State& state, const char* subtype, int layout) {
    // at() throws on an unknown subtype instead of quietly adding an empty sample.
    const auto& in = samples().bytes.at(subtype);
    auto slot = slotFor(layout);
    for (auto _ : state) {
        Convert(in.data(), in.size(), W, H, slot.data(), slot.size());
        benchmark::DoNotOptimize(slot.data());
    }
}

void engineSws(benchmark::State& state, const char* subtype, int format) {
    const auto& in = samples().bytes.at(subtype);
    auto slot = slotFor(0);
    // One converter serves all iterations, so any state it keeps between calls is not set up again
    // for each frame.
    SwsToBgr24 sws;
    for (auto _ : state) {
        sws.convert(format, in.data(), in.size(), W, H, slot.data(), slot.size());
        benchmark::DoNotOptimize(slot.data());
    }
}

// A conversion with an intermediate buffer, kept across frames as the capture thread keeps it.
template <bool (*Convert)(const uint8_t*, size_t, uint32_t, uint32_t, uint8_t*, size_t, std::vector<uint8_t>&)>
void engineScratch(benchmark::State& state, const char* subtype) {
    const auto& in = samples().bytes.at(subtype);
    auto slot = slotFor(1);
    // Starts empty and outlives the loop, so the buffer can be reused from one iteration to the
    // next.
    std::vector<uint8_t> scratch;
    for (auto _ : state) {
        Convert(in.data(), in.size(), W, H, slot.data(), slot.size(), scratch);
        benchmark::DoNotOptimize(slot.data());
    }
}
void engineRgb24ToNv12(benchmark::State& state) { engineScratch<capture::rgb24_to_nv12>(state, "RGB24"); }

// ---- the bare calls ----

void bareNv12ToBgr(benchmark::State& state) {
    const auto& in = samples().bytes.at("NV12");
    auto slot = slotFor(0);
    // The negative height makes libyuv flip the picture, writing the first source row to the end
    // of the slot. libyuv's RGB24 is stored as B, G, R in memory, which is the BGR24 wanted here.
    for (auto _ : state) libyuv::NV12ToRGB24(in.data(), iw, in.data() + W * H, iw, slot.data(), iw * 3, iw, -ih);
}
void bareI420ToBgr(benchmark::State& state) {
    const auto& in = samples().bytes.at("I420");
    auto slot = slotFor(0);
    // The planes lie back to back: U starts at 1920 * 1080 = 2073600 and V follows 518400 bytes
    // later, a quarter of the luma size.
    const uint8_t* u = in.data() + W * H;
    for (auto _ : state)
        libyuv::I420ToRGB24(in.data(), iw, u, iw / 2, u + W * H / 4, iw / 2, slot.data(), iw * 3, iw, -ih);
}
void bareRgbCopy(benchmark::State& state) {
    const auto& in = samples().bytes.at("RGB24");
    auto slot = slotFor(0);
    for (auto _ : state) {
        // A plain copy is enough because the RGB24 sample is already stored bottom row first, like
        // the slot. The sample must hold at least slot.size() bytes.
        std::memcpy(slot.data(), in.data(), slot.size());
        benchmark::DoNotOptimize(slot.data());
    }
}
void bareSws(benchmark::State& state, const char* subtype, AVPixelFormat format) {
    const auto& in = samples().bytes.at(subtype);
    auto slot = slotFor(0);
    // Source and destination have the same size, so only the pixel format changes. The context is
    // made outside the loop to keep its set-up out of the timing.
    SwsContext* sws = sws_getContext(iw, ih, format, iw, ih, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
    uint8_t* src[4];
    int srcStride[4];
    // Copies nothing: it only works out plane pointers and strides within the sample. Alignment 1
    // means rows without padding, so a YUY2 row is 3840 bytes.
    av_image_fill_arrays(src, srcStride, in.data(), format, iw, ih, 1);
    // Points at the last row of the slot, at byte 1079 * 5760 = 6215040. With the negative stride
    // below, each further row goes one row up, which flips the picture just as -ih does for
    // libyuv.
    uint8_t* dst[4] = {slot.data() + (H - 1) * W * 3};
    int dstStride[4] = {-iw * 3};
    for (auto _ : state) sws_scale(sws, src, srcStride, 0, ih, dst, dstStride);
    sws_freeContext(sws);
}
void bareNv12Copy(benchmark::State& state) {
    const auto& in = samples().bytes.at("NV12");
    auto slot = slotFor(1);
    for (auto _ : state)
        libyuv::NV12Copy(in.data(), iw, in.data() + W * H, iw, slot.data(), iw, slot.data() + W * H, iw, iw, ih);
}
void bareYuy2ToNv12(benchmark::State& state) {
    const auto& in = samples().bytes.at("YUY2");
    auto slot = slotFor(1);
    // YUY2 packs two bytes per pixel into a single plane, hence the source stride of iw * 2. The
    // height stays positive because NV12 slots are stored top row first.
    for (auto _ : state) libyuv::YUY2ToNV12(in.data(), iw * 2, slot.data(), iw, slot.data() + W * H, iw, iw, ih);
}
void bareI420ToNv12(benchmark::State& state) {
    const auto& in = samples().bytes.at("I420");
    auto slot = slotFor(1);
    const uint8_t* u = in.data() + W * H;
    for (auto _ : state)
        libyuv::I420ToNV12(in.data(), iw, u, iw / 2, u + W * H / 4, iw / 2, slot.data(), iw, slot.data() + W * H, iw,
                           iw, ih);
}
// Debian's libyuv has no P010ToNV12; its 16-to-8 plane conversion on both planes is the bare form.
void bareP010ToNv12(benchmark::State& state) {
    const auto& in = samples().bytes.at("P010");
    auto slot = slotFor(1);
    const auto* y = reinterpret_cast<const uint16_t*>(in.data());
    // Pointer arithmetic in 16-bit units: W * H samples further on is byte 4147200, where the
    // interleaved chroma plane begins.
    const auto* uv = y + W * H;
    for (auto _ : state) {
        // A scale of 256 keeps the high byte of each 16-bit value. P010 holds its ten bits at the
        // top, so mid level 512 is stored as 32768 and becomes 128. Source strides count samples,
        // not bytes.
        libyuv::Convert16To8Plane(y, iw, slot.data(), iw, 256, iw, ih);
        // Chroma has half the rows, 540, but each still holds 1920 values: 960 pairs of U and V.
        libyuv::Convert16To8Plane(uv, iw, slot.data() + W * H, iw, 256, iw, ih / 2);
    }
}
void bareRgb24ToNv12(benchmark::State& state) {
    const auto& in = samples().bytes.at("RGB24");
    auto slot = slotFor(1);
    // Room for a whole I420 picture, 3110400 bytes, since this route goes through planar chroma
    // before interleaving it.
    std::vector<uint8_t> scratch(W * H * 3 / 2);
    uint8_t* u = scratch.data() + W * H;
    uint8_t* v = u + W * H / 4;
    for (auto _ : state) {
        // The negative height turns the bottom-up RGB sample the right way round here, so the
        // second call must not flip again.
        libyuv::RGB24ToI420(in.data(), iw * 3, scratch.data(), iw, u, iw / 2, v, iw / 2, iw, -ih);
        libyuv::I420ToNV12(scratch.data(), iw, u, iw / 2, v, iw / 2, slot.data(), iw, slot.data() + W * H, iw, iw, ih);
    }
}

// ---- MJPEG ----

void engineMjpeg(benchmark::State& state, const char* subtype, int layout) {
    const auto& in = samples().bytes.at(subtype);
    auto slot = slotFor(layout);
    // Kept across iterations, so opening the decoder is not part of the time per frame.
    MjpegDecoder decoder;
    for (auto _ : state) {
        if (layout == 0)
            benchmark::DoNotOptimize(decoder.decode_bgr24(in.data(), in.size(), W, H, slot.data()));
        else
            benchmark::DoNotOptimize(decoder.decode_nv12(in.data(), in.size(), W, H, slot.data(), slot.data() + W * H));
    }
}

void bareMjpeg(benchmark::State& state, const char* subtype, int layout) {
    const auto& in = samples().bytes.at(subtype);
    auto slot = slotFor(layout);
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // Zero lets libavcodec choose the number of threads. This and the thread type must be set
    // before avcodec_open2 to take effect.
    ctx->thread_count = 0;
    // Slice threads split the work within one picture. Frame threads would delay the output by
    // some frames, and the loop expects each packet's picture in the same iteration.
    ctx->thread_type = FF_THREAD_SLICE;
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    std::vector<uint8_t> scratch(W * H * 3 / 2);
    for (auto _ : state) {
        // The packet only borrows the shared sample, and the cast merely satisfies the field's
        // type. It owns no buffer, so av_packet_free leaves the sample alone.
        pkt->data = const_cast<uint8_t*>(in.data());
        pkt->size = static_cast<int>(in.size());
        avcodec_send_packet(ctx, pkt);
        avcodec_receive_frame(ctx, f);
        // The decoder may report 4:2:2 under the full-range JPEG name or the plain one. Anything
        // else is handled as 4:2:0, the only other sampling among the samples.
        const bool is422 = f->format == AV_PIX_FMT_YUVJ422P || f->format == AV_PIX_FMT_YUV422P;
        if (layout == 0) {
            // Both branches pass the frame's own line sizes, since decoded rows may be padded
            // beyond the picture width.
            if (is422)
                libyuv::I422ToRGB24(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                    slot.data(), iw * 3, iw, -ih);
            else
                libyuv::I420ToRGB24(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                                    slot.data(), iw * 3, iw, -ih);
        } else if (is422) {
            uint8_t* u = scratch.data() + W * H;
            uint8_t* v = u + W * H / 4;
            // Halves the chroma rows from 1080 to 540 in the scratch buffer first; the next call
            // then interleaves U and V into the slot.
            libyuv::I422ToI420(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                               scratch.data(), iw, u, iw / 2, v, iw / 2, iw, ih);
            libyuv::I420ToNV12(scratch.data(), iw, u, iw / 2, v, iw / 2, slot.data(), iw, slot.data() + W * H, iw, iw,
                               ih);
        } else {
            libyuv::I420ToNV12(f->data[0], f->linesize[0], f->data[1], f->linesize[1], f->data[2], f->linesize[2],
                               slot.data(), iw, slot.data() + W * H, iw, iw, ih);
        }
        // Drops the frame's buffers after each conversion but keeps the AVFrame itself for the
        // next iteration.
        av_frame_unref(f);
    }
    av_frame_free(&f);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
}

// These wrappers fix the conversion, sample and layout, because BENCHMARK takes a function whose
// only parameter is the state.
void engine_NV12_to_BGR(benchmark::State& state) { engine<capture::nv12_to_bgr24>(state, "NV12", 0); }
void engine_I420_to_BGR(benchmark::State& state) { engine<capture::i420_to_bgr24>(state, "I420", 0); }
void engine_RGB24_to_BGR(benchmark::State& state) { engine<capture::rgb24_to_bgr24>(state, "RGB24", 0); }
void engine_NV12_to_NV12(benchmark::State& state) { engine<capture::nv12_to_nv12>(state, "NV12", 1); }
void engine_YUY2_to_NV12(benchmark::State& state) { engineScratch<capture::yuy2_to_nv12>(state, "YUY2"); }
void engine_I420_to_NV12(benchmark::State& state) { engine<capture::i420_to_nv12>(state, "I420", 1); }
void engine_P010_to_NV12(benchmark::State& state) { engine<capture::p010_to_nv12>(state, "P010", 1); }

}  // namespace

// Each engine benchmark is registered right before its bare counterpart, so the two appear next to
// each other in the report.
BENCHMARK(engine_NV12_to_BGR);
BENCHMARK(bareNv12ToBgr);
BENCHMARK_CAPTURE(engineSws, YUY2_to_BGR, "YUY2", AV_PIX_FMT_YUYV422);
BENCHMARK_CAPTURE(bareSws, YUY2_to_BGR, "YUY2", AV_PIX_FMT_YUYV422);
BENCHMARK(engine_I420_to_BGR);
BENCHMARK(bareI420ToBgr);
BENCHMARK(engine_RGB24_to_BGR);
BENCHMARK(bareRgbCopy);
BENCHMARK_CAPTURE(engineSws, P010_to_BGR, "P010", AV_PIX_FMT_P010LE);
BENCHMARK_CAPTURE(bareSws, P010_to_BGR, "P010", AV_PIX_FMT_P010LE);
BENCHMARK(engine_NV12_to_NV12);
BENCHMARK(bareNv12Copy);
BENCHMARK(engine_YUY2_to_NV12);
BENCHMARK(bareYuy2ToNv12);
BENCHMARK(engine_I420_to_NV12);
BENCHMARK(bareI420ToNv12);
BENCHMARK(engine_P010_to_NV12);
BENCHMARK(bareP010ToNv12);
BENCHMARK(engineRgb24ToNv12);
BENCHMARK(bareRgb24ToNv12);
// Wall time is used for MJPEG because the decoding can run on worker threads, whose work the main
// thread's CPU time would not show.
BENCHMARK_CAPTURE(engineMjpeg, MJPEG420_to_BGR, "MJPEG420", 0)->UseRealTime();
BENCHMARK_CAPTURE(bareMjpeg, MJPEG420_to_BGR, "MJPEG420", 0)->UseRealTime();
BENCHMARK_CAPTURE(engineMjpeg, MJPEG422_to_BGR, "MJPEG422", 0)->UseRealTime();
BENCHMARK_CAPTURE(bareMjpeg, MJPEG422_to_BGR, "MJPEG422", 0)->UseRealTime();
BENCHMARK_CAPTURE(engineMjpeg, MJPEG420_to_NV12, "MJPEG420", 1)->UseRealTime();
BENCHMARK_CAPTURE(bareMjpeg, MJPEG420_to_NV12, "MJPEG420", 1)->UseRealTime();
BENCHMARK_CAPTURE(engineMjpeg, MJPEG422_to_NV12, "MJPEG422", 1)->UseRealTime();
BENCHMARK_CAPTURE(bareMjpeg, MJPEG422_to_NV12, "MJPEG422", 1)->UseRealTime();

