// swscale conversions that write nothing outside their destination. swscale's vector code writes
// whole groups of pixels: at destination widths that are not a multiple of 16 it may write past the
// end of each row of every plane (up to 64 bytes were seen). Such pictures are scaled into scratch
// planes, each with that room after it, and copied row by row; others are scaled in place. The
// context is kept while the conversion stays the same.
#pragma once

#include <cstdint>
#include <vector>

struct SwsContext;

namespace scaler {

// A picture to read: plane pointers and line sizes as swscale takes them (unused planes null).
struct SourcePicture {
    const uint8_t* const* data;
    const int* linesize;
    int format;  // AVPixelFormat
    int width;
    int height;
};

// Where the result goes: each plane's rows `stride` bytes apart, top row first, or with bottomUp
// the top row last (a bottom-up bitmap).
struct TargetPicture {
    uint8_t* const* data;
    const int* stride;
    int format;  // AVPixelFormat
    int width;
    int height;
    bool bottomUp = false;
};

class GuardedScaler {
public:
    GuardedScaler() = default;
    ~GuardedScaler();
    GuardedScaler(const GuardedScaler&) = delete;
    GuardedScaler& operator=(const GuardedScaler&) = delete;

    // Scales `source` into `target` with the swscale `flags`. False, writing nothing, when no
    // context can be made for the conversion. The scratch planes are only grown.
    bool scale(const SourcePicture& source, const TargetPicture& target, int flags);
    // Frees the context and the scratch planes.
    void release();

    // The cached context (null when none) and the source it was made for (-1 and 0 when none).
    SwsContext* context() const { return context_; }
    int sourceFormat() const { return key_.sourceFormat; }
    int sourceWidth() const { return key_.sourceWidth; }

private:
    struct Key {
        int sourceFormat = -1, sourceWidth = 0, sourceHeight = 0;
        int targetFormat = -1, targetWidth = 0, targetHeight = 0;
        int flags = 0;
        bool operator==(const Key&) const = default;
    };

    SwsContext* context_ = nullptr;
    Key key_;
    std::vector<uint8_t> scratch_[4];
};

}  // namespace scaler
