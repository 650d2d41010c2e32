/*
 * Streams samples from a worker thread per output pin, under the control of the filter's state
 * changes. Active commits the allocator, starts the thread and sends it CMD_INIT and then
 * CMD_PAUSE; Inactive decommits, sends CMD_STOP and CMD_EXIT, and joins the thread. Between those,
 * DoBufferProcessingLoop gets a buffer, has FillBuffer fill it and delivers it, polling for
 * commands between samples. The pin list and the state changes share the filter's state lock,
 * which is held while waiting for the thread's replies. Code on the streaming thread must
 * therefore not wait for that lock during those exchanges.
 */
#include "platform/dshow/baseclasses/source.h"

#include <new>

// ---- CSource --------------------------------------------------------------------------------

CSource::CSource(const WCHAR* name, LPUNKNOWN outer, CLSID clsid, HRESULT*)
    : CBaseFilter(name, outer, &m_cStateLock, clsid) {}

// The base is constructed before the member m_cStateLock, so it can take the address here but must
// not lock it yet.
CSource::CSource(const WCHAR* name, LPUNKNOWN outer, CLSID clsid)
    : CBaseFilter(name, outer, &m_cStateLock, clsid) {}

// Deleting from the end spares RemovePin from shifting the remaining entries.
CSource::~CSource() {
    // Each pin's destructor removes it from the list.
    while (m_iPins != 0)
        delete m_paStreams[m_iPins - 1];
    delete[] m_paStreams;
}

int CSource::GetPinCount() {
    CAutoLock lock(&m_cStateLock);
    return m_iPins;
}

CBasePin* CSource::GetPin(int index) {
    CAutoLock lock(&m_cStateLock);
    if (index < 0 || index >= m_iPins)
        return nullptr;
    // No reference is added for the caller.
    return m_paStreams[index];
}

HRESULT CSource::AddPin(CSourceStream* pin) {
    CAutoLock lock(&m_cStateLock);
    // The list is replaced only after the larger array exists, so running out of memory leaves it
    // unchanged.
    auto* grown = new (std::nothrow) CSourceStream*[m_iPins + 1];
    if (!grown)
        return E_OUTOFMEMORY;
    for (int i = 0; i < m_iPins; ++i)
        grown[i] = m_paStreams[i];
    grown[m_iPins] = pin;
    delete[] m_paStreams;
    m_paStreams = grown;
    ++m_iPins;
    // The changed version tells existing pin enumerators that their view is out of date.
    IncrementPinVersion();
    return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream* pin) {
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; ++i) {
        if (m_paStreams[i] != pin)
            continue;
        // Closes the gap and keeps the order: removing the first of three pins moves the others
        // from 1 and 2 to 0 and 1.
        for (int j = i + 1; j < m_iPins; ++j)
            m_paStreams[j - 1] = m_paStreams[j];
        --m_iPins;
        if (m_iPins == 0) {
            delete[] m_paStreams;
            m_paStreams = nullptr;
        }
        IncrementPinVersion();
        return S_OK;
    }
    return S_FALSE;
}

int CSource::FindPinNumber(IPin* pin) {
    CAutoLock lock(&m_cStateLock);
    for (int i = 0; i < m_iPins; ++i) {
        // A pin has several base classes, so its IPin address can differ from its object address;
        // the cast makes both sides comparable.
        if (static_cast<IPin*>(m_paStreams[i]) == pin)
            return i;
    }
    return -1;
}

// ---- CSourceStream --------------------------------------------------------------------------

CSourceStream::CSourceStream(const WCHAR* objectName, HRESULT* status, CSource* filter, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), status, pinName), m_pFilter(filter) {
    HRESULT hr = m_pFilter->AddPin(this);
    // An earlier failure (the pin's name) is not overwritten by a successful registration.
    if (status && (FAILED(hr) || SUCCEEDED(*status)))
        *status = hr;
}

// Uses the filter, which must therefore outlive its pins.
CSourceStream::~CSourceStream() { m_pFilter->RemovePin(this); }

HRESULT CSourceStream::CheckMediaType(const CMediaType* type) {
    CheckPointer(type, E_POINTER);
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mine;
    if (FAILED(GetMediaType(&mine)))
        return E_FAIL;
    // The proposed type has to equal the pin's own in full; a partial type with GUID_NULL fields
    // is not accepted.
    return mine == *type ? NOERROR : E_FAIL;
}

