// Test doubles for driving the camera pin directly: a media sample over a buffer of a chosen size,
// an allocator that grants chosen buffer sizes, and an outer object for aggregation.
#pragma once

#include "platform/dshow/dshow.h"

#include <atomic>
#include <vector>

namespace filtertest {

template <class Interface>
class FakeUnknown : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    std::atomic<ULONG> references{1};
};

// A sample over a buffer of `size` bytes with `guard` bytes after it, all filled with 0xAA.
class FakeSample : public FakeUnknown<IMediaSample> {
public:
    explicit FakeSample(size_t size, size_t guard = 64) : bytes(size + guard, 0xAA), size_(size) {}

    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override {
        *buffer = bytes.data();
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return static_cast<LONG>(size_); }
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
        *start = this->start;
        *end = stop;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* end) override {
        this->start = *start;
        stop = *end;
        ++timesSet;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return syncPoint ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL value) override {
        syncPoint = value;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL) override { return S_OK; }
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return actual; }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override {
        actual = length;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** type) override {
        *type = nullptr;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG*, LONGLONG*) override { return E_NOTIMPL; }

    // Bytes after the first `from` that are no longer 0xAA.
    size_t touchedFrom(size_t from) const {
        size_t touched = 0;
        for (size_t i = from; i < bytes.size(); ++i) touched += bytes[i] != 0xAA;
        return touched;
    }

    std::vector<BYTE> bytes;
    REFERENCE_TIME start = -1, stop = -1;
    BOOL syncPoint = FALSE;
    LONG actual = -1;
    int timesSet = 0;

private:
    size_t size_;
};

// Grants `granted` bytes per buffer whatever is asked, or fails SetProperties with `failure`.
class FakeAllocator : public FakeUnknown<IMemAllocator> {
public:
    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
        asked = *request;
        if (FAILED(failure)) return failure;
        *actual = *request;
        if (granted >= 0) actual->cbBuffer = granted;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* properties) override {
        *properties = asked;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE Decommit() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample*) override { return S_OK; }

    LONG granted = -1;  // -1: what is asked
    HRESULT failure = S_OK;
    ALLOCATOR_PROPERTIES asked{};
};

// An outer object that records what the inner one asks of it.
class FakeOuter : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        ++queries;
        lastQuery = riid;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    std::atomic<ULONG> references{1};
    int queries = 0;
    IID lastQuery{};
};

}  // namespace filtertest
