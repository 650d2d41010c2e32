/*
 * Plays sound on one shared-mode endpoint out of a ring of bytes in the device's mix format.
 * open() picks the device and starts the render thread, then waits until that thread has set up
 * the client, published the format and sized the ring. write() fills the ring and blocks while it
 * is full; the thread drains it as the device asks and wakes the writer. ring_mutex guards the
 * ring's positions, the quit and running flags end both sides, and stop() joins the thread before
 * it empties the ring.
 */
#include "player/wasapi_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "player/com_init_guard.h"

namespace {

unsigned long hex(HRESULT hr) { return (unsigned long)(uint32_t)hr; }

// REFERENCE_TIME counts units of 100 ns.
constexpr REFERENCE_TIME kBufferDuration = 1000000;  // 100 ms
// Bounds each wait, so that a device which stops signalling cannot keep the loop from testing its
// flags.
constexpr DWORD kPeriodWaitMs = 200;

}  // namespace

WasapiRenderer::~WasapiRenderer() { stop(); }

bool WasapiRenderer::open(const WString& speaker_id) {
    // A render thread that ended by itself is still to be joined, as is a running one.
    if (running || thread.joinable()) stop();

    // Covers the calling thread only; the render thread holds a guard of its own.
    ComInitGuard com;
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || !enumerator) {
        std::fprintf(stderr, "[wasapi] CoCreateInstance failed: 0x%08lX\n", hex(hr));
        return false;
    }

    IMMDevice* chosen = nullptr;
    bool have_device = false;
    // An id that no longer resolves is not an error: the default endpoint takes its place.
    if (!speaker_id.empty()) {
        hr = enumerator->GetDevice(speaker_id.c_str(), &chosen);
        if (FAILED(hr) || !chosen) {
            std::fprintf(stderr, "[wasapi] device not found, fallback to default: 0x%08lX\n", hex(hr));
            if (chosen) chosen->Release();
            chosen = nullptr;
        } else {
            have_device = true;
        }
    }
    if (!have_device) hr = enumerator->GetDefaultAudioEndpoint(eRender, eMultimedia, &chosen);
    enumerator->Release();
    if (FAILED(hr) || !chosen) {
        if (chosen) chosen->Release();
        std::fprintf(stderr, "[wasapi] no render device available: 0x%08lX\n", hex(hr));
        return false;
    }

    // The member takes over the reference, which render_loop() releases when it ends. Device and
    // flags are set before the thread starts, because it reads them at once.
    device = chosen;
    quit = false;
    running = true;
    try {
        thread = std::thread(&WasapiRenderer::render_loop, this);
    } catch (const std::system_error& e) {
        // No thread: nothing else holds the device, and the caller gets false, not the error.
        running = false;
        device->Release();
        device = nullptr;
        const bool no_resources = e.code() == std::errc::resource_unavailable_try_again ||
                                  e.code() == std::errc::not_enough_memory;
        std::fprintf(stderr, "[wasapi] render thread creation failed: 0x%08lX\n",
                     hex(no_resources ? E_OUTOFMEMORY : E_FAIL));
        return false;
    }

    // On false the render thread has failed and releases its own resources, so only the join is
    // left.
    if (!wait_ready()) {
        thread.join();
        return false;
    }
    std::printf("[wasapi] opened: mix=%dHz/%dch buffer=%u frames\n", (int)mix_rate, (int)channels,
                (unsigned)buffer_frames.load(std::memory_order_acquire));
    std::fflush(stdout);
    return true;
}

