// A minimal push source written against the raw interfaces, as a filter from another vendor would
// be: it connects by the usual protocol (its one type to ReceiveConnection, then an allocator
// through IMemInputPin, or a CLSID_MemoryAllocator of its own) and pushes samples from a thread.
#include "tests/dshow/test_source.h"

#include "platform/com/com_object.h"
#include "platform/dshow/internal.h"
#include "platform/dshow/mtype.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>

// Serves one source filter as an in-process COM library: DllGetClassObject hands out a static
// factory, which creates Source objects that each contain their single OutputPin. Connect agrees
// on a type and an allocator with the receiving pin and stores both ends in the Source; Pause then
// commits the allocator and starts the thread that fills and delivers the samples. Stop decommits
// before it joins that thread, since a thread blocked on a buffer would not end otherwise. The pin
// and the filter share one mutex and one reference count. The thread uses the connection without
// the mutex, so the pin must stay connected until the thread has been joined.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace testsource;
using platform::com::ComObject;
using platform::com::Iface;

// Counts sources, type enumerators and references to the static factory. DllCanUnloadNow refuses
// while it is above zero.
std::atomic<long> liveObjects{0};
std::atomic<long> serverLocks{0};

// Describes the one type on offer. pbFormat points at the caller's info, so info must live as long
// as type, and type must not go to FreeMediaType. Anyone who keeps the type has to copy it with
// its format block.
void fillType(AM_MEDIA_TYPE& type, VIDEOINFOHEADER& info) {
    std::memset(&info, 0, sizeof info);
    // 400000 units of 100 ns are 40 ms, or 25 frames a second.
    info.AvgTimePerFrame = kInterval;
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kWidth;
    info.bmiHeader.biHeight = kHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    // 64 * 48 * 3 = 9216 bytes. A row takes 192 bytes, already a multiple of four, so the rows
    // need no padding.
    info.bmiHeader.biSizeImage = kImageSize;
    std::memset(&type, 0, sizeof type);
    type.majortype = MEDIATYPE_Video;
    type.subtype = MEDIASUBTYPE_RGB24;
    type.bFixedSizeSamples = TRUE;
    type.lSampleSize = kImageSize;
    type.formattype = FORMAT_VideoInfo;
    type.cbFormat = sizeof info;
    type.pbFormat = reinterpret_cast<BYTE*>(&info);
}

// OutputPin holds a reference to its Source and is defined first, so its methods that touch Source
// members are defined after both classes.
class Source;

// Enumerates a list of one type: position_ 0 means it is still to come, any higher value means the
// end.
class TypeEnum final : public ComObject<TypeEnum, Iface<IEnumMediaTypes, IID_IEnumMediaTypes>> {
public:
    explicit TypeEnum(ULONG position = 0) : position_(position) { ++liveObjects; }
    ~TypeEnum() { --liveObjects; }
    // Hands out one type at most. At the start, Next(3) gives one type and S_FALSE; Next(0) gives
    // S_OK and does not move. The caller owns the returned type, and fetched may be null.
    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override {
        ULONG got = 0;
        if (count > 0 && position_ == 0) {
            AM_MEDIA_TYPE type;
            VIDEOINFOHEADER info;
            fillType(type, info);
            types[0] = CreateMediaType(&type);
            // position_ has not moved yet, so the type can still be fetched after a failed
            // allocation.
            if (types[0] == nullptr) return E_OUTOFMEMORY;
            got = 1;
            position_ = 1;
        }
        if (fetched != nullptr) *fetched = got;
        return got == count ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
        // May go past the end: from 0, Skip(1) gives S_OK and Skip(2) gives S_FALSE. Next only
        // tests for 0, so going too far still means the end.
        position_ += count;
        return position_ <= 1 ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** copy) override {
        *copy = new TypeEnum(position_);
        return S_OK;
    }

private:
    ULONG position_;
};

