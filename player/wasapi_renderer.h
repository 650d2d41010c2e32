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

    // The render thread is alive and takes audio; false once it has ended by itself.
    bool running() const { return running_; }
    // Set when the render thread ended because its device failed during playback (the padding
    // query or the buffer failed); the failing HRESULT. Cleared by open.
    bool lost() const { return lost_hr_.load() != S_OK; }
    HRESULT lost_hr() const { return lost_hr_; }

    // The shared-mode mix format (published before the renderer reports itself ready).
    int32_t mix_rate() const { return mix_rate_; }
    int32_t channels() const { return channels_; }
    int32_t block_align() const { return block_align_; }
    uint32_t buffer_frames() const { return buffer_frames_.load(std::memory_order_acquire); }
    // Frames written but not yet played: what the ring and the device buffer still hold; 0 while
    // the render thread does not run.
    uint64_t queued_frames();

private:
    friend class WasapiRendererTestAccess;  // tests drive the render thread on an instrumented device

    // Runs the render thread on `chosen` (one reference, taken over) and waits until it is ready.
    bool launch(IMMDevice* chosen);
    void render_loop();
    // Set-up of the render thread (client, format, event, ring); false after a failure, which has
    // printed its line and released what was made.
    bool set_up_client(UINT32* frames);
    // Plays one period; false when the device failed and the thread must end.
    bool render_period(UINT32 frames, bool* played);
    void release_client();
    void release_on_failure();
    bool wait_ready();
    void close_event();
    void end_thread();

    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    std::atomic<HRESULT> lost_hr_{S_OK};
    std::thread thread_;
    std::mutex ring_mutex_;
    std::condition_variable space_cv_;
    // Guarded by ring_mutex_.
    std::vector<uint8_t> ring_;
    uint64_t capacity_ = 0;
    uint64_t read_pos_ = 0;
    uint64_t write_pos_ = 0;
    uint64_t fill_ = 0;
    // Written by the render thread, published by buffer_frames_ (stored last).
    std::atomic<int32_t> mix_rate_{48000};
    std::atomic<int32_t> channels_{2};
    std::atomic<int32_t> block_align_{8};
    std::atomic<uint32_t> buffer_frames_{0};  // non-zero: the render thread is ready
    std::atomic<uint32_t> padding_frames_{0};
    // Owned by the render thread while it runs.
    IMMDevice* device_ = nullptr;
    IAudioClient* audio_client_ = nullptr;
    IAudioRenderClient* render_client_ = nullptr;
    // Created and closed by the render thread under ring_mutex_, so that stop can signal it.
    HANDLE event_ = nullptr;
};
