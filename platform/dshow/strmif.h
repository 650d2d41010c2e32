// DirectShow interfaces and structures, in Windows vtable order and layout.
#pragma once

#include "platform/com/objidl.h"

// Declares the contract by which filters, pins and graphs find each other, connect and pass
// samples. A graph holds IBaseFilter objects whose pins first agree on an AM_MEDIA_TYPE and then
// on an IMemAllocator; samples from that allocator travel downstream through
// IMemInputPin::Receive, while IMediaFilter carries state changes and IQualityControl reports
// lateness. Nothing is implemented here. Declaration order fixes the vtable slots, so inserting or
// moving a method breaks every caller built against this layout.
typedef LONGLONG REFERENCE_TIME;
typedef REFERENCE_TIME* LPREFERENCE_TIME;
// Seconds as a floating-point number, whereas REFERENCE_TIME counts 100 ns units: 1.5 here is
// 15,000,000 there.
typedef double REFTIME;
typedef LONG_PTR OAEVENT;
typedef LONG OAFilterState;
typedef DWORD_PTR HSEMAPHORE;
typedef DWORD_PTR HEVENT;

// Copying the structure copies only its pointers. An independent copy needs its own CoTaskMemAlloc
// block of cbFormat bytes and an extra reference on pUnk; freeing one releases both before the
// structure itself.
struct AM_MEDIA_TYPE {
    GUID majortype;
    GUID subtype;
    BOOL bFixedSizeSamples;
    BOOL bTemporalCompression;
    // Meaningful only when bFixedSizeSamples is true.
    ULONG lSampleSize;
    // Tells which structure pbFormat points to; check it, and that cbFormat is large enough,
    // before casting.
    GUID formattype;
    IUnknown* pUnk;
    ULONG cbFormat;
    BYTE* pbFormat;
};
// With 8-byte pointers: the fields up to formattype end at 60, padding puts pUnk at 64, cbFormat
// is at 72, and padding puts pbFormat at 80, giving 88. A ULONG wider than four bytes would break
// this.
static_assert(sizeof(AM_MEDIA_TYPE) == 88, "AM_MEDIA_TYPE layout");

enum PIN_DIRECTION { PINDIR_INPUT = 0, PINDIR_OUTPUT = 1 };
enum FILTER_STATE { State_Stopped = 0, State_Paused = 1, State_Running = 2 };

// Counted in WCHARs with the terminator, so a name has at most 127 characters.
#define MAX_PIN_NAME 128
#define MAX_FILTER_NAME 128

struct IBaseFilter;
struct IFilterGraph;
struct IPin;
struct IEnumPins;
struct IEnumMediaTypes;
struct IEnumFilters;
struct IMediaSample;
struct IMemAllocator;

// Whoever receives this from QueryPinInfo must release pFilter when it is not null, or the filter
// stays alive. The name is stored inline and needs no freeing.
struct PIN_INFO {
    IBaseFilter* pFilter;  // holds a reference
    PIN_DIRECTION dir;
    WCHAR achName[MAX_PIN_NAME];
};

struct FILTER_INFO {
    WCHAR achName[MAX_FILTER_NAME];
    IFilterGraph* pGraph;  // holds a reference when not null
};

// cbBuffer does not include cbPrefix: the prefix bytes lie in front of the address that
// IMediaSample::GetPointer returns.
struct ALLOCATOR_PROPERTIES {
    LONG cBuffers;
    LONG cbBuffer;
    LONG cbAlign;
    LONG cbPrefix;
};

enum QualityMessageType { Famine = 0, Flood = 1 };
struct Quality {
    QualityMessageType Type;
    // A value of 500 asks for half the current rate.
    LONG Proportion;  // 1000 means the current rate
    // Positive when samples arrive late, negative when they arrive early.
    REFERENCE_TIME Late;
    REFERENCE_TIME TimeStamp;
};
// Two 4-byte fields followed by two 8-byte ones. The size matters because Notify takes the
// structure by value.
static_assert(sizeof(Quality) == 24, "Quality layout");

