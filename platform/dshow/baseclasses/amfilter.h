// Filter and pin base classes: CBaseFilter with its pin enumerator, CBasePin with the connection
// protocol and its media-type enumerator, and CBaseOutputPin with allocator negotiation.
#pragma once

#include "platform/dshow/baseclasses/combase.h"
#include "platform/dshow/baseclasses/mtype.h"
#include "platform/dshow/baseclasses/wxutil.h"
#include "platform/dshow/uuids.h"

#include <atomic>
#include <new>

class CBasePin;

class CBaseFilter : public CUnknown, public IBaseFilter, public IAMovieSetup {
public:
    // lock is the filter's state lock, owned by the derived class.
    CBaseFilter(const WCHAR* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid);
    CBaseFilter(const WCHAR* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid, HRESULT* status);
    ~CBaseFilter() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;

    // IPersist
    HRESULT STDMETHODCALLTYPE GetClassID(CLSID* clsid) override;

    // IMediaFilter
    HRESULT STDMETHODCALLTYPE Stop() override;
    HRESULT STDMETHODCALLTYPE Pause() override;
    HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) override;
    HRESULT STDMETHODCALLTYPE GetState(DWORD millisecondsTimeout, FILTER_STATE* state) override;
    HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) override;
    HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) override;

    // IBaseFilter
    HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) override;
    HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) override;
    HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) override;
    HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) override;
    HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* vendorInfo) override;

    // IAMovieSetup: registers the filter's setup data (GetSetupData) with the filter mapper.
    HRESULT STDMETHODCALLTYPE Register() override;
    HRESULT STDMETHODCALLTYPE Unregister() override;
    virtual const AMOVIESETUP_FILTER* GetSetupData() { return nullptr; }

    // Pins: owned by the derived class, handed out without a reference.
    virtual int GetPinCount() = 0;
    virtual CBasePin* GetPin(int index) = 0;
    // Changes whenever the set of pins changes, so that enumerators can notice.
    virtual LONG GetPinVersion() { return m_PinVersion; }
    void IncrementPinVersion() { ++m_PinVersion; }

    BOOL IsActive() {
        CAutoLock lock(m_pLock);
        return m_State != State_Stopped;
    }
    BOOL IsStopped() { return m_State == State_Stopped; }
    IFilterGraph* GetFilterGraph() { return m_pGraph; }

protected:
    FILTER_STATE m_State = State_Stopped;
    IReferenceClock* m_pClock = nullptr;
    REFERENCE_TIME m_tStart = 0;
    CLSID m_clsid;
    CCritSec* m_pLock;
    WCHAR* m_pName = nullptr;      // the name given by JoinFilterGraph
    IFilterGraph* m_pGraph = nullptr;  // not referenced: the graph owns the filter
    std::atomic<LONG> m_PinVersion{1};
};

// What the pin and media-type enumerators share: a reference on the object whose list they walk, a
// position in the list and the list's version when the walk began. Once the list changed, Next,
// Skip and Clone fail with VFW_E_ENUM_OUT_OF_SYNC until Reset.
template <class Derived, class Interface, const IID& Iid, class Owner, LONG (Owner::*Version)()>
class CEnumList : public CRefCounted<Interface> {
public:
    ~CEnumList() override { m_pOwner->Release(); }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        CheckPointer(object, E_POINTER);
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid))
            return GetInterface(static_cast<Interface*>(this), object);
        *object = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT STDMETHODCALLTYPE Reset() override {
        m_Position = 0;
        m_Version = (m_pOwner->*Version)();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(Interface** copy) override {
        CheckPointer(copy, E_POINTER);
        *copy = nullptr;
        if (outOfSync())
            return VFW_E_ENUM_OUT_OF_SYNC;
        *copy = new (std::nothrow) Derived(m_pOwner, static_cast<const Derived*>(this));
        return *copy ? S_OK : E_OUTOFMEMORY;
    }

protected:
    CEnumList(Owner* owner, const CEnumList* from)
        : CRefCounted<Interface>(1), m_pOwner(owner), m_Position(from ? from->m_Position : 0),
          m_Version(from ? from->m_Version : (owner->*Version)()) {
        m_pOwner->AddRef();
    }

    bool outOfSync() const { return m_Version != (m_pOwner->*Version)(); }

    Owner* m_pOwner;  // referenced
    int m_Position = 0;
    LONG m_Version;
};

class CEnumPins
    : public CEnumList<CEnumPins, IEnumPins, IID_IEnumPins, CBaseFilter, &CBaseFilter::GetPinVersion> {
public:
    explicit CEnumPins(CBaseFilter* filter, const CEnumPins* from = nullptr) : CEnumList(filter, from) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
};

class CBasePin : public CUnknown, public IPin, public IQualityControl {
public:
    // lock is the filter's state lock.
    CBasePin(const WCHAR* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* status, LPCWSTR pinName,
             PIN_DIRECTION direction);
    ~CBasePin() override;

