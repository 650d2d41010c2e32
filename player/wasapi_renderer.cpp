#include "player/wasapi_renderer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "player/com_init_guard.h"

namespace {

// The HRESULT's bits as printf's %08lX takes them.
unsigned long hr_bits(HRESULT hr) { return (unsigned long)(uint32_t)hr; }

constexpr REFERENCE_TIME kBufferDuration = 1000000;  // 100 ms
constexpr DWORD kPeriodWaitMs = 200;
// The ring holds a fifth of a second of audio.
constexpr uint64_t kRingPerSecond = 5;

// A failure of the buffer that only a lost device or audio service gives; any other skips the
// period.
bool device_gone(HRESULT hr) { return hr == AUDCLNT_E_DEVICE_INVALIDATED || hr == AUDCLNT_E_SERVICE_NOT_RUNNING; }

int64_t steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr int64_t kNsPerMs = 1000000;
// A writer's wait is sliced so that it sees a speaker that stopped taking sound.
constexpr auto kWriteSlice = std::chrono::milliseconds(10);

}  // namespace

WasapiRenderer::~WasapiRenderer() { stop(); }

bool WasapiRenderer::open(const WString& speaker_id) {
    // A render thread that ended by itself is still to be joined, as is a running one.
    if (running_ || thread_.joinable()) stop();

    ComInitGuard com;
    IMMDeviceEnumerator* enumerator = nullptr;
    HRESULT hr = CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_ALL, IID_IMMDeviceEnumerator,
                                  reinterpret_cast<void**>(&enumerator));
    if (FAILED(hr) || !enumerator) {
        std::fprintf(stderr, "[wasapi] CoCreateInstance failed: 0x%08lX\n", hr_bits(hr));
        return false;
    }

    IMMDevice* chosen = nullptr;
    bool have_device = false;
    if (!speaker_id.empty()) {
        hr = enumerator->GetDevice(speaker_id.c_str(), &chosen);
        if (FAILED(hr) || !chosen) {
            std::fprintf(stderr, "[wasapi] device not found, fallback to default: 0x%08lX\n", hr_bits(hr));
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
        std::fprintf(stderr, "[wasapi] no render device available: 0x%08lX\n", hr_bits(hr));
        return false;
    }
    if (!launch(chosen)) return false;
    std::printf("[wasapi] opened: mix=%dHz/%dch buffer=%u frames\n", (int)mix_rate_, (int)channels_,
                (unsigned)buffer_frames());
    std::fflush(stdout);
    return true;
}

bool WasapiRenderer::launch(IMMDevice* chosen) {
    device_ = chosen;
    quit_ = false;
    interrupted_ = false;
    lost_hr_ = S_OK;
    running_ = true;
    try {
        thread_ = std::thread(&WasapiRenderer::render_loop, this);
    } catch (const std::system_error& e) {
        // No thread: nothing else holds the device, and the caller gets false, not the error.
        running_ = false;
        device_->Release();
        device_ = nullptr;
        const bool no_resources = e.code() == std::errc::resource_unavailable_try_again ||
                                  e.code() == std::errc::not_enough_memory;
        std::fprintf(stderr, "[wasapi] render thread creation failed: 0x%08lX\n",
                     hr_bits(no_resources ? E_OUTOFMEMORY : E_FAIL));
        return false;
    }
    if (wait_ready()) return true;
    if (interrupted_) {
        // Left to stop to join: the thread ends after its set-up step.
        quit_ = true;
        return false;
    }
    thread_.join();
    return false;
}

