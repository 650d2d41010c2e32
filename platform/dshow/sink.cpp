// The sample sink: a filter with one input pin that hands each received sample to a callback.
// Lock order: receiveMutex_ (serialises Receive against Stop and connection changes), then
// mutex_ (state, connection, allocator). The callback runs with receiveMutex_ held only.
#include "platform/dshow/sink.h"
#include "platform/dshow/internal.h"
#include "platform/dshow/mtype.h"

#include <mutex>
#include <new>
#include <string>

namespace {

using platform::com::ComObject;
using platform::com::Iface;
using platform::com::queryInterfaces;
using platform::dshow::detail::ComPtr;
using platform::dshow::detail::copyName;
using platform::dshow::detail::SnapshotEnum;
using platform::dshow::detail::taskString;
using platform::dshow::detail::wideString;

// Serves as both the pin's display name and its id: QueryId hands it out and FindPin compares
// against it.
constexpr char16_t kPinName[] = u"In";
constexpr char16_t kDefaultFilterName[] = u"Sample Sink";

using PinEnum = SnapshotEnum<IEnumPins, IPin, IID_IEnumPins>;

// The sink proposes no types of its own: the output pin's complete types are the ones that get
// connected, and QueryAccept decides.
class EmptyTypeEnum final : public ComObject<EmptyTypeEnum, Iface<IEnumMediaTypes, IID_IEnumMediaTypes>> {
public:
    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        if (types == nullptr) return E_POINTER;
        if (count > 1 && fetched == nullptr) return E_INVALIDARG;
        if (fetched != nullptr) *fetched = 0;
        // The list is at its end from the start, so asking for even one type gives S_FALSE, the
        // usual sign for no more items.
        return count == 0 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override { return count == 0 ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE Reset() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** copy) override {
        if (copy == nullptr) return E_POINTER;
        *copy = new (std::nothrow) EmptyTypeEnum();
        return *copy != nullptr ? S_OK : E_OUTOFMEMORY;
    }
};

// Gives the format block as a VIDEOINFOHEADER, or null unless the format GUID matches and the
// block is large enough to hold the structure. The result points into the type's own block and is
// valid only as long as that is.
const VIDEOINFOHEADER* videoInfo(const AM_MEDIA_TYPE& type) {
    if (type.formattype != FORMAT_VideoInfo || type.pbFormat == nullptr || type.cbFormat < sizeof(VIDEOINFOHEADER))
        return nullptr;
    return reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
}

class SampleSink;

// The pin holds only a reference to its sink. Connection, allocator and flush flag live in
// SampleSink under its mutexes, and references to the pin are counted on the sink, so holding the
// pin keeps the whole filter alive.
class InputPin final : public IPin, public IMemInputPin {
public:
    explicit InputPin(SampleSink& owner) : owner_(owner) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    // IPin
    HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override {
        if (direction == nullptr) return E_POINTER;
        *direction = PINDIR_INPUT;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override {
        if (id == nullptr) return E_POINTER;
        *id = taskString(kPinName);
        return *id != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override {
        if (types == nullptr) return E_POINTER;
        *types = new (std::nothrow) EmptyTypeEnum();
        return *types != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

    // IMemInputPin
    HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) override {
        if (allocator == nullptr) return E_POINTER;
        *allocator = nullptr;
        // The sink offers no allocator, so the output pin has to bring its own and announce it
        // through NotifyAllocator.
        return VFW_E_NO_ALLOCATOR;
    }
    HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
    HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
    HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
    // S_OK means that Receive may block, which it can: it runs the callback on the streaming
    // thread and waits for receiveMutex_.
    HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_OK; }

private:
    SampleSink& owner_;
};

// Holds all state for itself and its pin. The expected course is CreateSampleSink,
// ReceiveConnection while stopped, NotifyAllocator, then Pause or Run, after which Receive lets
// samples through to the callback; Stop has to come before Disconnect.
class SampleSink final : public ComObject<SampleSink, Iface<IBaseFilter, IID_IBaseFilter>,
                                          Iface<IMediaFilter, IID_IMediaFilter>, Iface<IPersist, IID_IPersist>> {
public:
    SampleSink(SampleSinkCallback callback, void* context) : pin_(*this), callback_(callback), context_(context) {
        copyName(name_, MAX_FILTER_NAME, kDefaultFilterName);
    }
    // Runs when the last reference to filter or pin is gone, so no lock is needed. graph_ is not
    // released because no reference was taken on it.
    ~SampleSink() {
        if (connected_ != nullptr) connected_->Release();
        if (allocator_ != nullptr) allocator_->Release();
        if (clock_ != nullptr) clock_->Release();
        FreeMediaType(current_);
        if (hasAccepted_) FreeMediaType(accepted_);
    }

    HRESULT setAccepted(const AM_MEDIA_TYPE* accepted) {
        if (accepted == nullptr) return S_OK;
        // CreateSampleSink calls this before handing the filter out, and accepted_ does not change
        // afterwards; that is why accepts() can read it without a lock. If the copy fails,
        // hasAccepted_ stays false and the destructor leaves accepted_ alone.
        const HRESULT hr = CopyMediaType(&accepted_, accepted);
        if (FAILED(hr)) return hr;
        hasAccepted_ = true;
        return S_OK;
    }

    // Without a wanted type everything passes. Otherwise the three GUIDs must be equal, with
    // GUID_NULL getting no wildcard treatment, and for a FORMAT_VideoInfo block the width and
    // height must match too. The sign of the height counts: if 640 x 480 is wanted, 640 x -480 is
    // refused. Other header fields, such as the bit rate, are not compared.
    bool accepts(const AM_MEDIA_TYPE& type) const {
        if (!hasAccepted_) return true;
        if (type.majortype != accepted_.majortype || type.subtype != accepted_.subtype ||
            type.formattype != accepted_.formattype)
            return false;
        if (const VIDEOINFOHEADER* wanted = videoInfo(accepted_)) {
            const VIDEOINFOHEADER* offered = videoInfo(type);
            if (offered == nullptr) return false;
            if (offered->bmiHeader.biWidth != wanted->bmiHeader.biWidth ||
                offered->bmiHeader.biHeight != wanted->bmiHeader.biHeight)
                return false;
        }
        return true;
    }

    // IPersist: not a registered class.
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override {
        if (classId == nullptr) return E_POINTER;
        return E_NOTIMPL;
    }

    // IMediaFilter
    HRESULT STDMETHODCALLTYPE Stop() override {
        IMemAllocator* allocator = nullptr;
        {
            // Waits for a Receive in progress; later ones see the stopped state.
            std::lock_guard<std::mutex> receive(receiveMutex_);
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State_Stopped;
            // A flush that was begun but not ended must not make the next run refuse its samples.
            flushing_ = false;
            allocator = allocator_;
            // An own reference keeps the allocator alive after the locks are dropped, when
            // Disconnect or NotifyAllocator may replace it.
            if (allocator != nullptr) allocator->AddRef();
        }
        // Like any input pin going inactive: an upstream thread blocked in GetBuffer gets released.
        if (allocator != nullptr) {
            // Called with no lock held, because Decommit runs foreign code and may wake threads
            // that go on to call this pin.
            allocator->Decommit();
            allocator->Release();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Pause() override {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State_Paused;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override {
        std::lock_guard<std::mutex> lock(mutex_);
        state_ = State_Running;
        start_ = start;
        return S_OK;
    }
    // State changes take effect within the call that asks for them, so the timeout is ignored and
    // no intermediate state is reported.
    HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE* state) override {
        if (state == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // The new clock is referenced before the old one is released; in the other order, setting
        // the same clock again could destroy it. Null removes the clock.
        if (clock != nullptr) clock->AddRef();
        if (clock_ != nullptr) clock_->Release();
        clock_ = clock;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override {
        if (clock == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *clock = clock_;
        // Having no clock is not an error: the caller gets null and S_OK.
        if (clock_ != nullptr) clock_->AddRef();
        return S_OK;
    }

    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override {
        if (pins == nullptr) return E_POINTER;
        // The enumerator works on a one-item snapshot; the pin set is fixed, so it cannot go out
        // of date.
        PinEnum::Items items;
        items.emplace_back(static_cast<IPin*>(&pin_), true);
        return PinEnum::create(std::move(items), pins);
    }
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override {
        if (id == nullptr || pin == nullptr) return E_POINTER;
        // The comparison is exact, including case. The caller owns the reference taken on a match,
        // and it is counted on the filter.
        if (wideString(id) != kPinName) {
            *pin = nullptr;
            return VFW_E_NOT_FOUND;
        }
        *pin = &pin_;
        pin_.AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override {
        if (info == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        std::memcpy(info->achName, name_, sizeof name_);
        info->pGraph = graph_;
        // The caller must release pGraph when it is not null. This relies on the graph calling
        // JoinFilterGraph with null before it goes away, since graph_ itself keeps nothing alive.
        if (graph_ != nullptr) graph_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        graph_ = graph;  // not held: the graph holds the filter
        // Without a name the default comes back, so an earlier graph's name does not linger.
        // Longer names are cut to fit name_.
        copyName(name_, MAX_FILTER_NAME, name != nullptr ? wideString(name) : std::u16string(kDefaultFilterName));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

private:
    friend class InputPin;

    // Embedded rather than allocated, so the pin's address is fixed and its lifetime is exactly
    // the filter's.
    InputPin pin_;
    const SampleSinkCallback callback_;
    void* const context_;
    AM_MEDIA_TYPE accepted_{};
    bool hasAccepted_ = false;

    // Held throughout a Receive, callback included. Whoever takes it can rely on no sample being
    // in progress, and must take it before mutex_.
    std::mutex receiveMutex_;
    std::mutex mutex_;
    FILTER_STATE state_ = State_Stopped;
    REFERENCE_TIME start_ = 0;
    bool flushing_ = false;
    IReferenceClock* clock_ = nullptr;
    IFilterGraph* graph_ = nullptr;
    WCHAR name_[MAX_FILTER_NAME];
    // Null means not connected; while set, it holds a reference on the output pin.
    IPin* connected_ = nullptr;
    // Type of the current connection, owned here, and all zero while disconnected. Writing it
    // takes both mutexes, so holding either one is enough to read it.
    AM_MEDIA_TYPE current_{};
    IMemAllocator* allocator_ = nullptr;
};

HRESULT STDMETHODCALLTYPE InputPin::QueryInterface(REFIID riid, void** object) {
    return queryInterfaces<Iface<IPin, IID_IPin>, Iface<IMemInputPin, IID_IMemInputPin>>(this, riid, object);
}

// The pin lives as long as its filter.
ULONG STDMETHODCALLTYPE InputPin::AddRef() { return owner_.AddRef(); }
ULONG STDMETHODCALLTYPE InputPin::Release() { return owner_.Release(); }

HRESULT STDMETHODCALLTYPE InputPin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
    if (connector == nullptr || type == nullptr) return E_POINTER;
    // Both locks are held from the first check to the last assignment, so two connection attempts
    // cannot both find the pin free and the state cannot leave stopped halfway.
    std::lock_guard<std::mutex> receive(owner_.receiveMutex_);
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (owner_.connected_ != nullptr) return VFW_E_ALREADY_CONNECTED;
    if (owner_.state_ != State_Stopped) return VFW_E_NOT_STOPPED;
    // Starts as the wrong direction, so a connector that reports success without filling it in is
    // refused as well.
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (FAILED(connector->QueryDirection(&direction)) || direction != PINDIR_OUTPUT) return VFW_E_INVALID_DIRECTION;
    if (!owner_.accepts(*type)) return VFW_E_TYPE_NOT_ACCEPTED;
    // The copy is made in a local first: if memory runs out, the sink's fields are unchanged. The
    // plain assignment below then passes ownership to current_, so the local must not be freed.
    AM_MEDIA_TYPE copy;
    const HRESULT hr = CopyMediaType(&copy, type);
    if (FAILED(hr)) return hr;
    FreeMediaType(owner_.current_);
    owner_.current_ = copy;
    owner_.connected_ = connector;
    connector->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::Disconnect() {
    // The pointers are moved out under the locks and released after them, because a final Release
    // can run foreign code that calls back into this pin.
    IPin* connected = nullptr;
    IMemAllocator* allocator = nullptr;
    {
        std::lock_guard<std::mutex> receive(owner_.receiveMutex_);
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        if (owner_.state_ != State_Stopped) return VFW_E_NOT_STOPPED;
        // Disconnecting a free pin is harmless and told apart by S_FALSE, but only in the stopped
        // state, which is checked first.
        if (owner_.connected_ == nullptr) return S_FALSE;
        connected = std::exchange(owner_.connected_, nullptr);
        allocator = std::exchange(owner_.allocator_, nullptr);
        FreeMediaType(owner_.current_);
        owner_.current_ = AM_MEDIA_TYPE{};
    }
    connected->Release();
    if (allocator != nullptr) allocator->Release();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::ConnectedTo(IPin** pin) {
    if (pin == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    *pin = owner_.connected_;
    // The caller's pointer has already been set to null by the assignment above, so it is defined
    // on this path too.
    if (*pin == nullptr) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    if (type == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    // Without a connection the structure is zeroed, so that freeing it afterwards does nothing.
    // With one, the caller gets a deep copy and must free it with FreeMediaType.
    if (owner_.connected_ == nullptr) {
        *type = AM_MEDIA_TYPE{};
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(type, &owner_.current_);
}

HRESULT STDMETHODCALLTYPE InputPin::QueryPinInfo(PIN_INFO* info) {
    if (info == nullptr) return E_POINTER;
    info->pFilter = &owner_;
    // The caller owns this reference and has to release pFilter.
    owner_.AddRef();
    info->dir = PINDIR_INPUT;
    copyName(info->achName, MAX_PIN_NAME, kPinName);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::QueryAccept(const AM_MEDIA_TYPE* type) {
    if (type == nullptr) return E_POINTER;
    // A refusal is S_FALSE, which SUCCEEDED() treats as success, so callers have to compare with
    // S_OK.
    return owner_.accepts(*type) ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE InputPin::BeginFlush() {
    // Takes only mutex_, so a flush does not wait for a callback in progress. A Receive already
    // past its check still delivers its sample; later ones return S_FALSE until EndFlush or Stop.
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.flushing_ = true;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::EndFlush() {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    owner_.flushing_ = false;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
    if (allocator == nullptr) return E_POINTER;
    IMemAllocator* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        // Referenced before the swap, so being told of the same allocator twice is harmless.
        // Receive does not use allocator_, which is why receiveMutex_ is not needed; the old one
        // is released outside the lock.
        allocator->AddRef();
        old = std::exchange(owner_.allocator_, allocator);
    }
    if (old != nullptr) old->Release();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE InputPin::Receive(IMediaSample* sample) {
    if (sample == nullptr) return E_POINTER;
    // Held to the end, so samples reach the callback one at a time and Stop cannot return while
    // one is being handled.
    std::lock_guard<std::mutex> receive(owner_.receiveMutex_);
    {
        // This lock covers just the checks and is dropped before the sample is called. The answers
        // stay valid for connection and stopping, because both change only under receiveMutex_ as
        // well.
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        if (owner_.connected_ == nullptr) return VFW_E_NOT_CONNECTED;
        if (owner_.state_ == State_Stopped) return VFW_E_WRONG_STATE;
        if (owner_.flushing_) return S_FALSE;
    }
    // A type attached to the sample is a format change: it must be acceptable, and then becomes the
    // connection's type.
    AM_MEDIA_TYPE* changed = nullptr;
    if (sample->GetMediaType(&changed) == S_OK && changed != nullptr) {
        // A refused type belongs to this call and is freed here; the sample is not delivered and
        // the connection keeps its former type.
        if (!owner_.accepts(*changed)) {
            DeleteMediaType(changed);
            return VFW_E_INVALIDMEDIATYPE;
        }
        std::lock_guard<std::mutex> lock(owner_.mutex_);
        FreeMediaType(owner_.current_);
        owner_.current_ = *changed;  // takes over the format block and pUnk
        // Frees only the outer structure. DeleteMediaType here would also free the block and
        // release the pUnk that current_ now owns.
        CoTaskMemFree(changed);
    }

    SampleSinkFrame frame{};
    frame.sample = sample;
    BYTE* data = nullptr;
    // A sample without a readable buffer is still delivered, with null data and both sizes 0, so
    // its times and flags are not lost.
    if (FAILED(sample->GetPointer(&data))) data = nullptr;
    frame.data = data;
    frame.bufferSize = data != nullptr ? sample->GetSize() : 0;
    if (frame.bufferSize < 0) frame.bufferSize = 0;
    LONG length = sample->GetActualDataLength();
    if (length < 0) length = 0;
    // The callback can rely on 0 <= length <= bufferSize whatever the sample reports: 1200 bytes
    // claimed in a buffer of 1000 become 1000.
    if (length > frame.bufferSize) length = frame.bufferSize;
    frame.length = length;
    REFERENCE_TIME start = 0, stop = 0;
    frame.timeResult = sample->GetTime(&start, &stop);
    // Times are zeroed when the sample has none, so the callback must look at timeResult to tell
    // that from a real time of 0. Success codes other than S_OK keep the times given.
    if (FAILED(frame.timeResult)) start = stop = 0;
    frame.start = start;
    frame.stop = stop;
    // Both questions are answered with S_OK or S_FALSE, so the result is compared with S_OK;
    // SUCCEEDED() would be true for either.
    frame.syncPoint = sample->IsSyncPoint() == S_OK;
    frame.discontinuity = sample->IsDiscontinuity() == S_OK;
    frame.mediaType = &owner_.current_;  // changes only under receiveMutex_, which is held
    // The frame lives on this stack and mediaType points into the sink, so both are good only
    // until the callback returns. The callback must not call Stop, Disconnect or Receive on this
    // sink, as they take the receiveMutex_ this thread already holds. It may query the state or
    // the connection type, since mutex_ is free.
    owner_.callback_(owner_.context_, &frame);
    return S_OK;
}

// Passes the samples on in order and stops at the first result other than S_OK, which it returns;
// processed counts those before it. If the second of three meets a flush, the result is S_FALSE
// with processed 1. A count of 0 or less gives S_OK and 0.
HRESULT STDMETHODCALLTYPE InputPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
    if (samples == nullptr || processed == nullptr) return E_POINTER;
    *processed = 0;
    HRESULT hr = S_OK;
    while (*processed < count) {
        hr = Receive(samples[*processed]);
        if (hr != S_OK) break;
        ++*processed;
    }
    return hr;
}

}  // namespace

// Creates the sink and hands its first reference to the caller. A null accepted lets every type
// through; otherwise it is copied, so the caller keeps its own. The callback is required, since
// Receive calls it without a check.
extern "C" HRESULT WINAPI CreateSampleSink(const AM_MEDIA_TYPE* accepted, SampleSinkCallback callback, void* context,
                                           IBaseFilter** sink) {
    if (sink == nullptr) return E_POINTER;
    *sink = nullptr;
    if (callback == nullptr) return E_POINTER;
    auto* filter = new (std::nothrow) SampleSink(callback, context);
    if (filter == nullptr) return E_OUTOFMEMORY;
    const HRESULT hr = filter->setAccepted(accepted);
    if (FAILED(hr)) {
        // Dropping the first and only reference destroys the half-made sink; the caller's pointer
        // is still null.
        filter->Release();
        return hr;
    }
    *sink = filter;
    return S_OK;
}