struct IReferenceClock : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* time) = 0;
    // Signals the event once, when the clock reaches baseTime + streamTime.
    virtual HRESULT STDMETHODCALLTYPE AdviseTime(REFERENCE_TIME baseTime, REFERENCE_TIME streamTime, HEVENT event,
                                                 DWORD_PTR* cookie) = 0;
    // Uses a semaphore because its count keeps ticks that pass while the waiter is busy; an event
    // would merge them.
    virtual HRESULT STDMETHODCALLTYPE AdvisePeriodic(REFERENCE_TIME startTime, REFERENCE_TIME periodTime,
                                                     HSEMAPHORE semaphore, DWORD_PTR* cookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD_PTR cookie) = 0;
};

// Slots 0 to 2 are IUnknown's and slot 3 is IPersist::GetClassID, so Stop is slot 4.
struct IMediaFilter : IPersist {
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    // `start` is the clock time at which stream time is zero. With start 50,000,000, a sample
    // stamped 10,000,000 is due when the clock reads 60,000,000.
    virtual HRESULT STDMETHODCALLTYPE Run(REFERENCE_TIME start) = 0;
    // May return VFW_S_STATE_INTERMEDIATE, a success code, while a transition is unfinished;
    // SUCCEEDED alone does not prove the state was reached.
    virtual HRESULT STDMETHODCALLTYPE GetState(DWORD millisecondsTimeout, FILTER_STATE* state) = 0;
    // A null clock is valid and means running without one.
    virtual HRESULT STDMETHODCALLTYPE SetSyncSource(IReferenceClock* clock) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetSyncSource(IReferenceClock** clock) = 0;
};

struct IBaseFilter : IMediaFilter {
    virtual HRESULT STDMETHODCALLTYPE EnumPins(IEnumPins** pins) = 0;
    // Takes the identifier that IPin::QueryId returns, which need not equal the name in PIN_INFO.
    virtual HRESULT STDMETHODCALLTYPE FindPin(LPCWSTR id, IPin** pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO* info) = 0;
    // A null graph means the filter is leaving. The filter keeps the graph pointer without a
    // reference, since the graph already holds the filter and a counted pointer would form a
    // cycle.
    virtual HRESULT STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph* graph, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryVendorInfo(LPWSTR* vendorInfo) = 0;
};

struct IPin : IUnknown {
    // Called on the output pin, which settles the type and then calls ReceiveConnection on the
    // input pin. A null type leaves the choice to the pins.
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* receivePin, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) = 0;
    // Affects this end only; the peer must be disconnected by its own call.
    virtual HRESULT STDMETHODCALLTYPE Disconnect() = 0;
    // The pin returned carries a reference for the caller.
    virtual HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** pin) = 0;
    // Fills the caller's structure, whose format block the caller then frees.
    virtual HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO* info) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* direction) = 0;
    // The caller frees the string with CoTaskMemFree.
    virtual HRESULT STDMETHODCALLTYPE QueryId(LPWSTR* id) = 0;
    // Refusal is S_FALSE, which passes SUCCEEDED, so compare the result with S_OK.
    virtual HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** types) = 0;
    virtual HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin** pins, ULONG* count) = 0;
    virtual HRESULT STDMETHODCALLTYPE EndOfStream() = 0;
    // Arrives outside the sample stream, possibly while Receive is blocked on another thread; it
    // must make that call return and samples be rejected until EndFlush.
    virtual HRESULT STDMETHODCALLTYPE BeginFlush() = 0;
    virtual HRESULT STDMETHODCALLTYPE EndFlush() = 0;
    // Time stamps of the samples that follow are relative to this start.
    virtual HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) = 0;
};

struct IEnumPins : IUnknown {
    // Returns S_FALSE when fewer than `count` pins remain. `fetched` may be null only when count
    // is 1, and each pin returned must be released.
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IPin** pins, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumPins** copy) = 0;
};

// Next hands out media types allocated with CoTaskMemAlloc (the structure and its format block).
struct IEnumMediaTypes : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** copy) = 0;
};

