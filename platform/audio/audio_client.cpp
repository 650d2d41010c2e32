// IAudioClient and IAudioRenderClient on a PulseAudio playback stream.
//
// The endpoint buffer is the stream's server-side buffer: its target length is the buffer size,
// frames written and not yet taken by the server are the padding (the stream's write index less
// the read index that the server reports through its data requests), and each request of the
// server signals the client's event. Buffers handed out by GetBuffer are a local staging area
// that ReleaseBuffer writes to the stream.
//
// As the shared-mode engine does, a started client is served from Start on, whatever the sink was
// doing: its event is also signalled once per period by a timer of its own while the buffer has
// room, since the server sends no request while the stream holds nothing, and a renderer that
// waits for one before it writes would never start. A full buffer that the server does not drain
// (a suspended sink, a server that hangs) keeps its padding and its event stays quiet, so the
// renderer sees that nothing plays. A lost device (the sink unloaded, the server gone) fails every
// call with AUDCLNT_E_DEVICE_INVALIDATED and signals the event once, so that a waiting renderer
// finds out. No call waits for the server longer than a bound.
#include "platform/audio/audio_client.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/audio/audioclient.h"
#include "platform/audio/mmdeviceapi.h"
#include "platform/com/com_object.h"

namespace platform::audio {
namespace {

using platform::com::ComObject;
using platform::com::Iface;

constexpr REFERENCE_TIME kPeriod = 100000;  // 10 ms
constexpr REFERENCE_TIME kUnitsPerSecond = 10000000;
constexpr pa_usec_t kPeriodUsec = (pa_usec_t)(kPeriod / 10);
// Start brings a sink that rendered far ahead back to the present within this time and at most
// this many rewind requests per round.
constexpr pa_usec_t kCatchUpUsec = 300 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxRewindRequests = 256;


// Builds the dwChannelMask for a PulseAudio channel map by collecting one speaker bit per channel.
// Front left plus front right gives 0x1 | 0x2 = 0x3. An auxiliary channel has no bit here, so a
// map that contains one yields 0 as a whole, not a partial mask.
DWORD channelMask(const pa_channel_map& map) {
    DWORD mask = 0;
    for (unsigned i = 0; i < map.channels; ++i) {
        DWORD bit = 0;
        switch (map.map[i]) {
            case PA_CHANNEL_POSITION_MONO:
            case PA_CHANNEL_POSITION_FRONT_CENTER: bit = SPEAKER_FRONT_CENTER; break;
            case PA_CHANNEL_POSITION_FRONT_LEFT: bit = SPEAKER_FRONT_LEFT; break;
            case PA_CHANNEL_POSITION_FRONT_RIGHT: bit = SPEAKER_FRONT_RIGHT; break;
            case PA_CHANNEL_POSITION_LFE: bit = SPEAKER_LOW_FREQUENCY; break;
            case PA_CHANNEL_POSITION_REAR_LEFT: bit = SPEAKER_BACK_LEFT; break;
            case PA_CHANNEL_POSITION_REAR_RIGHT: bit = SPEAKER_BACK_RIGHT; break;
            case PA_CHANNEL_POSITION_FRONT_LEFT_OF_CENTER: bit = SPEAKER_FRONT_LEFT_OF_CENTER; break;
            case PA_CHANNEL_POSITION_FRONT_RIGHT_OF_CENTER: bit = SPEAKER_FRONT_RIGHT_OF_CENTER; break;
            case PA_CHANNEL_POSITION_REAR_CENTER: bit = SPEAKER_BACK_CENTER; break;
            case PA_CHANNEL_POSITION_SIDE_LEFT: bit = SPEAKER_SIDE_LEFT; break;
            case PA_CHANNEL_POSITION_SIDE_RIGHT: bit = SPEAKER_SIDE_RIGHT; break;
            case PA_CHANNEL_POSITION_TOP_CENTER: bit = SPEAKER_TOP_CENTER; break;
            case PA_CHANNEL_POSITION_TOP_FRONT_LEFT: bit = SPEAKER_TOP_FRONT_LEFT; break;
            case PA_CHANNEL_POSITION_TOP_FRONT_CENTER: bit = SPEAKER_TOP_FRONT_CENTER; break;
            case PA_CHANNEL_POSITION_TOP_FRONT_RIGHT: bit = SPEAKER_TOP_FRONT_RIGHT; break;
            case PA_CHANNEL_POSITION_TOP_REAR_LEFT: bit = SPEAKER_TOP_BACK_LEFT; break;
            case PA_CHANNEL_POSITION_TOP_REAR_CENTER: bit = SPEAKER_TOP_BACK_CENTER; break;
            case PA_CHANNEL_POSITION_TOP_REAR_RIGHT: bit = SPEAKER_TOP_BACK_RIGHT; break;
            default: break;
        }
        // Positions without a speaker bit, or repeated ones, leave the layout unspecified.
        if (!bit || (mask & bit)) return 0;
        mask |= bit;
    }
    return mask;
}

// Interleaved 32-bit float with the given rate and channel count, in either spelling.
bool isFloatFormat(const WAVEFORMATEX* format, DWORD rate, WORD channels) {
    // The block alignment must agree with the channel count, because the stream is later written
    // in frames of channels * 4 bytes; for stereo that is 8.
    if (format->nSamplesPerSec != rate || format->nChannels != channels || format->wBitsPerSample != 32 ||
        format->nBlockAlign != channels * 4)
        return false;
    if (format->wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
    // cbSize counts the bytes after the 18-byte WAVEFORMATEX. The extensible form needs 22 of them
    // (40 - 18), and this check must come before the memcpy, which reads all 40.
    if (format->wFormatTag != WAVE_FORMAT_EXTENSIBLE || format->cbSize < 22) return false;
    WAVEFORMATEXTENSIBLE ext;
    std::memcpy(&ext, format, sizeof ext);
    return ext.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT && ext.Samples.wValidBitsPerSample == 32;
}

// Declared early because RenderClient stores a pointer to it; the RenderClient bodies follow the
// full class, where its methods can be called.
class AudioClient;

// A thin front for AudioClient's getBuffer and releaseBuffer. It has no buffer state of its own,
// so several render clients of one audio client share the single outstanding buffer.
class RenderClient final : public ComObject<RenderClient, Iface<IAudioRenderClient, IID_IAudioRenderClient>> {
public:
    explicit RenderClient(AudioClient* client);
    ~RenderClient();
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 framesRequested, BYTE** data) override;
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 framesWritten, DWORD flags) override;

private:
    // Counted reference, taken in the constructor and dropped in the destructor, so the stream and
    // staging buffer outlive the caller's own release of the audio client.
    AudioClient* client_;
};

class AudioClient final : public ComObject<AudioClient, Iface<IAudioClient, IID_IAudioClient>> {
public:
    AudioClient(std::shared_ptr<PulseConnection> connection, std::string sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    // The lock is released at the end of this body, before the members are destroyed, so
    // connection_ still keeps the main loop alive when it is unlocked.
    ~AudioClient() {
        MainloopLock lock(connection_->mainloop());
        detach();
    }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE shareMode, DWORD streamFlags, REFERENCE_TIME bufferDuration,
                                         REFERENCE_TIME, const WAVEFORMATEX* format, const GUID*) override {
        HRESULT hr = checkShareMode(shareMode, bufferDuration, format);
        if (FAILED(hr)) return hr;
        {
            MainloopLock lock(connection_->mainloop());
            if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
        }
        SinkInfo sink;
        if (FAILED(hr = activeSink(sink))) return hr;
        if (!isFloatFormat(format, sink.spec.rate, sink.spec.channels)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const StreamLayout layout = layoutFor(sink, bufferDuration);

        MainloopLock lock(connection_->mainloop());
        if (stream_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (FAILED(hr = connectStream(sink, layout))) return hr;
        adoptBuffer(layout, streamFlags);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* bufferFrames) override {
        if (!bufferFrames) return E_POINTER;
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        *bufferFrames = bufferFrames_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* latency) override {
        if (!latency) return E_POINTER;
        return E_NOTIMPL;
    }

    // Frames queued but not yet taken by the server. A client subtracts this from GetBufferSize to
    // learn how many it may request from GetBuffer.
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* paddingFrames) override {
        if (!paddingFrames) return E_POINTER;
        MainloopLock lock(connection_->mainloop());
        return paddingLocked(*paddingFrames);
    }

    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE shareMode, const WAVEFORMATEX* format,
                                                WAVEFORMATEX** closestMatch) override {
        if (!format) return E_POINTER;
        if (closestMatch) *closestMatch = nullptr;
        if (shareMode != AUDCLNT_SHAREMODE_SHARED) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        SinkInfo sink;
        bool found = false;
        if (!connection_->sink(sink_, sink, found)) return unansweredQuery(*connection_);
        if (!found) return AUDCLNT_E_DEVICE_INVALIDATED;
        return isFloatFormat(format, sink.spec.rate, sink.spec.channels) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** deviceFormat) override {
        if (!deviceFormat) return E_POINTER;
        *deviceFormat = nullptr;
        SinkInfo sink;
        HRESULT hr = activeSink(sink);
        if (FAILED(hr)) return hr;
        auto* f = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (!f) return E_OUTOFMEMORY;
        std::memset(f, 0, sizeof *f);
        f->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        f->Format.nChannels = sink.spec.channels;
        f->Format.nSamplesPerSec = sink.spec.rate;
        f->Format.wBitsPerSample = 32;
        f->Format.nBlockAlign = (WORD)(sink.spec.channels * 4);
        f->Format.nAvgBytesPerSec = sink.spec.rate * f->Format.nBlockAlign;
        f->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        f->Samples.wValidBitsPerSample = 32;
        f->dwChannelMask = channelMask(sink.map);
        f->SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        *deviceFormat = &f->Format;
        return S_OK;
    }

