// Push sources: CSource keeps the output pins and the state lock; each CSourceStream is an output
// pin with its own streaming thread that fills and delivers samples while the filter runs.
#pragma once

#include "platform/dshow/baseclasses/amfilter.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
    CSource(const WCHAR* name, LPUNKNOWN outer, CLSID clsid, HRESULT* status);
    CSource(const WCHAR* name, LPUNKNOWN outer, CLSID clsid);
    // Deletes the pins that are still registered.
    ~CSource() override;

    int GetPinCount() override;
    CBasePin* GetPin(int index) override;

    // Called by the pins' constructors and destructors.
    HRESULT AddPin(CSourceStream* pin);
    HRESULT RemovePin(CSourceStream* pin);
    // The index of a pin, or -1.
    int FindPinNumber(IPin* pin);

    CCritSec* pStateLock() { return &m_cStateLock; }

protected:
    int m_iPins = 0;
    CSourceStream** m_paStreams = nullptr;
    CCritSec m_cStateLock;
};

class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    // Registers the pin with the filter; the registration's result goes to *status.
    CSourceStream(const WCHAR* objectName, HRESULT* status, CSource* filter, LPCWSTR pinName);
    ~CSourceStream() override;

protected:
    // Puts one sample's data and times into the sample: S_OK delivers it, S_FALSE ends the
    // stream, an error ends it with that error.
    virtual HRESULT FillBuffer(IMediaSample* sample) = 0;
    // Run on the streaming thread when it starts and when it ends.
    virtual HRESULT OnThreadCreate() { return NOERROR; }
    virtual HRESULT OnThreadDestroy() { return NOERROR; }
    // Run on the streaming thread each time delivery starts (pause or run).
    virtual HRESULT OnThreadStartPlay() { return NOERROR; }

public:
    // Start the streaming thread when the filter leaves the stopped state, end it when it stops.
    HRESULT Active() override;
    HRESULT Inactive() override;

    // The default: a single type, GetMediaType(CMediaType*).
    HRESULT CheckMediaType(const CMediaType* type) override;
    HRESULT GetMediaType(int position, CMediaType* type) override;
    virtual HRESULT GetMediaType(CMediaType* type) { return E_UNEXPECTED; }

    enum Command : DWORD { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }

protected:
    Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
    BOOL CheckRequest(Command* command);

    DWORD ThreadProc() override;
    // Fills and delivers samples until asked to stop.
    virtual HRESULT DoBufferProcessingLoop();

    CSource* m_pFilter;
};
