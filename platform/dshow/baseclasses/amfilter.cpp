/*
 * Implements the common behaviour of filters and their pins: streaming state, connection,
 * enumeration and delivery. A filter reaches its pins through GetPinCount and GetPin and starts or
 * stops the connected ones as its state changes. A connection begins in Connect on one pin, tries
 * media types until AttemptConnection succeeds, and calls ReceiveConnection on the peer; derived
 * pins take part through CheckConnect, CheckMediaType, CompleteConnect and BreakConnect. An output
 * pin also settles on an allocator in CompleteConnect, which Active commits and Inactive
 * decommits. Connect, ReceiveConnection and Disconnect are refused unless the pin reports that it
 * is stopped.
 */
#include "platform/dshow/baseclasses/amfilter.h"

#include "platform/dshow/baseclasses/dllsetup.h"

#include <new>
#include <string>

namespace {

size_t wideLength(LPCWSTR text) { return std::char_traits<char16_t>::length(text); }

// Null means either a null text or a failed allocation, so a caller must look at its source to
// tell them apart. The copy is freed with delete[].
WCHAR* copyWide(LPCWSTR text) {
    if (!text)
        return nullptr;
    size_t length = wideLength(text);
    auto* copy = new (std::nothrow) WCHAR[length + 1];
    if (copy)
        std::char_traits<char16_t>::copy(copy, text, length + 1);
    return copy;
}

// Copies a name into a fixed array of capacity units, truncating and terminating it.
void copyName(WCHAR* target, size_t capacity, LPCWSTR name) {
    size_t length = name ? wideLength(name) : 0;
    // With a capacity of 4, a name of 6 units is cut to length 3, leaving target[3] for the
    // terminator. The capacity must be at least 1.
    if (length >= capacity)
        length = capacity - 1;
    if (length)
        std::char_traits<char16_t>::copy(target, name, length);
    target[length] = 0;
}

void initUnconnectedType(AM_MEDIA_TYPE* type) {
    std::memset(type, 0, sizeof(*type));
    type->lSampleSize = 1;
    type->bFixedSizeSamples = TRUE;
}

}  // namespace

// The copy comes from CoTaskMemAlloc, so the caller frees it with CoTaskMemFree. The result is set
// to null before the source is checked and is therefore defined on failure too. A text of two
// units takes (2 + 1) * 2 = 6 bytes.
HRESULT AMGetWideString(LPCWSTR source, LPWSTR* destination) {
    CheckPointer(destination, E_POINTER);
    *destination = nullptr;
    CheckPointer(source, E_POINTER);
    size_t bytes = (wideLength(source) + 1) * sizeof(WCHAR);
    *destination = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (!*destination)
        return E_OUTOFMEMORY;
    std::memcpy(*destination, source, bytes);
    return NOERROR;
}

// ---- CBaseFilter ----------------------------------------------------------------------------

CBaseFilter::CBaseFilter(const WCHAR* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid)
    : CUnknown(name, outer), m_clsid(clsid), m_pLock(lock) {}

CBaseFilter::CBaseFilter(const WCHAR* name, LPUNKNOWN outer, CCritSec* lock, REFCLSID clsid, HRESULT*)
    : CBaseFilter(name, outer, lock, clsid) {}

// m_pGraph is not released, because JoinFilterGraph stores it without taking a reference.
CBaseFilter::~CBaseFilter() {
    delete[] m_pName;
    if (m_pClock)
        m_pClock->Release();
}

