// The tests' access to the capture engine's slots and conversion, for the tests of the triple
// buffer and of samples made by hand (benchmarks go through the engine's interface).
#pragma once

#include "capture/py_video_capture.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The tests' view of the engine's triple buffer and conversion.
struct PyVideoCaptureTestAccess {
    static std::atomic<bool>& running(PyVideoCapture& c) { return c.running; }
    static std::vector<uint8_t>* slots(PyVideoCapture& c) { return c.slot; }
    static void indices(PyVideoCapture& c, uint32_t& w, uint32_t& r, uint32_t& s, bool& ready) {
        std::lock_guard<std::mutex> lock(c.frame_mutex);
        w = c.write_slot;
        r = c.ready_slot;
        s = c.read_slot;
        ready = c.frame_ready;
    }
    static void publish(PyVideoCapture& c, int32_t w, int32_t h, int32_t stride) { c.publish_frame(w, h, stride); }
    static void reset(PyVideoCapture& c) { c.reset_frame_slots(); }
    static void sendLoop(PyVideoCapture& c) { c.send_loop(); }
    static void wake(PyVideoCapture& c) { c.frame_cv.notify_all(); }
    static void settings(PyVideoCapture& c, uint32_t w, uint32_t h, int32_t type, const GUID& subtype) {
        c.width = w;
        c.height = h;
        c.type = type;
        c.subtype = subtype;
    }
    static void convert(PyVideoCapture& c, IMFSample* sample) { c.convert_sample(sample); }
    static void releaseConverters(PyVideoCapture& c) { c.release_converters(); }
    static bool readerPresent(PyVideoCapture& c, int index) { return c.devices[index].reader_present; }
};
