// The capture thread's conversion of one sample allocates only at the first sample of a run: every
// intermediate buffer is kept and grown. The allocations of this thread are counted by replacing
// the global operator new, which is why this test has a program of its own.
#include "capture/py_video_capture.h"
#include "platform/mfapi.h"
#include "tests/capture/engine_access.h"
#include "tests/capture/engine_support.h"
#include "tests/capture/reference_picture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {
thread_local size_t allocations = 0;
}  // namespace

// Every unaligned form, so that each allocation and its release meet in malloc and free (a
// sanitizer's own forms would otherwise pair with these).
namespace {
void* counted(std::size_t size) noexcept {
    ++allocations;
    return std::malloc(size ? size : 1);
}
}  // namespace
void* operator new(std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    if (void* p = counted(size)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

using Access = PyVideoCaptureTestAccess;

// Widths that are no multiple of 16 or 32 take the conversions' fallback paths.
constexpr int W = 62, H = 46;

struct Case {
    std::string name;
    GUID subtype;
    std::vector<uint8_t> sample;
};

TEST(ConversionAllocations, OnlyTheFirstSampleOfARunAllocates) {
    const auto picture = reference::smoothPicture(W, H);
    const std::vector<Case> cases = {
        {"NV12", MFVideoFormat_NV12, reference::nv12(picture)},
        {"YUY2", MFVideoFormat_YUY2, reference::yuy2(picture)},
        {"I420", MFVideoFormat_I420, reference::i420(picture)},
        {"RGB24", MFVideoFormat_RGB24, reference::rgb24Sample(picture)},
        {"P010", MFVideoFormat_P010, reference::p010(picture)},
        {"MJPEG", MFVideoFormat_MJPG, reference::jpeg(picture, reference::JpegSampling::S422)},
    };
    PyVideoCapture capture;
    Access::running(capture) = true;
    for (int type : {0, 1}) {
        for (const auto& c : cases) {
            IMFSample* sample = enginetest::sampleOf(c.sample);
            Access::settings(capture, W, H, type, c.subtype);
            Access::convert(capture, sample);  // sizes the slots and the intermediates
            const size_t before = allocations;
            for (int i = 0; i < 3; ++i) Access::convert(capture, sample);
            const size_t made = allocations - before;
            uint32_t w, r, s;
            bool ready;
            Access::indices(capture, w, r, s, ready);
            EXPECT_TRUE(ready) << c.name << " layout " << type;
            EXPECT_EQ(made, 0u) << c.name << " layout " << type;
            sample->Release();
            Access::reset(capture);
        }
        Access::releaseConverters(capture);
    }
    Access::running(capture) = false;
}

}  // namespace