// Every set-up step of the render thread ends in bounded time (the audio server's requests time
// out), so the wait goes on until the thread is ready or has failed: giving up earlier would still
// have to join the thread, and going on with a format not yet known would fill the ring in the
// wrong one.
bool WasapiRenderer::wait_ready() {
    // The acquire load pairs with the release store in render_loop(): once the count is non-zero,
    // the format and the ring written before it are visible here too. A failed set-up ends the
    // loop through running.
    while (running && buffer_frames.load(std::memory_order_acquire) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return running;
}

// Returns when all bytes are in the ring or playback ends, in which case the rest is discarded.
// Data larger than the ring goes in by parts, with the lock given up between them so that the
// render thread can drain.
void WasapiRenderer::write(const uint8_t* data, size_t size) {
    if (!data || size == 0) return;
    size_t written = 0;
    while (written < size) {
        if (!running || quit) return;
        std::unique_lock<std::mutex> lock(ring_mutex);
        while (fill >= capacity && running && !quit) space_cv.wait(lock);
        if (!running || quit) return;
        const uint64_t n = std::min<uint64_t>(size - written, capacity - fill);
        // The copy is split at the ring's end: with capacity 100, write_pos 90 and n 30, 10 bytes
        // go to the end, 20 to the start, and write_pos becomes 20.
        const uint64_t first = std::min<uint64_t>(n, capacity - write_pos);
        std::memcpy(ring.data() + write_pos, data + written, first);
        if (n > first) std::memcpy(ring.data(), data + written + first, n - first);
        write_pos = (write_pos + n) % capacity;
        fill += n;
        written += n;
    }
}

// Wakes the render thread through its event and writers through the condition variable. It can be
// repeated, but must not run on the render thread, which cannot join itself.
void WasapiRenderer::stop() {
    quit = true;
    running = false;
    {
        // Taken so that a writer between its test of the flags and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(ring_mutex);
        if (event) SetEvent(event);
    }
    space_cv.notify_all();
    if (thread.joinable()) thread.join();
    if (device) {
        ComInitGuard com;
        device->Release();
        device = nullptr;
    }
    std::lock_guard<std::mutex> lock(ring_mutex);
    ring.clear();
    capacity = 0;
    fill = 0;
    write_pos = 0;
    read_pos = 0;
    padding_frames = 0;
}

// The handle is taken out under the mutex that stop() holds while signalling, so stop() finds
// either an open handle or null.
void WasapiRenderer::close_event() {
    HANDLE closing = nullptr;
    {
        std::lock_guard<std::mutex> lock(ring_mutex);
        closing = event;
        event = nullptr;
    }
    if (closing) CloseHandle(closing);
}

void WasapiRenderer::end_thread() {
    // Back to zero so that the next open() waits for its own thread instead of accepting this
    // one's count.
    buffer_frames.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(ring_mutex);
        running = false;
    }
    space_cv.notify_all();
}

// Undoes a set-up from whichever step it reached, skipping null pointers. end_thread() comes last,
// because clearing running lets wait_ready() return in open().
void WasapiRenderer::release_on_failure() {
    if (render_client) {
        render_client->Release();
        render_client = nullptr;
    }
    if (audio_client) {
        audio_client->Stop();
        audio_client->Release();
        audio_client = nullptr;
    }
    if (device) {
        device->Release();
        device = nullptr;
    }
    close_event();
    end_thread();
}

