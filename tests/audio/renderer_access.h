// A window into WasapiRenderer for its tests: the render thread on an instrumented endpoint, and
// the state that callers do not see.
#pragma once

#include <mutex>

#include "player/wasapi_renderer.h"

class WasapiRendererTestAccess {
public:
    // Runs the render thread on `device` (one reference, taken over), as open does once it has
    // found its endpoint.
    static bool start(WasapiRenderer& r, IMMDevice* device) { return r.launch(device); }
    static uint64_t capacity(WasapiRenderer& r) {
        std::lock_guard<std::mutex> lock(r.ring_mutex_);
        return r.capacity_;
    }
    static uint64_t fill(WasapiRenderer& r) {
        std::lock_guard<std::mutex> lock(r.ring_mutex_);
        return r.fill_;
    }
    static IMMDevice* device(WasapiRenderer& r) { return r.device_; }
    static IAudioClient* audio_client(WasapiRenderer& r) { return r.audio_client_; }
    static IAudioRenderClient* render_client(WasapiRenderer& r) { return r.render_client_; }
    static HANDLE event(WasapiRenderer& r) { return r.event_; }
    static bool thread_joinable(WasapiRenderer& r) { return r.thread_.joinable(); }
    static std::thread::native_handle_type native_handle(WasapiRenderer& r) { return r.thread_.native_handle(); }
    static void join(WasapiRenderer& r) {
        if (r.thread_.joinable()) r.thread_.join();
    }
};
