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
    // Copies the bytes into the ring, waiting while it is full as long as the speaker takes sound;
    // gives up (dropping the rest) once the speaker has taken nothing for kWriteWaitMs, when the
    // renderer stops or on interrupt(). Returns the bytes copied.
    size_t write(const uint8_t* data, size_t size);
    // Copies the bytes only when all of them fit now; never waits. A live player sheds with it
    // the sound that would play more than the ring and the device hold behind its arrival.
    // Returns the bytes copied (0 or `size`).
    size_t try_write(const uint8_t* data, size_t size);
    // Stops the render thread and empties the ring. Any thread but the render thread.
    void stop();
    // A stop is coming: every wait of a writer or of open ends at once, and later writes copy
    // nothing, until the next open. Any thread.
    void interrupt();
    // Drops what the ring holds (sound that would only play late).
    void discard();
    // The speaker has taken no sound for kStallMs although the render thread runs: a suspended
    // sink, a hung device or audio server. Not lost: it may take sound again.
    bool stalled() const;

    // How long a writer waits on a full ring for a speaker that takes nothing: longer than a late
    // period of a busy machine, short beside the picture's frame time.
    static constexpr int64_t kWriteWaitMs = 100;
    static constexpr int64_t kStallMs = 500;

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
    // printed its line (release_on_failure releases what was made).
    bool set_up_client(UINT32* frames);
    bool activate_client();
    bool initialize_client(UINT32* frames);
    void size_ring();
    // Plays one period; false when the device failed and the thread must end.
    bool render_period(UINT32 frames, bool* played);
    void release_client();
    void release_on_failure();
    bool wait_ready();
    void close_event();
    void end_thread();

    std::atomic<bool> running_{false};
    std::atomic<bool> quit_{false};
    std::atomic<bool> interrupted_{false};
    // Steady time (ns) of the last period in which the device had room, i.e. took sound.
    std::atomic<int64_t> last_taken_ns_{0};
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
    // The mix format between activation and initialisation (render thread).
    WAVEFORMATEX* mix_ = nullptr;
    // Created and closed by the render thread under ring_mutex_, so that stop can signal it.
    HANDLE event_ = nullptr;
};