    // Both periods are the same fixed value that Initialize uses for minreq. Either pointer may be
    // null, but not both.
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        if (!defaultPeriod && !minimumPeriod) return E_POINTER;
        if (defaultPeriod) *defaultPeriod = kPeriod;
        if (minimumPeriod) *minimumPeriod = kPeriod;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Start() override {
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (started_) return AUDCLNT_E_NOT_STOPPED;
        if (eventMode_ && !event_) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (!cork(false)) return AUDCLNT_E_DEVICE_INVALIDATED;
        catchUpWithSink();
        started_ = true;
        if (eventMode_) startPeriods();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Stop() override {
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!started_) return S_FALSE;
        stopPeriods();
        if (!cork(true)) return AUDCLNT_E_DEVICE_INVALIDATED;
        started_ = false;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (started_) return AUDCLNT_E_NOT_STOPPED;
        // Drops what is queued in the stream. The operation is not waited for; its handle is
        // released at once while the request proceeds.
        pa_operation* op = pa_stream_flush(stream_, nullptr, nullptr);
        if (!op) return AUDCLNT_E_DEVICE_INVALIDATED;
        pa_operation_unref(op);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE eventHandle) override {
        if (!eventHandle || eventHandle == INVALID_HANDLE_VALUE) return E_INVALIDARG;
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!eventMode_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        event_ = eventHandle;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override {
        if (!service) return E_POINTER;
        *service = nullptr;
        {
            MainloopLock lock(connection_->mainloop());
            if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
            if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        if (riid != IID_IAudioRenderClient) return E_NOINTERFACE;
        *service = static_cast<IAudioRenderClient*>(new RenderClient(this));
        return S_OK;
    }

    // Opens a write of up to framesRequested frames and hands out the start of the staging area.
    // Only one may be open at a time; a second call before releaseBuffer gives
    // AUDCLNT_E_OUT_OF_ORDER. A request for zero frames succeeds with a null pointer, and it too
    // has to be closed by releaseBuffer.
    HRESULT getBuffer(UINT32 framesRequested, BYTE** data) {
        if (!data) return E_POINTER;
        *data = nullptr;
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (bufferOut_) return AUDCLNT_E_OUT_OF_ORDER;
        UINT32 padding = 0;
        HRESULT hr = paddingLocked(padding);
        if (FAILED(hr)) return hr;
        // Cannot wrap, because paddingLocked never reports more than bufferFrames_. With 960
        // frames and a padding of 480, a request for 481 is refused.
        if (framesRequested > bufferFrames_ - padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
        pendingFrames_ = framesRequested;
        bufferOut_ = true;
        if (framesRequested) *data = staging_.data();
        return S_OK;
    }

    // Closes the write opened by getBuffer and sends the frames to the stream. Fewer frames than
    // requested may be written, and zero abandons the buffer.
    HRESULT releaseBuffer(UINT32 framesWritten, DWORD flags) {
        MainloopLock lock(connection_->mainloop());
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!bufferOut_) return AUDCLNT_E_OUT_OF_ORDER;
        if (framesWritten > pendingFrames_) return AUDCLNT_E_INVALID_SIZE;
        if (flags & ~(DWORD)(AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY | AUDCLNT_BUFFERFLAGS_SILENT |
                             AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR))
            return E_INVALIDARG;
        // Placed after the argument checks: a call refused for its size or flags leaves the buffer
        // open, so the caller can release it again with valid values. From here on it counts as
        // returned, even if the device is gone.
        bufferOut_ = false;
        if (invalidated_) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (framesWritten == 0) return S_OK;
        const size_t bytes = (size_t)framesWritten * blockAlign_;
        // The silent flag overrides whatever the client left in the staging area. The other two
        // accepted flags have no effect.
        if (flags & AUDCLNT_BUFFERFLAGS_SILENT) std::memset(staging_.data(), 0, bytes);
        // With a null free callback PulseAudio copies the data, so the staging area can be reused
        // as soon as this returns.
        if (pa_stream_write(stream_, staging_.data(), bytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
            invalidated_ = true;
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        return S_OK;
    }

private:
    struct StreamLayout {
        pa_sample_spec spec;
        pa_channel_map map;
        uint32_t block;
        uint64_t frames;  // buffer size asked for
        pa_buffer_attr attr;
    };

    static HRESULT checkShareMode(AUDCLNT_SHAREMODE shareMode, REFERENCE_TIME bufferDuration,
                                  const WAVEFORMATEX* format) {
        if (!format) return E_POINTER;
        if (shareMode == AUDCLNT_SHAREMODE_EXCLUSIVE) return AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED;
        if (shareMode != AUDCLNT_SHAREMODE_SHARED || bufferDuration < 0) return E_INVALIDARG;
        return S_OK;
    }

    HRESULT activeSink(SinkInfo& sink) { return queryActiveSink(*connection_, sink_, sink); }

    // The buffer holds the duration asked for, at least two periods; the server asks for data
    // every period.
    static StreamLayout layoutFor(const SinkInfo& sink, REFERENCE_TIME bufferDuration) {
        StreamLayout l;
        const uint32_t rate = sink.spec.rate;
        l.spec = pa_sample_spec{PA_SAMPLE_FLOAT32LE, rate, sink.spec.channels};
        l.map = sink.map;
        l.block = sink.spec.channels * 4u;
        uint64_t periodFrames = rate * (uint64_t)kPeriod / kUnitsPerSecond;
        if (periodFrames == 0) periodFrames = 1;
        l.frames = (rate * (uint64_t)bufferDuration + kUnitsPerSecond - 1) / kUnitsPerSecond;
        if (l.frames < 2 * periodFrames) l.frames = 2 * periodFrames;
        l.attr.maxlength = (uint32_t)-1;
        l.attr.tlength = (uint32_t)(l.frames * l.block);
        // Playing starts with the first frame after Start, and after an underrun with the first
        // frame written: a gap, never a wait for a refill, and nothing written is skipped.
        l.attr.prebuf = l.block;
        l.attr.minreq = (uint32_t)(periodFrames * l.block);
        l.attr.fragsize = (uint32_t)-1;
        return l;
    }

    // With the main-loop lock held.
    HRESULT connectStream(const SinkInfo& sink, const StreamLayout& layout) {
        pa_stream* stream = pa_stream_new(connection_->context(), "Playback", &layout.spec, &layout.map);
        if (!stream) return E_OUTOFMEMORY;
        stream_ = stream;
        pa_stream_set_state_callback(stream, onState, this);
        pa_stream_set_write_callback(stream, onWrite, this);
        // Early requests: one data request per period, and the sink's own latency kept to a
        // period, as a shared-mode engine works. The stream stays on its sink: when the sink
        // goes, the stream fails instead of moving elsewhere.
        const auto flags =
            (pa_stream_flags_t)(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE | PA_STREAM_EARLY_REQUESTS);
        if (pa_stream_connect_playback(stream, sink.name.c_str(), &layout.attr, flags, nullptr, nullptr) < 0) {
            detach();
            return AUDCLNT_E_DEVICE_INVALIDATED;
        }
        connection_->waitLocked(
            [stream] {
                pa_stream_state_t s = pa_stream_get_state(stream);
                return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
            },
            PulseConnection::kTimeoutMs);
        const pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_READY) return S_OK;
        detach();
        return unreadyStream(state);
    }

    void adoptBuffer(const StreamLayout& layout, DWORD streamFlags) {
        invalidated_ = false;
        const pa_buffer_attr* actual = pa_stream_get_buffer_attr(stream_);
        blockAlign_ = layout.block;
        rate_ = layout.spec.rate;
        bufferFrames_ = actual && actual->tlength >= layout.block ? actual->tlength / layout.block : (uint32_t)layout.frames;
        staging_.assign((size_t)bufferFrames_ * layout.block, 0);
        eventMode_ = (streamFlags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
    }

    // The sink's own latency now, from a timing update that answers before `deadline`. With the
    // main-loop lock held.
    bool sinkLatency(pa_usec_t deadline, pa_usec_t& latency) {
        struct Update {
            pa_threaded_mainloop* loop;
            bool done = false;
            bool ok = false;
        } update{connection_->mainloop()};
        pa_operation* op = pa_stream_update_timing_info(
            stream_,
            [](pa_stream*, int success, void* userdata) {
                auto* u = static_cast<Update*>(userdata);
                u->done = true;
                u->ok = success != 0;
                pa_threaded_mainloop_signal(u->loop, 0);
            },
            &update);
        if (!op) return false;
        const pa_usec_t now = pa_rtclock_now();
        connection_->waitLocked([&] { return update.done; }, deadline > now ? (int)((deadline - now) / 1000) : 0);
        // Not answered in time: cancelled, so that its callback never comes.
        if (!update.done) pa_operation_cancel(op);
        pa_operation_unref(op);
        const pa_timing_info* timing = update.ok ? pa_stream_get_timing_info(stream_) : nullptr;
        if (!timing) return false;
        latency = timing->sink_usec;
        return true;
    }

    // A sink that rendered ahead for a larger latency than ours (an idle null sink renders two
    // seconds at a time) would play what we write only after that, and it rewinds at most its new
    // latency per request. Each cork change asks for a rewind: when the sink is further ahead
    // than our whole buffer, ask as often as the excess needs, within a bound, so that what is
    // written plays at once. A sink's ordinary latency is left alone. With the main-loop lock held.
    void catchUpWithSink() {
        const pa_usec_t deadline = pa_rtclock_now() + kCatchUpUsec;
        pa_usec_t ahead = 0;
        if (!sinkLatency(deadline, ahead)) return;
        if (ahead <= (pa_usec_t)bufferFrames_ * PA_USEC_PER_SEC / rate_) return;
        pa_usec_t step = kPeriodUsec;  // what one rewind takes back: the latency we asked for
        while (ahead > 2 * kPeriodUsec) {
            const int requests = (int)std::min<pa_usec_t>((ahead - kPeriodUsec) / step + 1, kMaxRewindRequests);
            for (int i = 0; i < requests; ++i) {
                if (!cork(true) || !cork(false)) return;
            }
            pa_usec_t now = 0;
            if (!sinkLatency(deadline, now)) return;
            // A sink without rewinds, or one that takes less back than asked, is left as it is.
            if (now + step / 2 >= ahead) return;
            step = std::max<pa_usec_t>((ahead - now) / (pa_usec_t)requests, 1000);
            ahead = now;
        }
    }

    static void onState(pa_stream* stream, void* userdata) {
        auto* self = static_cast<AudioClient*>(userdata);
        pa_stream_state_t state = pa_stream_get_state(stream);
        if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
            self->invalidated_ = true;
            self->stopPeriods();
            // Wakes an event-driven renderer so that it finds the device gone.
            if (self->event_) SetEvent(self->event_);
        }
        pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
    }

    // The requested byte count is ignored because the client works out the room from
    // GetCurrentPadding. event_ is null for a client that polls.
    static void onWrite(pa_stream*, size_t, void* userdata) {
        auto* self = static_cast<AudioClient*>(userdata);
        if (self->event_) SetEvent(self->event_);
    }

    static void onPeriod(pa_mainloop_api*, pa_time_event* timer, const struct timeval*, void* userdata) {
        auto* self = static_cast<AudioClient*>(userdata);
        // Only while there is room: a full buffer that nothing drains is no period.
        UINT32 padding = 0;
        if (self->event_ && SUCCEEDED(self->paddingLocked(padding)) && padding < self->bufferFrames_)
            SetEvent(self->event_);
        // From the previous due time, so the periods do not drift; after a stall, from now.
        self->nextPeriod_ += kPeriodUsec;
        const pa_usec_t now = pa_rtclock_now();
        if (self->nextPeriod_ <= now) self->nextPeriod_ = now + kPeriodUsec;
        pa_context_rttime_restart(self->connection_->context(), timer, self->nextPeriod_);
    }

    void startPeriods() {
        if (periodTimer_) return;
        nextPeriod_ = pa_rtclock_now() + kPeriodUsec;
        periodTimer_ = pa_context_rttime_new(connection_->context(), nextPeriod_, onPeriod, this);
    }

    void stopPeriods() {
        if (!periodTimer_) return;
        pa_threaded_mainloop_get_api(connection_->mainloop())->time_free(periodTimer_);
        periodTimer_ = nullptr;
    }

    // The caller must hold the main-loop lock. Padding is the buffer size less the writable space:
    // with 960 frames of 8 bytes and 3840 bytes writable, 480 are free and 480 are padding.
    HRESULT paddingLocked(UINT32& padding) {
        padding = 0;
        if (!stream_) return AUDCLNT_E_NOT_INITIALIZED;
        if (invalidated_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return AUDCLNT_E_DEVICE_INVALIDATED;
        size_t writable = pa_stream_writable_size(stream_);
        if (writable == (size_t)-1) return AUDCLNT_E_DEVICE_INVALIDATED;
        uint64_t freeFrames = writable / blockAlign_;
        // More than the target length can be writable, for instance after an underrun; the cap
        // keeps the subtraction from wrapping.
        if (freeFrames > bufferFrames_) freeFrames = bufferFrames_;
        padding = bufferFrames_ - (UINT32)freeFrames;
        return S_OK;
    }

    // Returns whether the request could be issued, not whether the server has carried it out. The
    // caller must hold the lock.
    bool cork(bool pause) {
        pa_operation* op = pa_stream_cork(stream_, pause ? 1 : 0, nullptr, nullptr);
        if (!op) return false;
        pa_operation_unref(op);
        return true;
    }

    void detach() {
        stopPeriods();
        if (!stream_) return;
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }

    std::shared_ptr<PulseConnection> connection_;
    std::string sink_;
    // Guarded by the connection's main-loop lock.
    pa_stream* stream_ = nullptr;
    bool eventMode_ = false;
    bool started_ = false;
    bool invalidated_ = false;
    bool bufferOut_ = false;
    HANDLE event_ = nullptr;
    pa_time_event* periodTimer_ = nullptr;  // while started in event mode
    pa_usec_t nextPeriod_ = 0;
    UINT32 bufferFrames_ = 0;
    UINT32 blockAlign_ = 0;
    UINT32 rate_ = 0;
    // Upper limit for the next releaseBuffer; meaningful only while bufferOut_ is true.
    UINT32 pendingFrames_ = 0;
    std::vector<BYTE> staging_;
};

RenderClient::RenderClient(AudioClient* client) : client_(client) { client_->AddRef(); }
RenderClient::~RenderClient() { client_->Release(); }
HRESULT STDMETHODCALLTYPE RenderClient::GetBuffer(UINT32 framesRequested, BYTE** data) {
    return client_->getBuffer(framesRequested, data);
}
HRESULT STDMETHODCALLTYPE RenderClient::ReleaseBuffer(UINT32 framesWritten, DWORD flags) {
    return client_->releaseBuffer(framesWritten, flags);
}

}  // namespace

HRESULT unansweredQuery(PulseConnection& connection) {
    return connection.alive() ? AUDCLNT_E_SERVICE_NOT_RUNNING : AUDCLNT_E_DEVICE_INVALIDATED;
}

HRESULT queryActiveSink(PulseConnection& connection, const std::string& name, SinkInfo& sink) {
    bool found = false;
    if (!connection.sink(name, sink, found)) return unansweredQuery(connection);
    if (!found || sink.state != DEVICE_STATE_ACTIVE) return AUDCLNT_E_DEVICE_INVALIDATED;
    return S_OK;
}

HRESULT unreadyStream(pa_stream_state_t state) {
    // Still being created: the server did not answer in time.
    return state == PA_STREAM_CREATING ? AUDCLNT_E_SERVICE_NOT_RUNNING : AUDCLNT_E_DEVICE_INVALIDATED;
}

// Does not contact the server. A missing sink shows up only later, as AUDCLNT_E_DEVICE_INVALIDATED
// from Initialize or the format queries.
HRESULT createAudioClient(const std::shared_ptr<PulseConnection>& connection, const std::string& sink,
                          void** object) {
    *object = static_cast<IAudioClient*>(new AudioClient(connection, sink));
    return S_OK;
}

}  // namespace platform::audio