// Every set-up step of the render thread ends in bounded time (the audio server's requests time
// out), so the wait goes on until the thread is ready or has failed: giving up earlier would still
// have to join the thread, and going on with a format not yet known would fill the ring in the
// wrong one.
bool WasapiRenderer::wait_ready() {
    while (running_ && !interrupted_ && buffer_frames() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return running_ && !interrupted_;
}

void WasapiRenderer::interrupt() {
    {
        // Under the lock so that a writer between its test of the flag and its wait cannot miss it.
        std::lock_guard<std::mutex> lock(ring_mutex_);
        interrupted_ = true;
    }
    space_cv_.notify_all();
}

void WasapiRenderer::discard() {
    std::lock_guard<std::mutex> lock(ring_mutex_);
    fill_ = 0;
    read_pos_ = write_pos_;
}

bool WasapiRenderer::stalled() const {
    return running_ && buffer_frames() != 0 && steady_ns() - last_taken_ns_ > kStallMs * kNsPerMs;
}

uint64_t WasapiRenderer::queued_frames() {
    const int32_t align = block_align_;
    if (!running_ || align < 1) return 0;
    std::lock_guard<std::mutex> lock(ring_mutex_);
    return fill_ / static_cast<uint64_t>(align) + padding_frames_;
}

size_t WasapiRenderer::write(const uint8_t* data, size_t size) {
    if (!data || size == 0) return 0;
    size_t written = 0;
    const auto gone = [this] { return !running_ || quit_ || interrupted_; };
    while (written < size) {
        if (gone()) return written;
        std::unique_lock<std::mutex> lock(ring_mutex_);
        while (fill_ >= capacity_ && !gone()) {
            // A speaker that takes nothing would hold the writer, and with it the picture, for as
            // long as it stalls: past a short wait the sound is dropped instead.
            if (capacity_ && steady_ns() - last_taken_ns_ > kWriteWaitMs * kNsPerMs) return written;
            space_cv_.wait_for(lock, kWriteSlice);
        }
        if (gone()) return written;
        const uint64_t n = std::min<uint64_t>(size - written, capacity_ - fill_);
        const uint64_t first = std::min<uint64_t>(n, capacity_ - write_pos_);
        std::memcpy(ring_.data() + write_pos_, data + written, first);
        if (n > first) std::memcpy(ring_.data(), data + written + first, n - first);
        write_pos_ = (write_pos_ + n) % capacity_;
        fill_ += n;
        written += n;
    }
    return written;
}

size_t WasapiRenderer::try_write(const uint8_t* data, size_t size) {
    if (!data || size == 0 || !running_ || quit_ || interrupted_) return 0;
    std::lock_guard<std::mutex> lock(ring_mutex_);
    if (capacity_ - fill_ < size) return 0;
    const uint64_t first = std::min<uint64_t>(size, capacity_ - write_pos_);
    std::memcpy(ring_.data() + write_pos_, data, first);
    if (size > first) std::memcpy(ring_.data(), data + first, size - first);
    write_pos_ = (write_pos_ + size) % capacity_;
    fill_ += size;
    return size;
}

void WasapiRenderer::stop() {
    quit_ = true;
    running_ = false;
    {
        // Taken so that a writer between its test of the flags and its wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(ring_mutex_);
        if (event_) SetEvent(event_);
    }
    space_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (device_) {
        ComInitGuard com;
        device_->Release();
        device_ = nullptr;
    }
    std::lock_guard<std::mutex> lock(ring_mutex_);
    ring_.clear();
    capacity_ = 0;
    fill_ = 0;
    write_pos_ = 0;
    read_pos_ = 0;
    padding_frames_ = 0;
}

void WasapiRenderer::close_event() {
    HANDLE closing = nullptr;
    {
        std::lock_guard<std::mutex> lock(ring_mutex_);
        closing = event_;
        event_ = nullptr;
    }
    if (closing) CloseHandle(closing);
}

// Wakes every writer: a writer waiting on a full ring returns once running_ is clear.
void WasapiRenderer::end_thread() {
    buffer_frames_.store(0, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(ring_mutex_);
        running_ = false;
    }
    space_cv_.notify_all();
}

void WasapiRenderer::release_client() {
    if (render_client_) {
        render_client_->Release();
        render_client_ = nullptr;
    }
    if (audio_client_) {
        audio_client_->Stop();
        audio_client_->Release();
        audio_client_ = nullptr;
    }
    if (device_) {
        device_->Release();
        device_ = nullptr;
    }
    close_event();
}

void WasapiRenderer::release_on_failure() {
    release_client();
    end_thread();
}

bool WasapiRenderer::set_up_client(UINT32* frames) {
    if (!activate_client()) return false;
    if (!initialize_client(frames)) return false;
    HRESULT hr = audio_client_->GetService(IID_IAudioRenderClient, reinterpret_cast<void**>(&render_client_));
    if (FAILED(hr) || !render_client_) {
        std::fprintf(stderr, "[wasapi] GetService(IAudioRenderClient) failed: 0x%08lX\n", hr_bits(hr));
        return false;
    }
    // Without events the period wait's time-out still paces the loop.
    audio_client_->SetEventHandle(event_);
    size_ring();
    // Ready only now: a writer that comes at once must find the ring sized, since nothing else
    // wakes it before a period drains.
    last_taken_ns_ = steady_ns();
    buffer_frames_.store(*frames, std::memory_order_release);
    return true;
}

// The audio client on the device, and its mix format as the renderer's.
bool WasapiRenderer::activate_client() {
    HRESULT hr =
        device_->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&audio_client_));
    if (FAILED(hr) || !audio_client_) {
        std::fprintf(stderr, "[wasapi] Activate(IAudioClient) failed: 0x%08lX\n", hr_bits(hr));
        return false;
    }
    WAVEFORMATEX* mix = nullptr;
    hr = audio_client_->GetMixFormat(&mix);
    if (FAILED(hr) || !mix) {
        std::fprintf(stderr, "[wasapi] GetMixFormat failed: 0x%08lX\n", hr_bits(hr));
        return false;
    }
    mix_rate_ = (int32_t)mix->nSamplesPerSec;
    channels_ = (int32_t)mix->nChannels;
    block_align_ = (int32_t)mix->nBlockAlign;
    mix_ = mix;
    return true;
}