struct IEnumFilters : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** filters, ULONG* fetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG count) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** copy) = 0;
};

struct IFilterGraph : IUnknown {
    // VFW_S_DUPLICATE_NAME is a success: the filter was added, but under an altered name.
    virtual HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter* filter, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter* filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters** filters) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR name, IBaseFilter** filter) = 0;
    // Joins exactly these two pins and never inserts a filter between them, unlike
    // IGraphBuilder::Connect.
    virtual HRESULT STDMETHODCALLTYPE ConnectDirect(IPin* output, IPin* input, const AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) = 0;
    // Breaks one end only, so undoing a connection takes a call for each of the two pins.
    virtual HRESULT STDMETHODCALLTYPE Disconnect(IPin* pin) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() = 0;
};

struct IGraphBuilder : IFilterGraph {
    // May add intermediate filters to the graph when the pins cannot connect directly.
    virtual HRESULT STDMETHODCALLTYPE Connect(IPin* output, IPin* input) = 0;
    virtual HRESULT STDMETHODCALLTYPE Render(IPin* output) = 0;
    virtual HRESULT STDMETHODCALLTYPE RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddSourceFilter(LPCWSTR fileName, LPCWSTR filterName, IBaseFilter** filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetLogFile(DWORD_PTR file) = 0;
    virtual HRESULT STDMETHODCALLTYPE Abort() = 0;
    virtual HRESULT STDMETHODCALLTYPE ShouldOperationContinue() = 0;
};

// Deriving from IDispatch puts four more slots after IUnknown's, so Run is slot 7. Run and Pause
// here act on the whole graph and may return S_FALSE while filters are still changing state.
struct IMediaControl : IDispatch {
    virtual HRESULT STDMETHODCALLTYPE Run() = 0;
    virtual HRESULT STDMETHODCALLTYPE Pause() = 0;
    virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetState(LONG millisecondsTimeout, OAFilterState* state) = 0;
    virtual HRESULT STDMETHODCALLTYPE RenderFile(BSTR fileName) = 0;
    virtual HRESULT STDMETHODCALLTYPE AddSourceFilter(BSTR fileName, IDispatch** unknown) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_FilterCollection(IDispatch** unknown) = 0;
    virtual HRESULT STDMETHODCALLTYPE get_RegFilterCollection(IDispatch** unknown) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopWhenReady() = 0;
};

// GetBuffer flags
#define AM_GBF_PREVFRAMESKIPPED 1u
#define AM_GBF_NOTASYNCPOINT 2u
// Makes GetBuffer fail instead of waiting for a free sample. The flags are separate bits: skipped
// frame plus no wait is 1 | 4 = 5.
#define AM_GBF_NOWAIT 4u

struct IMemAllocator : IUnknown {
    // The allocator may settle on other values than requested, so read `actual`. It refuses
    // changes while committed.
    virtual HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* properties) = 0;
    // Needed before GetBuffer, which otherwise fails with VFW_E_NOT_COMMITTED.
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
    // Wakes threads blocked in GetBuffer, which then fail. Samples still held downstream stay
    // valid until released.
    virtual HRESULT STDMETHODCALLTYPE Decommit() = 0;
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME* start, REFERENCE_TIME* end,
                                                DWORD flags) = 0;
    // Called by the sample when its last reference goes; consumers call Release on the sample
    // instead.
    virtual HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) = 0;
};

struct IMemInputPin : IUnknown {
    // An input pin without an allocator of its own fails here, and the output pin then provides
    // one.
    virtual HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** allocator) = 0;
    // Tells the input pin which allocator was chosen. With readOnly set, it must not modify the
    // sample data.
    virtual HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* properties) = 0;
    // The caller keeps its own reference; a receiver that needs the sample after returning must
    // AddRef it. S_FALSE tells the sender to stop sending.
    virtual HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) = 0;
    virtual HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) = 0;
    // S_OK means Receive may block and S_FALSE that it does not; both pass SUCCEEDED.
    virtual HRESULT STDMETHODCALLTYPE ReceiveCanBlock() = 0;
};

