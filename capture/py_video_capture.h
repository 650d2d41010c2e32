// The capture engine: one or two cameras read through Media Foundation, every sample of the
// active one converted to the output layout and handed through a triple buffer to a sender
// thread that feeds the capture-fed virtual camera.
#pragma once

#include "capture/camera_info.h"
#include "capture/sws_to_bgr24.h"
#include "platform/windows.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct IMFSourceReader;
struct IMFMediaSource;
struct IMFSample;
struct MjpegDecoder;

class PyVideoCapture {
public:
    PyVideoCapture();
    ~PyVideoCapture();
    PyVideoCapture(const PyVideoCapture&) = delete;
    PyVideoCapture& operator=(const PyVideoCapture&) = delete;

    std::vector<CameraInfo> enumerate_cameras();

    // Opens device_1 (and device_2 unless empty) in the named subtype, width x height at fps,
    // waits until a device has delivered, creates the capture-fed camera for output layout
    // `type` (0 bottom-up BGR24, 1 NV12; the caller has parsed it) and starts sending. True when
    // the run is started.
    bool start(const WString& device_1, const WString& device_2, uint32_t width, uint32_t height,
               uint32_t fps, const WString& subtype_name, int32_t type);
    // Ends the run. From another thread while start waits for the first samples, it only ends
    // the run; start then stops what it started and returns false.
    void stop();
    // Flips the active device while a run with two devices is active.
    void switch_camera();
    bool is_running() const { return running.load(); }

private:
    // One camera of the run: its symbolic link, media source and source reader, and the thread
    // that reads it.
    struct Device {
        WString link;
        IMFMediaSource* source = nullptr;
        IMFSourceReader* reader = nullptr;
        // Whether `reader` holds a reader, for switch_camera on the Python thread while the
        // device's capture thread may be replacing the entry.
        std::atomic<bool> reader_present{false};
        std::thread capture_thread;
    };

    // The steps of start: end what a previous run left, take the run's settings, open the
    // devices, and run the capture threads until each has delivered a first good read.
    void finish_previous_run();
    void take_settings(const WString& device_1, const WString& device_2, uint32_t width, uint32_t height,
                       uint32_t fps, const GUID& subtype, int32_t type);
    bool open_devices();
    bool run_until_first_samples();
    // Waits while a started capture thread has not read a good sample yet; false at the time-out.
    bool wait_first_sample();

    // Opens device `index` (its source and reader entries) by its link in the run's subtype,
    // size and rate: find the device, create its reader, set the type. What was made stays in
    // the entries when a later step fails.
    bool open_device(int index);
    // Replaces the device's reader by a new source reader on its source.
    bool create_reader(int index);
    // Asks the reader for the run's subtype, width x height and fps (denominator 1).
    bool set_requested_type(IMFSourceReader* device_reader) const;
    void stop_capture();
    // Flushes and releases the reader, shuts down and releases the source of device `index`.
    void release_device(int index);
    void join_threads();

    void capture_loop(int index);
    void reconnect(int index, int& failures);
    void give_up();
    void convert_sample(IMFSample* sample);
    // Converts one locked buffer into the write slot in the run's layout; false when nothing is
    // to be published.
    bool convert_to_bgr24(const BYTE* data, DWORD length, uint8_t* slot_data, size_t slot_size, int& stride);
    bool convert_to_nv12(const BYTE* data, DWORD length, uint8_t* slot_data, size_t slot_size);
    void size_slots();
    void release_converters();

    void publish_frame(int32_t width, int32_t height, int32_t stride);
    void reset_frame_slots();
    void send_loop();

    std::atomic<int32_t> active_device{0};
    bool dual = false;
    Device devices[2];
    uint32_t width = 1280;
    uint32_t height = 720;
    int32_t type = 0;  // the output layout: vcam::FrameFormatRGB24 (bottom-up BGR24) or FrameFormatNV12
    uint32_t fps = 30;
    GUID subtype;
    std::atomic<bool> running{false};
    std::atomic<bool> starting{false};  // start is between opening the devices and its return
    std::atomic<bool> awaiting_first_sample{false};
    std::mutex frame_mutex;
    std::condition_variable frame_cv;
    std::mutex sample_mutex;
    std::thread sender_thread;
    std::vector<uint8_t> slot[3];
    uint32_t write_slot = 0;
    uint32_t ready_slot = 1;
    uint32_t read_slot = 2;
    bool frame_ready = false;
    // Planar intermediate on the NV12 layout of RGB24 samples and of YUY2 samples at some widths (one
    // subtype per run); kept and only grown until release_converters.
    std::vector<uint8_t> i420_scratch;
    std::unique_ptr<MjpegDecoder> mjpeg;
    SwsToBgr24 sws;  // the cached context and its scratch picture

    // The tests drive the triple buffer and the conversion of samples made by hand, which the
    // public interface reaches only through whole runs on devices.
    friend struct PyVideoCaptureTestAccess;
};