HRESULT STDMETHODCALLTYPE CBaseFilter::NonDelegatingQueryInterface(REFIID riid, void** object) {
    CheckPointer(object, E_POINTER);
    if (IsEqualIID(riid, IID_IBaseFilter))
        return GetInterface(static_cast<IBaseFilter*>(this), object);
    if (IsEqualIID(riid, IID_IMediaFilter))
        return GetInterface(static_cast<IMediaFilter*>(this), object);
    if (IsEqualIID(riid, IID_IPersist))
        return GetInterface(static_cast<IPersist*>(this), object);
    if (IsEqualIID(riid, IID_IAMovieSetup))
        return GetInterface(static_cast<IAMovieSetup*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(riid, object);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetClassID(CLSID* clsid) {
    CheckPointer(clsid, E_POINTER);
    *clsid = m_clsid;
    return NOERROR;
}

// One failing pin does not keep the others from being stopped. The first failure is returned, and
// the state becomes Stopped regardless.
HRESULT STDMETHODCALLTYPE CBaseFilter::Stop() {
    CAutoLock lock(m_pLock);
    HRESULT result = NOERROR;
    if (m_State != State_Stopped) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Inactive();
                if (FAILED(hr) && SUCCEEDED(result))
                    result = hr;
            }
        }
    }
    m_State = State_Stopped;
    return result;
}

