// The capture threads: reading, reconnection, and the conversion of each sample of the active
// device into the write slot.
#include "capture/hd_virtual_camera.h"
#include "capture/mjpeg_decoder.h"
#include "capture/py_video_capture.h"
#include "capture/sample_conversion.h"
#include "platform/mfapi.h"
#include "vcam/frame_format.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <chrono>
#include <cstdio>
#include <thread>

namespace {
// Wait between looks at a missing reader while no reconnection has failed.
constexpr auto kNoReaderPause = std::chrono::milliseconds(100);
// A stream tick reports a gap without a sample, so the loop rests briefly before it reads again.
constexpr auto kStreamTickPause = std::chrono::milliseconds(10);
// The inactive device is drained with this pause per sample.
constexpr auto kInactivePause = std::chrono::milliseconds(1);
// A lost device is given this long to come back before it is opened again.
constexpr auto kReconnectPause = std::chrono::milliseconds(5000);
// Lets the sender leave its loop before the slots are reset.
constexpr auto kGiveUpPause = std::chrono::milliseconds(300);
// Failed reconnections without a good read in between after which the run ends.
constexpr int kMaxFailedReconnections = 2;
}  // namespace

void PyVideoCapture::capture_loop(int index) {
    if (!running) return;
    int failures = 0;
    while (running) {
        IMFSourceReader* pass_reader = devices[index].reader;
        if (!pass_reader) {
            // A reconnection found no device: keep trying it, so that a device that comes
            // back is picked up and one that is gone for good ends the run.
            if (failures > 0) {
                reconnect(index, failures);
                if (failures >= kMaxFailedReconnections) break;
            } else {
                std::this_thread::sleep_for(kNoReaderPause);
            }
            continue;
        }
        pass_reader->AddRef();
        DWORD flags = 0;
        IMFSample* sample = nullptr;
        const HRESULT hr = pass_reader->ReadSample(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM), 0,
                                                   nullptr, &flags, nullptr, &sample);
        bool lost = false;
        if (FAILED(hr)) {
            printf("ReadSample failed: 0x%08X\n", static_cast<unsigned>(hr));
            lost = true;
        } else if (flags & MF_SOURCE_READERF_ENDOFSTREAM) {
            printf("ENDOFSTREAM\n");
            lost = true;
        } else if (flags & MF_SOURCE_READERF_STREAMTICK) {
            std::this_thread::sleep_for(kStreamTickPause);
        } else {
            awaiting_first_sample = false;
            failures = 0;
            if (index != active_device.load())
                std::this_thread::sleep_for(kInactivePause);
            else if (!sample)
                std::this_thread::yield();
            else
                convert_sample(sample);
        }
        if (sample) sample->Release();
        pass_reader->Release();
        if (lost) {
            reconnect(index, failures);
            if (failures >= kMaxFailedReconnections) break;
        }
    }
    // A stop during the reconnection does the clean-up itself.
    if (failures >= kMaxFailedReconnections && running) give_up();
}

void PyVideoCapture::reconnect(int index, int& failures) {
    printf("Try reconnect device %d...\n", index);
    release_device(index);
    std::this_thread::sleep_for(kReconnectPause);
    if (open_device(index)) {
        printf("Reconnect device %d success\n", index);
    } else {
        printf("Reconnect device %d failed\n", index);
        ++failures;
    }
}

void PyVideoCapture::give_up() {
    // Cleared before the notification, so that a woken thread finds the run ended.
    running = false;
    {
        // The empty lock closes a gap: a thread that tested its condition under this mutex just
        // before the change is waiting by the time the lock is obtained, so the notification
        // reaches it.
        std::lock_guard<std::mutex> lock(frame_mutex);
    }
    frame_cv.notify_all();
    std::this_thread::sleep_for(kGiveUpPause);
    reset_frame_slots();
    HdVirtualCamera::instance().close();
}

// The slots only grow. Testing the first is enough because they are resized together, and a frame
// smaller than the last one reuses the larger buffers.
void PyVideoCapture::size_slots() {
    const size_t bytes = capture::frame_bytes(width, height, type);
    if (slot[0].size() < bytes)
        for (auto& s : slot) s.assign(bytes, 0);
}

void PyVideoCapture::convert_sample(IMFSample* sample) {
    std::lock_guard<std::mutex> guard(sample_mutex);
    IMFMediaBuffer* buffer = nullptr;
    if (FAILED(sample->ConvertToContiguousBuffer(&buffer)) || !buffer) return;
    BYTE* data = nullptr;
    DWORD max_length = 0, length = 0;
    if (FAILED(buffer->Lock(&data, &max_length, &length))) {
        buffer->Release();
        return;
    }
    uint32_t index;
    {
        std::lock_guard<std::mutex> lock(frame_mutex);
        index = write_slot;
    }
    const auto w = static_cast<int32_t>(width), h = static_cast<int32_t>(height);
    if (type == vcam::FrameFormatNV12) {
        if (data && w >= 1 && h >= 1) {
            size_slots();
            if (convert_to_nv12(data, length, slot[index].data(), slot[index].size())) publish_frame(w, h, w);
        }
    } else {
        size_slots();
        int stride = 0;
        if (convert_to_bgr24(data, length, slot[index].data(), slot[index].size(), stride)) publish_frame(w, h, stride);
    }
    buffer->Unlock();
    buffer->Release();
}

bool PyVideoCapture::convert_to_bgr24(const BYTE* data, DWORD length, uint8_t* out, size_t out_size, int& stride) {
    stride = static_cast<int>(width * 3);
    if (subtype == MFVideoFormat_MJPG) {
        AVFrame* frame = mjpeg->decode_bgr24(data, length, width, height, out);
        if (!frame) return false;
        stride = frame->linesize[0];
        return true;
    }
    if (subtype == MFVideoFormat_NV12) return capture::nv12_to_bgr24(data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_YUY2)
        return sws.convert(AV_PIX_FMT_YUYV422, data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_I420) return capture::i420_to_bgr24(data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_RGB24) return capture::rgb24_to_bgr24(data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_P010)
        return sws.convert(AV_PIX_FMT_P010LE, data, length, width, height, out, out_size);
    printf("Unsupported format!\n");
    return false;
}

bool PyVideoCapture::convert_to_nv12(const BYTE* data, DWORD length, uint8_t* out, size_t out_size) {
    if (subtype == MFVideoFormat_MJPG) {
        // An odd size would make whole chroma pairs overrun a frame of stride `width`.
        if (out_size < capture::nv12_extent(width, height)) return false;
        return mjpeg->decode_nv12(data, length, width, height, out, out + static_cast<size_t>(width) * height);
    }
    if (subtype == MFVideoFormat_NV12) return capture::nv12_to_nv12(data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_YUY2)
        return capture::yuy2_to_nv12(data, length, width, height, out, out_size, i420_scratch);
    if (subtype == MFVideoFormat_I420) return capture::i420_to_nv12(data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_P010) return capture::p010_to_nv12(data, length, width, height, out, out_size);
    if (subtype == MFVideoFormat_RGB24)
        return capture::rgb24_to_nv12(data, length, width, height, out, out_size, i420_scratch);
    printf("Unsupported format for NV12 path!\n");
    return false;
}

void PyVideoCapture::release_converters() {
    sws.release();
    // Swapping with an empty temporary gives the memory back, where clear() would keep the
    // capacity. The size is then 0, so size_slots allocates anew for the next sample.
    for (auto& s : slot) std::vector<uint8_t>().swap(s);
    std::vector<uint8_t>().swap(i420_scratch);
}