HRESULT CSourceStream::GetMediaType(int position, CMediaType* type) {
    CheckPointer(type, E_POINTER);
    CAutoLock lock(m_pFilter->pStateLock());
    if (position < 0)
        return E_INVALIDARG;
    // This is a success code, so callers need to compare against it and not just test SUCCEEDED.
    if (position > 0)
        return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(type);
}

HRESULT CSourceStream::Active() {
    CAutoLock lock(m_pFilter->pStateLock());
    // Going from paused to running comes through here with the thread already working.
    if (m_pFilter->IsActive())
        return S_FALSE;
    if (!IsConnected())
        return NOERROR;
    HRESULT hr = CBaseOutputPin::Active();  // commits the allocator
    if (FAILED(hr))
        return hr;
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    // Waits until OnThreadCreate has finished, so its error arrives here as the reply.
    hr = Init();
    if (FAILED(hr)) {
        // The thread has ended after a failed OnThreadCreate.
        Close();
        CBaseOutputPin::Inactive();
        return hr;
    }
    return Pause();
}

HRESULT CSourceStream::Inactive() {
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected())
        return NOERROR;
    // Decommitting first makes a waiting GetDeliveryBuffer fail, so the thread sees the request.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (ThreadExists()) {
        // Stop has to come before Exit, because the processing loop refuses CMD_EXIT with
        // E_UNEXPECTED. Close then joins a thread that is already on its way out. All three steps
        // run even if one fails, and the first error is reported.
        HRESULT stopped = Stop();
        HRESULT exited = Exit();
        Close();
        if (SUCCEEDED(hr) && FAILED(stopped))
            hr = stopped;
        if (SUCCEEDED(hr) && FAILED(exited))
            hr = exited;
    }
    return hr;
}

BOOL CSourceStream::CheckRequest(Command* command) {
    DWORD value = 0;
    // Only looks: the request stays pending until Reply is called, and *command is untouched when
    // there is none.
    if (!CAMThread::CheckRequest(&value))
        return FALSE;
    if (command)
        *command = static_cast<Command>(value);
    return TRUE;
}

DWORD CSourceStream::ThreadProc() {
    Command command;
    do {
        command = GetRequest();
        if (command != CMD_INIT)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (command != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        // Runs after a failed OnThreadCreate too, so an override must cope with a half-finished
        // setup.
        OnThreadDestroy();
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(NOERROR);

    do {
        command = GetRequest();
        switch (command) {
        case CMD_EXIT:
        case CMD_STOP:
            Reply(NOERROR);
            break;
        case CMD_RUN:
        case CMD_PAUSE:
            // Answered before streaming begins; otherwise the caller, Active for instance, would
            // block until the loop ended.
            Reply(NOERROR);
            DoBufferProcessingLoop();
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    } while (command != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
    OnThreadStartPlay();
    Command command = CMD_PAUSE;
    do {
        while (!CheckRequest(&command)) {
            IMediaSample* sample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
            if (FAILED(hr) || !sample) {
                // Decommitted while stopping: the stop request follows.
                Sleep(1);
                continue;
            }
            hr = FillBuffer(sample);
            // S_OK delivers and continues, S_FALSE ends the stream normally, and anything else
            // ends it with an error. The last two tell the downstream side that no more data
            // follows; a refused delivery does not. In each case our reference to the sample is
            // released, and the thread goes back to waiting in ThreadProc.
            if (hr == S_OK) {
                hr = Deliver(sample);
                sample->Release();
                // The downstream pin wants no more (S_FALSE) or failed: wait for commands.
                if (hr != S_OK)
                    return S_OK;
            } else if (hr == S_FALSE) {
                sample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                sample->Release();
                DeliverEndOfStream();
                return hr;
            }
        }
        // Pause and run keep the loop going; stop ends it, anything else is refused.
        if (command == CMD_RUN || command == CMD_PAUSE)
            Reply(NOERROR);
        else if (command != CMD_STOP)
            Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (command != CMD_STOP);
    // CMD_STOP has deliberately not been answered here: it is still pending, so ThreadProc's
    // GetRequest returns it again and sends the single reply.
    return S_FALSE;
}