struct IMediaSample : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) = 0;
    // Capacity in bytes, returned directly rather than as an HRESULT; the valid part is
    // GetActualDataLength.
    virtual LONG STDMETHODCALLTYPE GetSize() = 0;
    // VFW_S_NO_STOP_TIME means that only the start is set.
    virtual HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    // Null pointers clear the times.
    virtual HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) = 0;
    // Answers S_OK or S_FALSE, as do IsPreroll and IsDiscontinuity, so compare with S_OK.
    virtual HRESULT STDMETHODCALLTYPE IsSyncPoint() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL syncPoint) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsPreroll() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetPreroll(BOOL preroll) = 0;
    virtual LONG STDMETHODCALLTYPE GetActualDataLength() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) = 0;
    // Gives S_FALSE and null when the type has not changed since the previous sample; otherwise
    // the caller frees the type.
    virtual HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** type) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsDiscontinuity() = 0;
    virtual HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL discontinuity) = 0;
    // Positions in the stream, such as frame numbers, not clock times.
    virtual HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* end) = 0;
};

struct IQualityControl : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Notify(IBaseFilter* self, Quality q) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetSink(IQualityControl* sink) = 0;
};

struct IAMStreamConfig : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE SetFormat(AM_MEDIA_TYPE* type) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetFormat(AM_MEDIA_TYPE** type) = 0;
    // `size` is the number of bytes GetStreamCaps writes to `caps`, so call this first and
    // allocate that much.
    virtual HRESULT STDMETHODCALLTYPE GetNumberOfCapabilities(int* count, int* size) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) = 0;
};

struct IKsPropertySet : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Set(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                                          LPVOID data, DWORD dataLength) = 0;
    virtual HRESULT STDMETHODCALLTYPE Get(REFGUID propertySet, DWORD id, LPVOID instanceData, DWORD instanceLength,
                                          LPVOID data, DWORD dataLength, DWORD* returned) = 0;
    // Sets `support` to a combination of the KSPROPERTY_SUPPORT bits; 3 means both readable and
    // writable.
    virtual HRESULT STDMETHODCALLTYPE QuerySupported(REFGUID propertySet, DWORD id, DWORD* support) = 0;
};

#define KSPROPERTY_SUPPORT_GET 1u
#define KSPROPERTY_SUPPORT_SET 2u
enum AMPROPERTY_PIN { AMPROPERTY_PIN_CATEGORY = 0, AMPROPERTY_PIN_MEDIUM = 1 };

struct IAMovieSetup : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Register() = 0;
    virtual HRESULT STDMETHODCALLTYPE Unregister() = 0;
};

// Filter registration data
struct REGPINTYPES {
    const CLSID* clsMajorType;
    const CLSID* clsMinorType;
};

struct REGFILTERPINS {
    LPWSTR strName;
    BOOL bRendered;
    BOOL bOutput;
    BOOL bZero;
    BOOL bMany;
    const CLSID* clsConnectsToFilter;
    const WCHAR* strConnectsToPin;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
};

struct REGPINMEDIUM {
    CLSID clsMedium;
    DWORD dw1;
    DWORD dw2;
};

// These bits replace the four BOOLs of REGFILTERPINS: an output pin that may have many instances
// is 0x4 | 0x8 = 0xC.
#define REG_PINFLAG_B_ZERO 0x1u
#define REG_PINFLAG_B_RENDERER 0x2u
#define REG_PINFLAG_B_MANY 0x4u
#define REG_PINFLAG_B_OUTPUT 0x8u

struct REGFILTERPINS2 {
    DWORD dwFlags;
    UINT cInstances;
    UINT nMediaTypes;
    const REGPINTYPES* lpMediaType;
    UINT nMediums;
    const REGPINMEDIUM* lpMedium;
    const CLSID* clsPinCategory;
};

