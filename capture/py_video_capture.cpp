// Construction, device opening, start, stop and switching of the capture engine.
#include "capture/py_video_capture.h"

#include "capture/camera_enumeration.h"
#include "capture/hd_virtual_camera.h"
#include "capture/mjpeg_decoder.h"
#include "capture/subtype_names.h"
#include "platform/mfapi.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// How long start waits for a device's first good read. Long enough for a device that fails
// its first read and comes back at the reconnection 5 s later; a device that neither delivers
// nor fails must not keep the caller (and with it the interpreter) waiting for ever.
constexpr auto kFirstSampleTimeout = std::chrono::seconds(15);
// Poll interval of that wait.
constexpr auto kFirstSamplePoll = std::chrono::milliseconds(10);

}  // namespace

PyVideoCapture::PyVideoCapture() : subtype(MFVideoFormat_RGB24) {
    MFStartup(MF_VERSION, MFSTARTUP_FULL);
    mjpeg = std::make_unique<MjpegDecoder>();
}

// The order matters: the threads end and the readers and sources are released before Media
// Foundation is shut down.
PyVideoCapture::~PyVideoCapture() {
    stop_capture();
    release_converters();
    MFShutdown();
    mjpeg.reset();
}

std::vector<CameraInfo> PyVideoCapture::enumerate_cameras() { return enumerate_camera_devices(); }

bool PyVideoCapture::open_device(int index) {
    Device& device = devices[index];
    switch (find_device_source(device.link, device.source)) {
    case DeviceSearch::enumeration_failed:
        return false;
    case DeviceSearch::not_found:
        printf("source is null\n");
        return false;
    case DeviceSearch::activated:
        break;
    }
    return create_reader(index) && set_requested_type(device.reader);
}

bool PyVideoCapture::create_reader(int index) {
    Device& device = devices[index];
    if (device.reader) {
        device.reader_present = false;
        device.reader->Release();
        device.reader = nullptr;
    }
    if (FAILED(MFCreateSourceReaderFromMediaSource(device.source, nullptr, &device.reader)) || !device.reader) {
        device.reader = nullptr;
        return false;
    }
    device.reader_present = true;
    return true;
}

bool PyVideoCapture::set_requested_type(IMFSourceReader* device_reader) const {
    IMFMediaType* media_type = nullptr;
    if (FAILED(MFCreateMediaType(&media_type)) || !media_type) return false;
    media_type->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    media_type->SetGUID(MF_MT_SUBTYPE, subtype);
    media_type->SetUINT64(MF_MT_FRAME_SIZE, (static_cast<UINT64>(width) << 32) | height);
    media_type->SetUINT64(MF_MT_FRAME_RATE, (static_cast<UINT64>(fps) << 32) | 1u);
    const HRESULT hr = device_reader->SetCurrentMediaType(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM),
                                                          nullptr, media_type);
    media_type->Release();
    return SUCCEEDED(hr);
}

void PyVideoCapture::release_device(int index) {
    Device& device = devices[index];
    device.reader_present = false;
    if (device.reader) {
        device.reader->Flush(static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM));
        device.reader->Release();
        device.reader = nullptr;
    }
    if (device.source) {
        device.source->Shutdown();
        device.source->Release();
        device.source = nullptr;
    }
}

void PyVideoCapture::join_threads() {
    for (Device& device : devices)
        if (device.capture_thread.joinable()) device.capture_thread.join();
    if (sender_thread.joinable()) sender_thread.join();
}

bool PyVideoCapture::start(const WString& new_device_1, const WString& new_device_2, uint32_t new_width,
                           uint32_t new_height, uint32_t new_fps, const WString& subtype_name, int32_t new_type) {
    if (running) stop_capture();
    const GUID new_subtype = camera_subtype_from_name(subtype_name);
    finish_previous_run();
    take_settings(new_device_1, new_device_2, new_width, new_height, new_fps, new_subtype, new_type);

    running = true;
    active_device = 0;
    starting = true;
    struct StartingDone {
        std::atomic<bool>& flag;
        ~StartingDone() { flag = false; }
    } starting_done{starting};

    if (!open_devices() || !run_until_first_samples()) {
        stop_capture();
        return false;
    }
    HdVirtualCamera::instance().recreate(static_cast<int>(width), static_cast<int>(height), static_cast<float>(fps),
                                         type);
    sender_thread = std::thread(&PyVideoCapture::send_loop, this);
    if (!running) {  // the run ended (a stop, or a device given up) before start could return
        stop_capture();
        return false;
    }
    return true;
}

void PyVideoCapture::finish_previous_run() {
    join_threads();
    // A run that ended on its own left the other device open: shut it down before reopening.
    release_device(0);
    release_device(1);
}

void PyVideoCapture::take_settings(const WString& device_1, const WString& device_2, uint32_t new_width,
                                   uint32_t new_height, uint32_t new_fps, const GUID& new_subtype, int32_t new_type) {
    devices[0].link = device_1;
    devices[1].link = device_2;
    width = new_width;
    height = new_height;
    fps = new_fps;
    subtype = new_subtype;
    type = new_type;
    dual = !device_2.empty();
}

bool PyVideoCapture::open_devices() {
    if (!open_device(0)) return false;
    if (dual && !open_device(1)) {
        printf("Second device init failed, fallback to single cam\n");
        dual = false;
    }
    return true;
}

bool PyVideoCapture::wait_first_sample() {
    const auto deadline = std::chrono::steady_clock::now() + kFirstSampleTimeout;
    while (awaiting_first_sample && running) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kFirstSamplePoll);
    }
    return true;
}

bool PyVideoCapture::run_until_first_samples() {
    for (int index = 0; index < (dual ? 2 : 1); ++index) {
        awaiting_first_sample = true;
        devices[index].capture_thread = std::thread(&PyVideoCapture::capture_loop, this, index);
        if (!wait_first_sample()) return false;
    }
    return running;
}

void PyVideoCapture::stop() {
    if (starting) {
        // start owns the threads until it returns: it sees the run end and cleans up itself.
        awaiting_first_sample = false;
        running = false;
        return;
    }
    if (running) stop_capture();
}

void PyVideoCapture::stop_capture() {
    awaiting_first_sample = false;
    running = false;
    {
        // Taken once so that a sender between its test and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(frame_mutex);
    }
    frame_cv.notify_all();
    join_threads();
    reset_frame_slots();
    release_converters();
    release_device(0);
    release_device(1);
    HdVirtualCamera::instance().close();
}

void PyVideoCapture::switch_camera() {
    if (!running || !dual) return;
    // Only this thread writes the index; the device switched to must hold a reader, whichever
    // of the two it is, so that a lost active device can be left for the other one.
    const int32_t next = 1 - active_device.load();
    if (!devices[next].reader_present) return;
    active_device = next;
    printf("Switch to device %d\n", next);
}
