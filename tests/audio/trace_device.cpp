#include "tests/audio/trace_device.h"

#include <thread>

namespace audiotest {
namespace {

// Supplies the COM reference count for the wrappers. The count starts at one for the creator, and
// the object deletes itself when it reaches zero, at which point the derived destructor gives up
// the real object.
template <class I>
class Forwarder : public I {
public:
    // Refuses each interface, IUnknown included, and clears the result, so a caller cannot reach
    // the real object past the wrapper this way.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        if (object) *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        // The count is kept in a local because refs_ no longer exists once the object has deleted
        // itself.
        ULONG left = --refs_;
        if (!left) delete this;
        return left;
    }
    virtual ~Forwarder() = default;

private:
    std::atomic<ULONG> refs_{1};
};

class TraceRender final : public Forwarder<IAudioRenderClient> {
public:
    TraceRender(IAudioRenderClient* real, Trace* trace) : real_(real), trace_(trace) {}
    ~TraceRender() override { real_->Release(); }
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        if (trace_->failing("GetBuffer")) return trace_->fail_hr;
        HRESULT hr = real_->GetBuffer(frames, data);
        if (SUCCEEDED(hr)) requested_ = frames;
        return hr;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        {
            std::lock_guard<std::mutex> lock(trace_->mutex);
            trace_->releases.push_back({requested_, frames, flags});
        }
        return real_->ReleaseBuffer(frames, flags);
    }

private:
    IAudioRenderClient* real_;
    Trace* trace_;
    UINT32 requested_ = 0;
};

class TraceClient final : public Forwarder<IAudioClient> {
public:
    TraceClient(IAudioClient* real, Trace* trace) : real_(real), trace_(trace) {}
    ~TraceClient() override {
        real_->Release();
        if (own_event_) CloseHandle(own_event_);
    }
    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE m, DWORD f, REFERENCE_TIME d, REFERENCE_TIME p,
                                         const WAVEFORMATEX* w, const GUID* g) override {
        if (trace_->failing("Initialize")) return trace_->fail_hr;
        return real_->Initialize(m, f, d, p, w, g);
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* n) override {
        if (trace_->failing("GetBufferSize")) {
            *n = 0;
            return trace_->fail_hr;
        }
        return real_->GetBufferSize(n);
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME* l) override { return real_->GetStreamLatency(l); }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32* n) override {
        const bool fails = trace_->failing("GetCurrentPadding");
        HRESULT hr = fails ? trace_->fail_hr : real_->GetCurrentPadding(n);
        std::lock_guard<std::mutex> lock(trace_->mutex);
        trace_->padding_queries.push_back(std::chrono::steady_clock::now());
        return hr;
    }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE m, const WAVEFORMATEX* w,
                                                WAVEFORMATEX** c) override {
        return real_->IsFormatSupported(m, w, c);
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX** w) override {
        if (trace_->failing("GetMixFormat")) return trace_->fail_hr;
        return real_->GetMixFormat(w);
    }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME* a, REFERENCE_TIME* b) override {
        return real_->GetDevicePeriod(a, b);
    }
    HRESULT STDMETHODCALLTYPE Start() override {
        if (trace_->failing("Start")) return trace_->fail_hr;
        return real_->Start();
    }
    HRESULT STDMETHODCALLTYPE Stop() override { return real_->Stop(); }
    HRESULT STDMETHODCALLTYPE Reset() override { return real_->Reset(); }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE h) override {
        if (!trace_->keep_event) return real_->SetEventHandle(h);
        own_event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return real_->SetEventHandle(own_event_);
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID riid, void** service) override {
        if (trace_->failing("GetService")) return trace_->fail_hr;
        if (trace_->service_delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(trace_->service_delay_ms));
        HRESULT hr = real_->GetService(riid, service);
        if (SUCCEEDED(hr) && riid == IID_IAudioRenderClient)
            *service = static_cast<IAudioRenderClient*>(
                new TraceRender(static_cast<IAudioRenderClient*>(*service), trace_));
        return hr;
    }

private:
    IAudioClient* real_;
    Trace* trace_;
    HANDLE own_event_ = nullptr;
};

class TraceDevice final : public Forwarder<IMMDevice> {
public:
    TraceDevice(IMMDevice* real, Trace* trace) : real_(real), trace_(trace) { real_->AddRef(); }
    ~TraceDevice() override {
        real_->Release();
        trace_->device_released = true;
    }
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD ctx, PROPVARIANT* params, void** object) override {
        if (trace_->failing("Activate")) return trace_->fail_hr;
        if (trace_->activate_delay_ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(trace_->activate_delay_ms));
        HRESULT hr = real_->Activate(iid, ctx, params, object);
        if (SUCCEEDED(hr) && iid == IID_IAudioClient)
            *object = static_cast<IAudioClient*>(new TraceClient(static_cast<IAudioClient*>(*object), trace_));
        return hr;
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD a, IPropertyStore** p) override {
        return real_->OpenPropertyStore(a, p);
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override { return real_->GetId(id); }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* s) override { return real_->GetState(s); }

private:
    IMMDevice* real_;
    Trace* trace_;
};

}  // namespace

IMMDevice* make_trace_device(IMMDevice* real, Trace* trace) { return new TraceDevice(real, trace); }

}  // namespace audiotest