struct REGFILTER2 {
    DWORD dwVersion;  // 1: rgPins, 2: rgPins2
    DWORD dwMerit;
    // Both arms share the same storage, with counts and pointers at equal offsets. Only dwVersion
    // tells the element type, and a mismatch makes the reader step through the array with the
    // wrong structure size.
    union {
        struct {
            ULONG cPins;
            const REGFILTERPINS* rgPins;
        };
        struct {
            ULONG cPins2;
            const REGFILTERPINS2* rgPins2;
        };
    };
};

typedef REGPINTYPES AMOVIESETUP_MEDIATYPE;
typedef REGFILTERPINS AMOVIESETUP_PIN;
struct AMOVIESETUP_FILTER {
    const CLSID* clsID;
    const WCHAR* strName;
    DWORD dwMerit;
    UINT nPins;
    const AMOVIESETUP_PIN* lpPin;
};

// Higher values are tried first in automatic graph building, and those at or below
// MERIT_DO_NOT_USE are skipped. Both compressor values fall below that limit, so compressors must
// be added explicitly.
enum {
    MERIT_PREFERRED = 0x800000,
    MERIT_NORMAL = 0x600000,
    MERIT_UNLIKELY = 0x400000,
    MERIT_DO_NOT_USE = 0x200000,
    MERIT_SW_COMPRESSOR = 0x100000,
    MERIT_HW_COMPRESSOR = 0x100050,
};

struct IEnumRegFilters;
struct IFilterMapper : IUnknown {
    // Passes CLSIDs by value where IFilterMapper2 takes references, so the two interfaces' calls
    // are not interchangeable. The filter is registered first, then its pins, then their types.
    virtual HRESULT STDMETHODCALLTYPE RegisterFilter(CLSID clsid, LPCWSTR name, DWORD merit) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterFilterInstance(CLSID clsid, LPCWSTR name, CLSID* mrid) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterPin(CLSID filter, LPCWSTR name, BOOL rendered, BOOL output, BOOL zero,
                                                  BOOL many, CLSID connectsToFilter, LPCWSTR connectsToPin) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterPinType(CLSID filter, LPCWSTR pinName, CLSID majorType,
                                                      CLSID subType) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterFilter(CLSID filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterFilterInstance(CLSID mrid) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterPin(CLSID filter, LPCWSTR name) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumRegFilters** filters, DWORD merit, BOOL inputNeeded,
                                                          CLSID inMajor, CLSID inSub, BOOL render, BOOL outputNeeded,
                                                          CLSID outMajor, CLSID outSub) = 0;
};

struct IFilterMapper2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) = 0;
    virtual HRESULT STDMETHODCALLTYPE RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker,
                                                     const CLSID* category, LPCOLESTR instance,
                                                     const REGFILTER2* data) = 0;
    // The type counts are in pairs of major type and subtype, so an inputTypeCount of 2 needs four
    // GUIDs in inputTypes.
    virtual HRESULT STDMETHODCALLTYPE EnumMatchingFilters(IEnumMoniker** monikers, DWORD flags, BOOL exactMatch,
                                                          DWORD merit, BOOL inputNeeded, DWORD inputTypeCount,
                                                          const GUID* inputTypes, const REGPINMEDIUM* inputMedium,
                                                          const CLSID* inputPinCategory, BOOL render,
                                                          BOOL outputNeeded, DWORD outputTypeCount,
                                                          const GUID* outputTypes, const REGPINMEDIUM* outputMedium,
                                                          const CLSID* outputPinCategory) = 0;
};

// S_FALSE passes SUCCEEDED, so test for S_OK before using the enumerator.
struct ICreateDevEnum : IUnknown {
    // S_FALSE and no enumerator when the category has no entries.
    virtual HRESULT STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** monikers,
                                                            DWORD flags) = 0;
};