// Part of its Source, without a count of its own: a reference to the pin is a reference to the
// filter and keeps both alive.
class OutputPin final : public IPin {
public:
    explicit OutputPin(Source& owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return platform::com::queryInterfaces<Iface<IPin, IID_IPin>>(this, riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
    // An output pin starts connections through Connect and does not receive them.
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override {
        *direction = PINDIR_OUTPUT;
        return S_OK;
    }
    // Four characters make room for the terminator. The caller frees the text with CoTaskMemFree,
    // and FindPin accepts the same id.
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override {
        *id = static_cast<LPWSTR>(CoTaskMemAlloc(4 * sizeof(WCHAR)));
        std::memcpy(*id, u"Out", 4 * sizeof(WCHAR));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override {
        *types = new TypeEnum();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
    // End of stream and flushes travel downstream into input pins, so none of them belongs at an
    // output.
    HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE EndFlush() override { return E_UNEXPECTED; }
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

private:
    Source& owner_;
};

class Source final
    : public ComObject<Source, Iface<IBaseFilter, IID_IBaseFilter>, Iface<IMediaFilter, IID_IMediaFilter>,
                       Iface<IPersist, IID_IPersist>> {
public:
    Source() : pin_(*this) { ++liveObjects; }
    ~Source() {
        // The thread must have ended before Disconnect releases the allocator and input pin it
        // works with.
        stopThread();
        pin_.Disconnect();
        if (clock_ != nullptr) clock_->Release();
        --liveObjects;
    }

    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* classId) override {
        *classId = CLSID_TestSource;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        {
            // The lock ends before the join. If the receiver called back into the pin during a
            // delivery, a lock held through the join would leave both threads waiting for each
            // other.
            std::lock_guard<std::mutex> lock(mutex_);
            state_ = State_Stopped;
            if (allocator_ != nullptr) allocator_->Decommit();  // releases a thread waiting for a buffer
        }
        stopThread();
        return S_OK;
    }
    // Starts the thread only when coming from stopped with a connection. Going from running back
    // to paused leaves the thread as it is, and an unconnected filter just changes state.
    HRESULT STDMETHODCALLTYPE Pause() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State_Stopped && allocator_ != nullptr) {
            // Committed before the thread starts, because GetBuffer fails on a decommitted
            // allocator. If this fails, the filter stays stopped.
            const HRESULT hr = allocator_->Commit();
            if (FAILED(hr)) return hr;
            // An earlier stopThread left this true, which would end the new loop before its first
            // sample.
            stopping_ = false;
            // thread_ must not be joinable here, or the assignment would terminate the process.
            // The join in Stop sees to that.
            thread_ = std::thread([this] { stream(); });
        }
        state_ = State_Paused;
        return S_OK;
    }
    // Only records the state: samples already flow from Pause on, and the start time is not used.
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == State_Stopped) return VFW_E_NOT_PAUSED;
        state_ = State_Running;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE* state) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *state = state_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // Taking the new reference first keeps the clock alive when the same one is set again.
        if (clock != nullptr) clock->AddRef();
        if (clock_ != nullptr) clock_->Release();
        clock_ = clock;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override {
        std::lock_guard<std::mutex> lock(mutex_);
        *clock = clock_;
        if (clock_ != nullptr) clock_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override {
        using PinEnum = platform::dshow::detail::SnapshotEnum<IEnumPins, IPin, IID_IEnumPins>;
        PinEnum::Items items;
        items.emplace_back(&pin_, true);
        return PinEnum::create(std::move(items), pins);
    }
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override {
        *pin = nullptr;
        if (id == nullptr || std::u16string_view(id) != u"Out") return VFW_E_NOT_FOUND;
        *pin = &pin_;
        // Counts on the filter, so a caller that holds just the pin keeps the filter alive.
        pin_.AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override {
        std::memcpy(info->achName, name_, sizeof name_);
        info->pGraph = graph_;
        if (graph_ != nullptr) graph_->AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override {
        // Kept without a reference. The graph holds references to its filters, so a counted one
        // back would be a cycle that keeps both alive.
        graph_ = graph;
        std::memset(name_, 0, sizeof name_);
        // Stops one short of the array, so the zeros written above always leave a terminator. A
        // null name gives an empty one.
        for (int i = 0; name != nullptr && name[i] != 0 && i < MAX_FILTER_NAME - 1; ++i) name_[i] = name[i];
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }

    OutputPin pin_;
    // Guards state_, clock_ and the three connection pointers below.
    std::mutex mutex_;
    // connected_, input_ and allocator_ are set and cleared together, and each holds one reference
    // while the pin is connected.
    IPin* connected_ = nullptr;
    IMemInputPin* input_ = nullptr;
    IMemAllocator* allocator_ = nullptr;

private:
    // Can be called repeatedly, and also when no thread was ever started. The flag is only looked
    // at between samples, so a thread waiting in GetBuffer needs the Decommit in Stop to wake it.
    void stopThread() {
        stopping_ = true;
        if (thread_.joinable()) thread_.join();
    }

    // Runs while paused or running; ends when a buffer or a delivery is refused (the graph stops).
    void stream() {
        for (int i = 0; i < kSampleCount && !stopping_; ++i) {
            IMediaSample* sample = nullptr;
            if (FAILED(allocator_->GetBuffer(&sample, nullptr, nullptr, 0))) return;
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            // Fits because Connect refuses buffers below kImageSize. Sample 3, for example, gets
            // 9213 bytes of value 3.
            std::memset(data, i, size_t(sampleLength(i)));
            sample->SetActualDataLength(sampleLength(i));
            // Sample 3 is stamped 1200000 to 1600000, and each stop time equals the next start.
            REFERENCE_TIME start = i * kInterval, stop = (i + 1) * kInterval;
            sample->SetTime(&start, &stop);
            sample->SetSyncPoint(TRUE);
            const HRESULT hr = input_->Receive(sample);
            // Gives up this thread's reference whatever Receive returned; a receiver that keeps
            // the sample needs its own.
            sample->Release();
            // S_FALSE ends the loop too, although it is a success code: it is how a receiver says
            // it takes no more samples.
            if (hr != S_OK) return;
            // A short pause instead of real time: ten samples take about 20 ms of sleep, although
            // their stamps cover 400 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    FILTER_STATE state_ = State_Stopped;
    IReferenceClock* clock_ = nullptr;
    IFilterGraph* graph_ = nullptr;
    WCHAR name_[MAX_FILTER_NAME] = {};
    std::thread thread_;
    // Atomic because stopThread writes it and stream reads it, both without the mutex.
    std::atomic<bool> stopping_{false};
};

ULONG STDMETHODCALLTYPE OutputPin::AddRef() { return owner_.AddRef(); }
ULONG STDMETHODCALLTYPE OutputPin::Release() { return owner_.Release(); }

// Compares only the three GUIDs, not the frame size. A partial type with GUID_NULL in one of these
// fields is refused.
HRESULT STDMETHODCALLTYPE OutputPin::QueryAccept(const AM_MEDIA_TYPE* type) {
    return type->majortype == MEDIATYPE_Video && type->subtype == MEDIASUBTYPE_RGB24 &&
                   type->formattype == FORMAT_VideoInfo
               ? S_OK
               : S_FALSE;
}

HRESULT STDMETHODCALLTYPE OutputPin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* wanted) {
    if (receivePin == nullptr) return E_POINTER;
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (owner_.connected_ != nullptr) return VFW_E_ALREADY_CONNECTED;
    // wanted only decides whether to go on; the type offered below is always the one from
    // fillType.
    if (wanted != nullptr && QueryAccept(wanted) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
    AM_MEDIA_TYPE type;
    VIDEOINFOHEADER info;
    fillType(type, info);
    if (receivePin->ReceiveConnection(this, &type) != S_OK)
        return wanted != nullptr ? VFW_E_TYPE_NOT_ACCEPTED : VFW_E_NO_ACCEPTABLE_TYPES;

    IMemInputPin* input = nullptr;
    IMemAllocator* allocator = nullptr;
    // The receiver has accepted by now, so every later failure has to go through the clean-up
    // below, which also disconnects it.
    HRESULT hr = receivePin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&input));
    // The receiver's allocator is preferred, and a standard one is created only if it offers none.
    // From here on each step runs only if the ones before it succeeded.
    if (SUCCEEDED(hr) && FAILED(input->GetAllocator(&allocator)))
        hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                              reinterpret_cast<void**>(&allocator));
    // Asks for two buffers of 9216 bytes, with alignment 1 and no prefix.
    ALLOCATOR_PROPERTIES request{2, kImageSize, 1, 0}, actual{};
    if (SUCCEEDED(hr)) hr = allocator->SetProperties(&request, &actual);
    // An allocator may grant something other than what was asked. Sample 0 fills all 9216 bytes,
    // so a smaller buffer cannot be used.
    if (SUCCEEDED(hr) && actual.cbBuffer < kImageSize) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = input->NotifyAllocator(allocator, FALSE);
    if (FAILED(hr)) {
        if (allocator != nullptr) allocator->Release();
        if (input != nullptr) input->Release();
        receivePin->Disconnect();
        return hr;
    }
    // Only this pointer needs a new reference; those to input and allocator were obtained above
    // and pass to the Source.
    receivePin->AddRef();
    owner_.connected_ = receivePin;
    owner_.input_ = input;
    owner_.allocator_ = allocator;
    return S_OK;
}

// Clears this side only; the receiving pin has its own Disconnect. Without a connection it returns
// S_FALSE and does nothing, so the destructor can call it in any case.
HRESULT STDMETHODCALLTYPE OutputPin::Disconnect() {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (owner_.connected_ == nullptr) return S_FALSE;
    owner_.connected_->Release();
    owner_.input_->Release();
    owner_.allocator_->Release();
    owner_.connected_ = nullptr;
    owner_.input_ = nullptr;
    owner_.allocator_ = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OutputPin::ConnectedTo(IPin** pin) {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    *pin = owner_.connected_;
    if (*pin == nullptr) return VFW_E_NOT_CONNECTED;
    (*pin)->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE OutputPin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    std::lock_guard<std::mutex> lock(owner_.mutex_);
    if (owner_.connected_ == nullptr) {
        // Zeroed so that a caller who frees the type after this error finds no stray pointers in
        // it.
        std::memset(type, 0, sizeof *type);
        return VFW_E_NOT_CONNECTED;
    }
    AM_MEDIA_TYPE ours;
    VIDEOINFOHEADER info;
    // The agreed type is not stored, since each connection uses this one. CopyMediaType duplicates
    // the format block, which the caller then frees.
    fillType(ours, info);
    return CopyMediaType(type, &ours);
}

HRESULT STDMETHODCALLTYPE OutputPin::QueryPinInfo(PIN_INFO* info) {
    info->pFilter = &owner_;
    // The caller receives pFilter as a counted reference and must release it.
    owner_.AddRef();
    info->dir = PINDIR_OUTPUT;
    std::memset(info->achName, 0, sizeof info->achName);
    std::memcpy(info->achName, u"Out", 3 * sizeof(WCHAR));
    return S_OK;
}

class Factory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *object = this;
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    // The factory is static and never destroyed, so the returned counts are fixed numbers. The
    // real effect is on liveObjects, which keeps the library loaded while a client holds the
    // factory.
    ULONG STDMETHODCALLTYPE AddRef() override {
        ++liveObjects;
        return 2;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        --liveObjects;
        return 1;
    }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** object) override {
        return platform::com::createInstance<Source>(outer, riid, object);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        serverLocks += lock ? 1 : -1;
        return S_OK;
    }
};
Factory factory;

}  // namespace

EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // Tested before the interface, so an unknown class gives this error even when riid is one the
    // factory supports.
    if (clsid != CLSID_TestSource) return CLASS_E_CLASSNOTAVAILABLE;
    return factory.QueryInterface(riid, object);
}

// Both counts matter: a client may lock the server without holding any object.
EXPORT HRESULT DllCanUnloadNow() { return liveObjects == 0 && serverLocks == 0 ? S_OK : S_FALSE; }