// Calls on the audio client are made on this thread, from activation to release. Each way out
// releases the device, closes the event and clears running, so neither open() nor a writer is left
// waiting.
void WasapiRenderer::render_loop() {
    ComInitGuard com;

    HRESULT hr = device->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&audio_client));
    if (FAILED(hr) || !audio_client) {
        std::fprintf(stderr, "[wasapi] Activate(IAudioClient) failed: 0x%08lX\n", hex(hr));
        release_on_failure();
        return;
    }

    WAVEFORMATEX* mix = nullptr;
    hr = audio_client->GetMixFormat(&mix);
    if (FAILED(hr) || !mix) {
        std::fprintf(stderr, "[wasapi] GetMixFormat failed: 0x%08lX\n", hex(hr));
        release_on_failure();
        return;
    }
    mix_rate = (int32_t)mix->nSamplesPerSec;
    channels = (int32_t)mix->nChannels;
    block_align = (int32_t)mix->nBlockAlign;

    // An auto-reset event: each signal lets one wait through and needs no reset in the loop.
    HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!created) {
        CoTaskMemFree(mix);
        release_on_failure();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(ring_mutex);
        event = created;
    }

    // Shared mode takes the engine's own mix format and, when driven by events, a period of 0. The
    // format block is freed afterwards, as its needed values were kept above.
    hr = audio_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, kBufferDuration, 0, mix,
                                  nullptr);
    CoTaskMemFree(mix);
    if (FAILED(hr)) {
        std::fprintf(stderr, "[wasapi] IAudioClient::Initialize failed: 0x%08lX\n", hex(hr));
        release_on_failure();
        return;
    }

    UINT32 frames = 0;
    hr = audio_client->GetBufferSize(&frames);
    if (FAILED(hr) || frames == 0) {
        std::fprintf(stderr, "[wasapi] GetBufferSize failed: 0x%08lX\n", hex(FAILED(hr) ? hr : S_OK));
        release_on_failure();
        return;
    }

    hr = audio_client->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render_client));
    if (FAILED(hr) || !render_client) {
        std::fprintf(stderr, "[wasapi] GetService(IAudioRenderClient) failed: 0x%08lX\n", hex(hr));
        release_on_failure();
        return;
    }

    // Without events the period wait's time-out still paces the loop.
    audio_client->SetEventHandle(event);

    const uint64_t align = (uint64_t)std::max<int32_t>(block_align, 1);
    {
        std::lock_guard<std::mutex> lock(ring_mutex);
        // A fifth of a second of sound: 8 bytes a frame at 48000 Hz gives 76800 bytes. The
        // remainder is cut off so that the ring holds whole frames.
        capacity = (uint64_t)block_align * (uint64_t)mix_rate / 5;
        capacity -= capacity % align;
        ring.assign(capacity, 0);
        fill = 0;
        write_pos = 0;
        read_pos = 0;
        padding_frames = 0;
    }
    // Ready only now: a writer that comes at once must find the ring sized, since nothing else
    // wakes it before a period drains.
    buffer_frames.store(frames, std::memory_order_release);

    DWORD task_index = 0;
    // A null result is tolerated: the thread then plays at its normal priority and has nothing to
    // revert.
    HANDLE mmcss = AvSetMmThreadCharacteristicsW(WTEXT("Pro Audio"), &task_index);

    hr = audio_client->Start();
    if (FAILED(hr)) {
        std::fprintf(stderr, "[wasapi] IAudioClient::Start failed: 0x%08lX\n", hex(hr));
        if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
        release_on_failure();
        return;
    }

    // Tells the silence before the first data from a gap in the middle of playback.
    bool played = false;
    while (!quit) {
        if (!running) break;
        WaitForSingleObject(event, kPeriodWaitMs);
        // The wait also ends on stop()'s signal, so the flags are tested before the device is
        // touched.
        if (quit || !running) break;
        UINT32 padding = 0;
        // A lost device ends the loop here; the clean-up below then clears running, which releases
        // blocked writers.
        if (FAILED(audio_client->GetCurrentPadding(&padding))) break;
        padding_frames = padding;
        const UINT32 free_frames = frames > padding ? frames - padding : 0;
        BYTE* data = nullptr;
        if (free_frames > 0 && SUCCEEDED(render_client->GetBuffer(free_frames, &data)) && data) {
            const uint64_t wanted = (uint64_t)free_frames * align;
            uint64_t n = 0;
            {
                std::lock_guard<std::mutex> lock(ring_mutex);
                n = std::min(fill, wanted);
                const uint64_t first = std::min(n, capacity - read_pos);
                std::memcpy(data, ring.data() + read_pos, first);
                if (n > first) std::memcpy(data + first, ring.data(), n - first);
                // A ring of capacity 0 would otherwise divide by zero.
                if (capacity) read_pos = (read_pos + n) % capacity;
                fill -= n;
            }
            space_cv.notify_all();
            if (n > 0) {
                played = true;
                // All the free frames are handed over, so a shortfall is filled with zeros: with
                // 3840 bytes wanted and 3000 in the ring, the last 840 are cleared.
                if (n < wanted) std::memset(data + n, 0, wanted - n);
                render_client->ReleaseBuffer(free_frames, 0);
            } else if (played) {
                std::memset(data, 0, wanted);
                render_client->ReleaseBuffer(free_frames, AUDCLNT_BUFFERFLAGS_SILENT);
            } else {
                // Nothing is queued before the first data arrives.
                render_client->ReleaseBuffer(0, 0);
            }
        }
    }

    // Reached after stop() and after a device failure alike. The render client goes before its
    // audio client, and the COM guard leaves last, at the end of the scope.
    if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
    audio_client->Stop();
    render_client->Release();
    render_client = nullptr;
    audio_client->Release();
    audio_client = nullptr;
    device->Release();
    device = nullptr;
    close_event();
    end_thread();
}
