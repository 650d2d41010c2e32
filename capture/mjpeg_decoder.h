// Decodes one JPEG sample with libavcodec and converts the picture with libyuv straight into a
// frame slot: bottom-up BGR24 or NV12.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

struct MjpegDecoder {
    MjpegDecoder() = default;
    ~MjpegDecoder() { close(); }
    MjpegDecoder(const MjpegDecoder&) = delete;
    MjpegDecoder& operator=(const MjpegDecoder&) = delete;

    // Opens the decoder for width x height, or keeps the one open for that size.
    bool open(uint32_t width, uint32_t height);
    void close();

    // Decodes into `destination` (width * height * 3 bytes, bottom row first). Returns the frame
    // describing the written picture, or null when nothing was written.
    AVFrame* decode_bgr24(const uint8_t* sample, size_t length, uint32_t width, uint32_t height,
                          uint8_t* destination);
    // Decodes into an NV12 frame: luma plane (stride width) and chroma plane (stride width).
    bool decode_nv12(const uint8_t* sample, size_t length, uint32_t width, uint32_t height, uint8_t* luma,
                     uint8_t* chroma);

    std::mutex lock;  // held for one whole decode step
    const AVCodec* codec = nullptr;
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;        // points at the sample being decoded; owns no data
    AVFrame* out_frame = nullptr;      // describes the layout-0 destination; owns no picture
    AVFrame* decoded_frame = nullptr;  // the decoded picture
    std::vector<uint8_t> scratch;      // I420 intermediate of 4:2:2 pictures on the NV12 path
    uint32_t width = 0;
    uint32_t height = 0;

private:
    // Sends the sample and receives its picture; null when the decoder gives none, or one whose
    // size is not the run's (its planes could not be read as width x height).
    AVFrame* decode(const uint8_t* sample, size_t length, uint32_t width, uint32_t height);
    bool to_nv12(AVFrame* picture, uint32_t width, uint32_t height, uint8_t* luma, uint8_t* chroma);
};