// Pins are activated only when coming from Stopped. From Running only the state changes and no pin
// is called.
HRESULT STDMETHODCALLTYPE CBaseFilter::Pause() {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Active();
                if (FAILED(hr)) {
                    // Leave no pin half started.
                    for (int j = 0; j < i; ++j) {
                        // If pin 2 fails, pins 0 and 1 are made inactive again where connected,
                        // and the state remains Stopped.
                        CBasePin* started = GetPin(j);
                        if (started && started->IsConnected())
                            started->Inactive();
                    }
                    return hr;
                }
            }
        }
    }
    m_State = State_Paused;
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Run(REFERENCE_TIME start) {
    CAutoLock lock(m_pLock);
    m_tStart = start;
    if (m_State == State_Stopped) {
        // Pause takes m_pLock again on the same thread, so the lock must be re-entrant. Going
        // through Pause gives the connected pins their Active call before Run.
        HRESULT hr = Pause();
        if (FAILED(hr))
            return hr;
    }
    if (m_State != State_Running) {
        int count = GetPinCount();
        for (int i = 0; i < count; ++i) {
            CBasePin* pin = GetPin(i);
            if (pin && pin->IsConnected()) {
                HRESULT hr = pin->Run(start);
                if (FAILED(hr))
                    return hr;
            }
        }
    }
    m_State = State_Running;
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetState(DWORD, FILTER_STATE* state) {
    CheckPointer(state, E_POINTER);
    *state = m_State;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::SetSyncSource(IReferenceClock* clock) {
    CAutoLock lock(m_pLock);
    // The new clock is referenced before the old one is released, so setting the same clock again
    // cannot destroy it in between.
    if (clock)
        clock->AddRef();
    if (m_pClock)
        m_pClock->Release();
    m_pClock = clock;
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::GetSyncSource(IReferenceClock** clock) {
    CheckPointer(clock, E_POINTER);
    CAutoLock lock(m_pLock);
    *clock = m_pClock;
    if (m_pClock)
        m_pClock->AddRef();
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::EnumPins(IEnumPins** pins) {
    CheckPointer(pins, E_POINTER);
    *pins = new (std::nothrow) CEnumPins(this);
    return *pins ? NOERROR : E_OUTOFMEMORY;
}

// The id is compared with the pin's name, exactly and with case. QueryId hands out that same name,
// so an id taken from a named pin finds it again; if two pins share a name, the first is returned.
HRESULT STDMETHODCALLTYPE CBaseFilter::FindPin(LPCWSTR id, IPin** pin) {
    CheckPointer(pin, E_POINTER);
    *pin = nullptr;
    CheckPointer(id, E_POINTER);
    CAutoLock lock(m_pLock);
    int count = GetPinCount();
    for (int i = 0; i < count; ++i) {
        CBasePin* candidate = GetPin(i);
        if (candidate && candidate->Name() && std::u16string_view(candidate->Name()) == std::u16string_view(id)) {
            *pin = static_cast<IPin*>(candidate);
            (*pin)->AddRef();
            return S_OK;
        }
    }
    return VFW_E_NOT_FOUND;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryFilterInfo(FILTER_INFO* info) {
    CheckPointer(info, E_POINTER);
    CAutoLock lock(m_pLock);
    copyName(info->achName, MAX_FILTER_NAME, m_pName);
    info->pGraph = m_pGraph;
    if (m_pGraph)
        m_pGraph->AddRef();
    return NOERROR;
}

// The name is copied before anything changes, so running out of memory leaves the old graph and
// name in place. A null graph also drops the name. The graph pointer takes no reference: the graph
// holds its filters, and a counted pointer back would keep both alive for ever.
HRESULT STDMETHODCALLTYPE CBaseFilter::JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) {
    CAutoLock lock(m_pLock);
    WCHAR* copy = nullptr;
    if (graph && name) {
        copy = copyWide(name);
        if (!copy)
            return E_OUTOFMEMORY;
    }
    delete[] m_pName;
    m_pName = copy;
    m_pGraph = graph;
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBaseFilter::QueryVendorInfo(LPWSTR* vendorInfo) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CBaseFilter::Register() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (!setup)
        return S_FALSE;
    return AMovieSetupRegisterFilterWithMapper(setup, TRUE);
}

HRESULT STDMETHODCALLTYPE CBaseFilter::Unregister() {
    const AMOVIESETUP_FILTER* setup = GetSetupData();
    if (!setup)
        return S_FALSE;
    return AMovieSetupRegisterFilterWithMapper(setup, FALSE);
}

// ---- CEnumPins ------------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CEnumPins::Next(ULONG count, IPin** pins, ULONG* fetched) {
    // Without fetched the caller could not learn how many pins it got, so it may be null only when
    // at most one is asked for.
    CheckPointer(pins, E_POINTER);
    if (fetched)
        *fetched = 0;
    else if (count > 1)
        return E_INVALIDARG;
    if (outOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG got = 0;
    int total = m_pOwner->GetPinCount();
    while (got < count && m_Position < total) {
        CBasePin* pin = m_pOwner->GetPin(m_Position++);
        if (!pin)
            break;
        pins[got] = static_cast<IPin*>(pin);
        pins[got]->AddRef();
        ++got;
    }
    if (fetched)
        *fetched = got;
    // With 3 pins and the position at 2, a request for 2 yields one pin and S_FALSE. Each pin
    // returned carries a reference for the caller to release.
    return got == count ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CEnumPins::Skip(ULONG count) {
    if (outOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // The move is all or nothing: with 3 pins and the position at 1, Skip(2) goes to the end,
    // while Skip(3) returns S_FALSE without moving. A negative remainder is taken as 0, since as
    // an unsigned number it would let almost any count pass.
    int left = m_pOwner->GetPinCount() - m_Position;
    if (count > static_cast<ULONG>(left < 0 ? 0 : left))
        return S_FALSE;
    m_Position += static_cast<int>(count);
    return S_OK;
}

// ---- CBasePin -------------------------------------------------------------------------------

CBasePin::CBasePin(const WCHAR* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* status, LPCWSTR pinName,
                   PIN_DIRECTION direction)
    : CUnknown(objectName, nullptr), m_pName(copyWide(pinName)), m_dir(direction), m_pLock(lock), m_pFilter(filter) {
    // status is written only on failure, so an error from an earlier step is kept and the creator
    // must initialise it.
    if (pinName && !m_pName && status)
        *status = E_OUTOFMEMORY;
}

CBasePin::~CBasePin() {
    if (m_Connected)
        m_Connected->Release();
    delete[] m_pName;
}

HRESULT STDMETHODCALLTYPE CBasePin::NonDelegatingQueryInterface(REFIID riid, void** object) {
    CheckPointer(object, E_POINTER);
    if (IsEqualIID(riid, IID_IPin))
        return GetInterface(static_cast<IPin*>(this), object);
    if (IsEqualIID(riid, IID_IQualityControl))
        return GetInterface(static_cast<IQualityControl*>(this), object);
    return CUnknown::NonDelegatingQueryInterface(riid, object);
}

// A pin has no lifetime of its own: its references are counted on the filter, so whoever holds a
// pin keeps the whole filter alive.
ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }

ULONG STDMETHODCALLTYPE CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

HRESULT STDMETHODCALLTYPE CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) {
    CheckPointer(receivePin, E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    if (!type)
        return AgreeMediaType(receivePin, nullptr);
    CMediaType wanted;
    if (FAILED(wanted.Set(*type)))
        return E_OUTOFMEMORY;
    return AgreeMediaType(receivePin, &wanted);
}

// A fully specified type gets a single attempt, whose result is final. Otherwise two passes try
// the type lists of both pins, with a partial type narrowing the candidates, and the first one
// that connects wins.
HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* type) {
    if (type && !type->IsPartiallySpecified())
        return AttemptConnection(receivePin, type);

    HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
    for (int pass = 0; pass < 2; ++pass) {
        // With m_bTryMyTypesFirst true, pass 0 gives true == true and uses this pin's types, and
        // pass 1 gives false == true and uses the peer's. With the flag false the order is
        // reversed.
        bool mine = (pass == 0) == m_bTryMyTypesFirst;
        IEnumMediaTypes* types = nullptr;
        HRESULT hr = mine ? EnumMediaTypes(&types) : receivePin->EnumMediaTypes(&types);
        if (FAILED(hr) || !types)
            continue;
        hr = TryMediaTypes(receivePin, type, types);
        types->Release();
        if (SUCCEEDED(hr))
            return NOERROR;
        // General refusals say little, so only a more specific code replaces the default. If both
        // passes produce one, the later is returned.
        if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED)
            failure = hr;
    }
    return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* type, IEnumMediaTypes* types) {
    if (FAILED(types->Reset()))
        return VFW_E_NO_ACCEPTABLE_TYPES;
    HRESULT failure = S_OK;
    for (;;) {
        AM_MEDIA_TYPE* next = nullptr;
        ULONG got = 0;
        if (types->Next(1, &next, &got) != S_OK || got != 1 || !next)
            break;
        CMediaType candidate;
        HRESULT copied = candidate.Set(*next);
        // candidate holds its own copy, so the enumerator's type is freed at once, before the
        // exits below.
        DeleteMediaType(next);
        if (FAILED(copied))
            return E_OUTOFMEMORY;
        if (type && !candidate.MatchesPartial(type))
            continue;
        HRESULT hr = AttemptConnection(receivePin, &candidate);
        if (SUCCEEDED(hr))
            return hr;
        // The first failure is kept until a more specific one comes: VFW_E_TYPE_NOT_ACCEPTED, then
        // E_NOINTERFACE, then E_FAIL yields E_NOINTERFACE. S_OK stands for no attempt made and
        // becomes VFW_E_NO_ACCEPTABLE_TYPES.
        if (failure == S_OK || (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED))
            failure = hr;
    }
    return failure == S_OK ? VFW_E_NO_ACCEPTABLE_TYPES : failure;
}

// The order is fixed: check the peer, check the type, record both, let the peer accept, then
// complete. Each failure path ends in BreakConnect, so a derived pin can undo there whatever
// CheckConnect or CompleteConnect acquired.
HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* type) {
    CAutoLock lock(m_pLock);
    HRESULT hr = CheckConnect(receivePin);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    hr = CheckMediaType(type);
    // Only S_OK accepts the type. S_FALSE is a success code too but means refusal here, so below
    // it becomes VFW_E_TYPE_NOT_ACCEPTED together with the general errors.
    if (hr == NOERROR) {
        m_Connected = receivePin;
        m_Connected->AddRef();
        hr = SetMediaType(type);
        if (SUCCEEDED(hr)) {
            hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), type);
            if (SUCCEEDED(hr)) {
                hr = CompleteConnect(receivePin);
                if (SUCCEEDED(hr))
                    return hr;
                // The peer has already accepted the connection, so it must be told to drop its
                // side.
                receivePin->Disconnect();
            }
        }
    } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
        hr = VFW_E_TYPE_NOT_ACCEPTED;
    }
    if (m_Connected) {
        m_Connected->Release();
        m_Connected = nullptr;
    }
    BreakConnect();
    return hr;
}