// DirectShow status and error codes
#define VFW_S_NO_MORE_ITEMS ((HRESULT)0x00040103)
// VFW_S codes have the top bit clear and count as success; VFW_E codes have it set.
#define VFW_S_STATE_INTERMEDIATE ((HRESULT)0x00040237)
#define VFW_E_INVALIDMEDIATYPE ((HRESULT)0x80040200u)
#define VFW_E_INVALIDSUBTYPE ((HRESULT)0x80040201u)
#define VFW_E_NEED_OWNER ((HRESULT)0x80040202u)
#define VFW_E_ENUM_OUT_OF_SYNC ((HRESULT)0x80040203u)
#define VFW_E_ALREADY_CONNECTED ((HRESULT)0x80040204u)
#define VFW_E_FILTER_ACTIVE ((HRESULT)0x80040205u)
#define VFW_E_NO_TYPES ((HRESULT)0x80040206u)
#define VFW_E_NO_ACCEPTABLE_TYPES ((HRESULT)0x80040207u)
#define VFW_E_INVALID_DIRECTION ((HRESULT)0x80040208u)
#define VFW_E_NOT_CONNECTED ((HRESULT)0x80040209u)
#define VFW_E_NO_ALLOCATOR ((HRESULT)0x8004020Au)
#define VFW_E_RUNTIME_ERROR ((HRESULT)0x8004020Bu)
#define VFW_E_BUFFER_NOTSET ((HRESULT)0x8004020Cu)
#define VFW_E_BUFFER_OVERFLOW ((HRESULT)0x8004020Du)
#define VFW_E_BADALIGN ((HRESULT)0x8004020Eu)
#define VFW_E_ALREADY_COMMITTED ((HRESULT)0x8004020Fu)
#define VFW_E_BUFFERS_OUTSTANDING ((HRESULT)0x80040210u)
#define VFW_E_NOT_COMMITTED ((HRESULT)0x80040211u)
#define VFW_E_SIZENOTSET ((HRESULT)0x80040212u)
#define VFW_E_NO_CLOCK ((HRESULT)0x80040213u)
#define VFW_E_NO_SINK ((HRESULT)0x80040214u)
#define VFW_E_NO_INTERFACE ((HRESULT)0x80040215u)
#define VFW_E_NOT_FOUND ((HRESULT)0x80040216u)
#define VFW_E_CANNOT_CONNECT ((HRESULT)0x80040217u)
#define VFW_E_CANNOT_RENDER ((HRESULT)0x80040218u)
#define VFW_E_CHANGING_FORMAT ((HRESULT)0x80040219u)
#define VFW_E_STATE_CHANGED ((HRESULT)0x80040223u)
#define VFW_E_NOT_STOPPED ((HRESULT)0x80040224u)
#define VFW_E_NOT_PAUSED ((HRESULT)0x80040225u)
#define VFW_E_NOT_RUNNING ((HRESULT)0x80040226u)
#define VFW_E_WRONG_STATE ((HRESULT)0x80040227u)
#define VFW_E_START_TIME_AFTER_END ((HRESULT)0x80040228u)
#define VFW_E_INVALID_RECT ((HRESULT)0x80040229u)
#define VFW_E_TYPE_NOT_ACCEPTED ((HRESULT)0x8004022Au)
#define VFW_E_SAMPLE_REJECTED ((HRESULT)0x8004022Bu)
#define VFW_E_SAMPLE_REJECTED_EOS ((HRESULT)0x8004022Cu)
#define VFW_E_DUPLICATE_NAME ((HRESULT)0x8004022Du)
#define VFW_E_TIMEOUT ((HRESULT)0x8004022Eu)
// Differs from VFW_E_DUPLICATE_NAME only in the severity bit: 0x0004022D against 0x8004022D.
#define VFW_S_DUPLICATE_NAME ((HRESULT)0x0004022D)
#define VFW_E_SAMPLE_TIME_NOT_SET ((HRESULT)0x80040249u)
#define VFW_E_MEDIA_TIME_NOT_SET ((HRESULT)0x80040251u)
#define VFW_E_NOT_IN_GRAPH ((HRESULT)0x8004025Fu)
#define VFW_S_NO_STOP_TIME ((HRESULT)0x00040270)
// Win32 error 0x490 (1168) wrapped as an HRESULT; the next one wraps 0x492 (1170).
#define E_PROP_ID_UNSUPPORTED ((HRESULT)0x80070490u)
#define E_PROP_SET_UNSUPPORTED ((HRESULT)0x80070492u)