// The period event and the client initialised in shared, event-driven mode on the mix format (which
// is freed here whatever happens); the endpoint buffer's size.
bool WasapiRenderer::initialize_client(UINT32* frames) {
    WAVEFORMATEX* mix = mix_;
    mix_ = nullptr;
    HANDLE created = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!created) {
        CoTaskMemFree(mix);
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(ring_mutex_);
        event_ = created;
    }
    HRESULT hr = audio_client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                           kBufferDuration, 0, mix, nullptr);
    CoTaskMemFree(mix);
    if (FAILED(hr)) {
        std::fprintf(stderr, "[wasapi] IAudioClient::Initialize failed: 0x%08lX\n", hr_bits(hr));
        return false;
    }
    hr = audio_client_->GetBufferSize(frames);
    if (FAILED(hr) || *frames == 0) {
        std::fprintf(stderr, "[wasapi] GetBufferSize failed: 0x%08lX\n", hr_bits(FAILED(hr) ? hr : S_OK));
        return false;
    }
    return true;
}

// 200 ms of the mix format, empty.
void WasapiRenderer::size_ring() {
    const uint64_t align = (uint64_t)std::max<int32_t>(block_align_, 1);
    std::lock_guard<std::mutex> lock(ring_mutex_);
    capacity_ = (uint64_t)block_align_ * (uint64_t)mix_rate_ / kRingPerSecond;
    capacity_ -= capacity_ % align;
    ring_.assign(capacity_, 0);
    fill_ = 0;
    write_pos_ = 0;
    read_pos_ = 0;
    padding_frames_ = 0;
}

bool WasapiRenderer::render_period(UINT32 frames, bool* played) {
    UINT32 padding = 0;
    HRESULT hr = audio_client_->GetCurrentPadding(&padding);
    if (FAILED(hr)) {
        lost_hr_ = hr;
        return false;
    }
    padding_frames_ = padding;
    const UINT32 free_frames = frames > padding ? frames - padding : 0;
    if (free_frames == 0) return true;
    last_taken_ns_ = steady_ns();
    BYTE* data = nullptr;
    hr = render_client_->GetBuffer(free_frames, &data);
    if (FAILED(hr) || !data) {
        if (!device_gone(hr)) return true;
        lost_hr_ = hr;
        return false;
    }
    const uint64_t wanted = (uint64_t)free_frames * (uint64_t)std::max<int32_t>(block_align_, 1);
    uint64_t n = 0;
    {
        std::lock_guard<std::mutex> lock(ring_mutex_);
        n = std::min(fill_, wanted);
        const uint64_t first = std::min(n, capacity_ - read_pos_);
        std::memcpy(data, ring_.data() + read_pos_, first);
        if (n > first) std::memcpy(data + first, ring_.data(), n - first);
        if (capacity_) read_pos_ = (read_pos_ + n) % capacity_;
        fill_ -= n;
    }
    space_cv_.notify_all();
    if (n > 0) {
        *played = true;
        if (n < wanted) std::memset(data + n, 0, wanted - n);
        render_client_->ReleaseBuffer(free_frames, 0);
    } else if (*played) {
        std::memset(data, 0, wanted);
        render_client_->ReleaseBuffer(free_frames, AUDCLNT_BUFFERFLAGS_SILENT);
    } else {
        // Nothing is queued before the first data arrives.
        render_client_->ReleaseBuffer(0, 0);
    }
    return true;
}

void WasapiRenderer::render_loop() {
    ComInitGuard com;
    UINT32 frames = 0;
    if (!set_up_client(&frames)) {
        release_on_failure();
        return;
    }

    DWORD task_index = 0;
    HANDLE mmcss = AvSetMmThreadCharacteristicsW(WTEXT("Pro Audio"), &task_index);
    const HRESULT hr = audio_client_->Start();
    if (FAILED(hr)) {
        std::fprintf(stderr, "[wasapi] IAudioClient::Start failed: 0x%08lX\n", hr_bits(hr));
        lost_hr_ = hr;  // the renderer may have been reported ready already
        if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
        release_on_failure();
        return;
    }

    bool played = false;
    while (!quit_ && running_) {
        WaitForSingleObject(event_, kPeriodWaitMs);
        if (quit_ || !running_) break;
        if (!render_period(frames, &played)) break;
    }

    if (mmcss) AvRevertMmThreadCharacteristics(mmcss);
    release_client();
    end_thread();
}