// The passive side of AttemptConnection, with the same checks in the same order. The connector
// runs its own CompleteConnect only after this call succeeds, so this pin completes first.
HRESULT STDMETHODCALLTYPE CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) {
    CheckPointer(connector, E_POINTER);
    CheckPointer(type, E_POINTER);
    CAutoLock lock(m_pLock);
    if (m_Connected)
        return VFW_E_ALREADY_CONNECTED;
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    HRESULT hr = CheckConnect(connector);
    if (FAILED(hr)) {
        BreakConnect();
        return hr;
    }
    CMediaType offered;
    if (FAILED(offered.Set(*type))) {
        BreakConnect();
        return E_OUTOFMEMORY;
    }
    hr = CheckMediaType(&offered);
    if (hr != NOERROR) {
        BreakConnect();
        if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG)
            hr = VFW_E_TYPE_NOT_ACCEPTED;
        return hr;
    }
    m_Connected = connector;
    m_Connected->AddRef();
    hr = SetMediaType(&offered);
    if (SUCCEEDED(hr)) {
        hr = CompleteConnect(connector);
        if (SUCCEEDED(hr))
            return NOERROR;
    }
    // m_Connected is already null when BreakConnect runs here, unlike in DisconnectInternal, so an
    // override must not rely on it.
    m_Connected->Release();
    m_Connected = nullptr;
    BreakConnect();
    return hr;
}