    DECLARE_IUNKNOWN
    HRESULT STDMETHODCALLTYPE NonDelegatingQueryInterface(REFIID riid, void** object) override;
    // A pin lives as long as its filter: its references are the filter's.
    ULONG STDMETHODCALLTYPE NonDelegatingAddRef() override;
    ULONG STDMETHODCALLTYPE NonDelegatingRelease() override;

    // IPin
    HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE Disconnect() override;
    HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) override;
    HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) override;
    HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) override;
    HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) override;
    HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override;
    HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) override;
    HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) override;
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override = 0;
    HRESULT STDMETHODCALLTYPE EndFlush() override = 0;
    HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

    // IQualityControl
    HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* sender, Quality q) override;
    HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) override;

    // What derived pins provide or refine.
    virtual HRESULT CheckMediaType(const CMediaType* type) = 0;
    virtual HRESULT SetMediaType(const CMediaType* type);
    virtual HRESULT CheckConnect(IPin* pin);
    virtual HRESULT BreakConnect();
    virtual HRESULT CompleteConnect(IPin* receivePin);
    // The list of types the pin offers: S_OK with a type, VFW_S_NO_MORE_ITEMS past the end.
    virtual HRESULT GetMediaType(int position, CMediaType* type);
    virtual LONG GetMediaTypeVersion() { return m_TypeVersion; }
    void IncrementTypeVersion() { ++m_TypeVersion; }

    // Called by the filter on state changes (with its state lock held).
    virtual HRESULT Active() { return NOERROR; }
    virtual HRESULT Inactive() { return NOERROR; }
    virtual HRESULT Run(REFERENCE_TIME) { return NOERROR; }

    BOOL IsConnected() const { return m_Connected != nullptr; }
    IPin* GetConnected() const { return m_Connected; }
    BOOL IsStopped() const { return m_pFilter->IsStopped(); }
    const WCHAR* Name() const { return m_pName; }
    CMediaType& CurrentMediaType() { return m_mt; }

protected:
    HRESULT AgreeMediaType(IPin* receivePin, const CMediaType* type);
    HRESULT TryMediaTypes(IPin* receivePin, const CMediaType* type, IEnumMediaTypes* types);
    HRESULT AttemptConnection(IPin* receivePin, const CMediaType* type);
    HRESULT DisconnectInternal();

    WCHAR* m_pName = nullptr;
    IPin* m_Connected = nullptr;  // referenced
    PIN_DIRECTION m_dir;
    CCritSec* m_pLock;
    CBaseFilter* m_pFilter;
    IQualityControl* m_pQSink = nullptr;  // not referenced
    LONG m_TypeVersion = 1;
    CMediaType m_mt;  // the connection's type
    REFERENCE_TIME m_tStart = 0;
    REFERENCE_TIME m_tStop = 0;
    double m_dRate = 1.0;
    bool m_bTryMyTypesFirst = true;
};

// Enumerates a pin's types through its GetMediaType(int, CMediaType*).
class CEnumMediaTypes : public CEnumList<CEnumMediaTypes, IEnumMediaTypes, IID_IEnumMediaTypes, CBasePin,
                                         &CBasePin::GetMediaTypeVersion> {
public:
    explicit CEnumMediaTypes(CBasePin* pin, const CEnumMediaTypes* from = nullptr) : CEnumList(pin, from) {}

    HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
    HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
};

class CBaseOutputPin : public CBasePin {
public:
    CBaseOutputPin(const WCHAR* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* status, LPCWSTR pinName);
    ~CBaseOutputPin() override;

    // Connection: the input pin must have IMemInputPin; an allocator is agreed after the type.
    HRESULT CheckConnect(IPin* pin) override;
    HRESULT BreakConnect() override;
    HRESULT CompleteConnect(IPin* receivePin) override;

    // The input pin's allocator when it offers one, else a new memory allocator; the buffer sizes
    // come from DecideBufferSize.
    virtual HRESULT DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator);
    virtual HRESULT InitAllocator(IMemAllocator** allocator);
    virtual HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) = 0;

    virtual HRESULT GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                      DWORD flags);
    virtual HRESULT Deliver(IMediaSample* sample);
    virtual HRESULT DeliverEndOfStream();
    virtual HRESULT DeliverBeginFlush();
    virtual HRESULT DeliverEndFlush();
    virtual HRESULT DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate);

    // Commit the allocator when the filter leaves the stopped state, decommit it when it stops.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // An output pin receives no stream control calls.
    HRESULT STDMETHODCALLTYPE EndOfStream() override;
    HRESULT STDMETHODCALLTYPE BeginFlush() override;
    HRESULT STDMETHODCALLTYPE EndFlush() override;

protected:
    IMemAllocator* m_pAllocator = nullptr;  // referenced
    IMemInputPin* m_pInputPin = nullptr;    // referenced
};

// A task-memory copy of a wide string, for out parameters.
HRESULT AMGetWideString(LPCWSTR source, LPWSTR* destination);
