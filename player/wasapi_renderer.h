// Audio output of the stream player: interleaved 32-bit float written into a 200 ms ring, played
// on one render endpoint by a render thread of its own through event-driven shared-mode WASAPI.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audioclient.h"

class WasapiRenderer {
public:
    WasapiRenderer() = default;
    ~WasapiRenderer();
    WasapiRenderer(const WasapiRenderer&) = delete;
    WasapiRenderer& operator=(const WasapiRenderer&) = delete;

    // Starts the render thread on the endpoint `speaker_id` (empty: the default one); true when
    // it runs.
    bool open(const WString& speaker_id);
    // Copies all bytes into the ring, blocking while it is full, unless the renderer stops first.
    void write(const uint8_t* data, size_t size);
    // Stops the render thread and empties the ring. Any thread but the render thread.
    void stop();

    std::atomic<bool> running{false};
    std::atomic<bool> quit{false};
    std::thread thread;
    std::mutex ring_mutex;
    std::condition_variable space_cv;
    // Guarded by ring_mutex.
    std::vector<uint8_t> ring;
    uint64_t capacity = 0;
    uint64_t read_pos = 0;
    uint64_t write_pos = 0;
    uint64_t fill = 0;
    // Written by the render thread, published by buffer_frames (stored last).
    std::atomic<int32_t> mix_rate{48000};
    std::atomic<int32_t> channels{2};
    std::atomic<int32_t> block_align{8};
    std::atomic<uint32_t> buffer_frames{0};  // non-zero: the render thread is ready
    std::atomic<uint32_t> padding_frames{0};
    // Owned by the render thread while it runs.
    IMMDevice* device = nullptr;
    IAudioClient* audio_client = nullptr;
    IAudioRenderClient* render_client = nullptr;
    // Created and closed by the render thread under ring_mutex, so that stop can signal it.
    HANDLE event = nullptr;

private:
    friend class WasapiRendererTestAccess;  // tests drive the render thread on an instrumented device
    void render_loop();
    void release_on_failure();
    bool wait_ready();
    void close_event();
    void end_thread();
};