HRESULT STDMETHODCALLTYPE CBasePin::Disconnect() {
    CAutoLock lock(m_pLock);
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    return DisconnectInternal();
}

// This neither takes the lock nor checks that the filter is stopped; both are left to the caller,
// as Disconnect shows. Without a connection it returns S_FALSE.
HRESULT CBasePin::DisconnectInternal() {
    if (!m_Connected)
        return S_FALSE;
    // BreakConnect runs while m_Connected is still valid, and its failure leaves the pin
    // connected.
    HRESULT hr = BreakConnect();
    if (FAILED(hr))
        return hr;
    m_Connected->Release();
    m_Connected = nullptr;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectedTo(IPin** pin) {
    CheckPointer(pin, E_POINTER);
    CAutoLock lock(m_pLock);
    *pin = m_Connected;
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    m_Connected->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* type) {
    CheckPointer(type, E_POINTER);
    CAutoLock lock(m_pLock);
    if (!m_Connected) {
        initUnconnectedType(type);
        return VFW_E_NOT_CONNECTED;
    }
    return CopyMediaType(type, &m_mt);
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryPinInfo(PIN_INFO* info) {
    CheckPointer(info, E_POINTER);
    info->pFilter = static_cast<IBaseFilter*>(m_pFilter);
    info->pFilter->AddRef();
    copyName(info->achName, MAX_PIN_NAME, m_pName);
    info->dir = m_dir;
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryDirection(PIN_DIRECTION* direction) {
    CheckPointer(direction, E_POINTER);
    *direction = m_dir;
    return NOERROR;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryId(LPWSTR* id) {
    CheckPointer(id, E_POINTER);
    return AMGetWideString(m_pName ? m_pName : u"", id);
}

// Every failure of CheckMediaType becomes S_FALSE, as the caller asks a yes-or-no question.
// Failing to copy the type is reported as an error.
HRESULT STDMETHODCALLTYPE CBasePin::QueryAccept(const AM_MEDIA_TYPE* type) {
    CheckPointer(type, E_POINTER);
    CMediaType offered;
    if (FAILED(offered.Set(*type)))
        return E_OUTOFMEMORY;
    HRESULT hr = CheckMediaType(&offered);
    return FAILED(hr) ? S_FALSE : hr;
}

HRESULT STDMETHODCALLTYPE CBasePin::EnumMediaTypes(IEnumMediaTypes** types) {
    CheckPointer(types, E_POINTER);
    *types = new (std::nothrow) CEnumMediaTypes(this);
    return *types ? NOERROR : E_OUTOFMEMORY;
}

HRESULT STDMETHODCALLTYPE CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CBasePin::EndOfStream() { return S_OK; }

HRESULT STDMETHODCALLTYPE CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    m_tStart = start;
    m_tStop = stop;
    m_dRate = rate;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

// The sink is stored without a reference, so its owner must keep it alive or reset it with null.
HRESULT STDMETHODCALLTYPE CBasePin::SetSink(IQualityControl* sink) {
    CAutoLock lock(m_pLock);
    m_pQSink = sink;
    return NOERROR;
}

HRESULT CBasePin::SetMediaType(const CMediaType* type) { return m_mt.Set(*type); }

HRESULT CBasePin::CheckConnect(IPin* pin) {
    PIN_DIRECTION direction;
    HRESULT hr = pin->QueryDirection(&direction);
    if (FAILED(hr))
        return hr;
    return direction == m_dir ? VFW_E_INVALID_DIRECTION : NOERROR;
}

HRESULT CBasePin::BreakConnect() { return NOERROR; }

HRESULT CBasePin::CompleteConnect(IPin*) { return NOERROR; }

// By default a pin offers no types. CEnumMediaTypes::Next passes this error on, TryMediaTypes
// stops at it, and the negotiation depends on the peer's list.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }

// ---- CEnumMediaTypes ------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
    CheckPointer(types, E_POINTER);
    if (fetched)
        *fetched = 0;
    else if (count > 1)
        return E_INVALIDARG;
    if (outOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    ULONG got = 0;
    HRESULT failure = S_OK;
    while (got < count) {
        CMediaType type;
        HRESULT hr = m_pOwner->GetMediaType(m_Position, &type);
        // Anything but S_OK ends the list. E_INVALIDARG and other success codes count as the
        // normal end, while the remaining errors are remembered.
        if (hr != S_OK) {
            if (FAILED(hr) && hr != E_INVALIDARG)
                failure = hr;
            break;
        }
        AM_MEDIA_TYPE* copy = CreateMediaType(&type);
        if (!copy) {
            failure = E_OUTOFMEMORY;
            break;
        }
        types[got++] = copy;
        ++m_Position;
    }
    if (fetched)
        *fetched = got;
    // An error is reported only if no type was produced. Otherwise the caller gets the types so
    // far with S_FALSE, and since m_Position has not passed the failing entry, the next call asks
    // for it again.
    if (got == 0 && FAILED(failure))
        return failure;
    return got == count ? S_OK : S_FALSE;
}

HRESULT STDMETHODCALLTYPE CEnumMediaTypes::Skip(ULONG count) {
    if (outOfSync())
        return VFW_E_ENUM_OUT_OF_SYNC;
    // Unlike CEnumPins::Skip this moves step by step, as the number of types is not known in
    // advance. With 2 types left, Skip(5) stops after the second and returns S_FALSE.
    while (count--) {
        CMediaType type;
        if (m_pOwner->GetMediaType(m_Position, &type) != S_OK)
            return S_FALSE;
        ++m_Position;
    }
    return S_OK;
}

// ---- CBaseOutputPin -------------------------------------------------------------------------

CBaseOutputPin::CBaseOutputPin(const WCHAR* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* status,
                               LPCWSTR pinName)
    : CBasePin(objectName, filter, lock, status, pinName, PINDIR_OUTPUT) {}

// Derived parts of the pin are gone by now, so this class's version is called by name. ~CBasePin
// then releases m_Connected.
CBaseOutputPin::~CBaseOutputPin() { CBaseOutputPin::BreakConnect(); }

HRESULT CBaseOutputPin::CheckConnect(IPin* pin) {
    HRESULT hr = CBasePin::CheckConnect(pin);
    if (FAILED(hr))
        return hr;
    // CheckConnect can run again for each candidate type, so an interface kept from before is
    // released rather than overwritten.
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    hr = pin->QueryInterface(IID_IMemInputPin, reinterpret_cast<void**>(&m_pInputPin));
    if (FAILED(hr) || !m_pInputPin) {
        m_pInputPin = nullptr;
        return E_NOINTERFACE;
    }
    return NOERROR;
}

HRESULT CBaseOutputPin::BreakConnect() {
    if (m_pAllocator) {
        // Decommit comes first so that threads waiting in the memory allocator's GetBuffer fail
        // before the pin lets go of it.
        m_pAllocator->Decommit();
        m_pAllocator->Release();
        m_pAllocator = nullptr;
    }
    if (m_pInputPin) {
        m_pInputPin->Release();
        m_pInputPin = nullptr;
    }
    return NOERROR;
}

HRESULT CBaseOutputPin::CompleteConnect(IPin*) {
    if (!m_pInputPin)
        return E_UNEXPECTED;
    return DecideAllocator(m_pInputPin, &m_pAllocator);
}

HRESULT CBaseOutputPin::DecideAllocator(IMemInputPin* pin, IMemAllocator** allocator) {
    *allocator = nullptr;
    ALLOCATOR_PROPERTIES request;
    std::memset(&request, 0, sizeof(request));
    pin->GetAllocatorRequirements(&request);  // optional for the input pin
    // Zero means that the input pin stated no wish, but the memory allocator's SetProperties
    // refuses an alignment below 1.
    if (request.cbAlign == 0)
        request.cbAlign = 1;

    // Whether the allocator just got (with result `got`) serves the connection; if not, it is let go.
    HRESULT hr = S_OK;
    // The buffer size is settled before the input pin is notified, so it is only told of an
    // allocator that suits this pin. On failure the allocator is released and the pointer cleared,
    // so the second attempt starts from null.
    auto agree = [&](HRESULT got) {
        hr = got;
        if (SUCCEEDED(hr) && *allocator) {
            hr = DecideBufferSize(*allocator, &request);
            if (SUCCEEDED(hr)) {
                hr = pin->NotifyAllocator(*allocator, FALSE);
                if (SUCCEEDED(hr))
                    return true;
            }
        }
        if (*allocator) {
            (*allocator)->Release();
            *allocator = nullptr;
        }
        return false;
    };

    // The input pin's own allocator first, else one of our own.
    if (agree(pin->GetAllocator(allocator)) || agree(InitAllocator(allocator)))
        return NOERROR;
    // hr belongs to the last attempt. It can be a success code that came with a null allocator, in
    // which case E_FAIL is returned.
    return FAILED(hr) ? hr : E_FAIL;
}

HRESULT CBaseOutputPin::InitAllocator(IMemAllocator** allocator) {
    return CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER, IID_IMemAllocator,
                            reinterpret_cast<void**>(allocator));
}

HRESULT CBaseOutputPin::GetDeliveryBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                          DWORD flags) {
    if (!m_pAllocator)
        return E_NOINTERFACE;
    return m_pAllocator->GetBuffer(sample, start, end, flags);
}

HRESULT CBaseOutputPin::Deliver(IMediaSample* sample) {
    if (!m_pInputPin)
        return VFW_E_NOT_CONNECTED;
    return m_pInputPin->Receive(sample);
}

HRESULT CBaseOutputPin::DeliverEndOfStream() {
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndOfStream();
}

HRESULT CBaseOutputPin::DeliverBeginFlush() {
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->BeginFlush();
}

HRESULT CBaseOutputPin::DeliverEndFlush() {
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->EndFlush();
}

HRESULT CBaseOutputPin::DeliverNewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
    if (!m_Connected)
        return VFW_E_NOT_CONNECTED;
    return m_Connected->NewSegment(start, stop, rate);
}

// CBaseFilter::Pause calls this on leaving Stopped, so the buffers exist before samples flow. A
// connected output pin without an allocator keeps the filter from pausing.
HRESULT CBaseOutputPin::Active() {
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Commit();
}

// Decommitting makes a thread blocked in GetDeliveryBuffer on the memory allocator return with an
// error instead of waiting on.
HRESULT CBaseOutputPin::Inactive() {
    if (!m_pAllocator)
        return VFW_E_NO_ALLOCATOR;
    return m_pAllocator->Decommit();
}

// These notices travel from an output to an input, as the Deliver methods show, so one arriving at
// an output pin is an error.
HRESULT STDMETHODCALLTYPE CBaseOutputPin::EndOfStream() { return E_UNEXPECTED; }

HRESULT STDMETHODCALLTYPE CBaseOutputPin::BeginFlush() { return E_UNEXPECTED; }

HRESULT STDMETHODCALLTYPE CBaseOutputPin::EndFlush() { return E_UNEXPECTED; }
