#include "platform/mf/sample.h"

#include <cstring>
#include <limits>
#include <optional>

#include "platform/mf/attributes.h"

namespace platform::mf::detail {

// Takes the storage returned last. It still has its old size and contents, and it is an empty
// vector when the pool has none, so the caller has to size and fill it.
std::vector<BYTE> BufferPool::take() {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    std::vector<BYTE> storage = std::move(free_.back());
    free_.pop_back();
    return storage;
}

void BufferPool::give(std::vector<BYTE> storage) {
    std::lock_guard lock(mutex_);
    // Above the limit the storage is not kept; it is freed with the parameter, after the lock is
    // released.
    if (free_.size() < kKeptBuffers) free_.push_back(std::move(storage));
}

namespace {

// Storage of fixed size with a movable current length: 0 <= current_ <= storage_.size(). The
// vector is never resized after construction, which keeps pointers from Lock valid for as long as
// the caller holds a reference.
class MemoryBuffer final : public com::ComObject<MemoryBuffer, com::Iface<IMFMediaBuffer, IID_IMFMediaBuffer>> {
public:
    MemoryBuffer(std::vector<BYTE> storage, DWORD currentLength, std::shared_ptr<BufferPool> pool)
        : storage_(std::move(storage)), current_(currentLength), pool_(std::move(pool)) {}
    ~MemoryBuffer() {
        // The buffer shares ownership of the pool, so the pool still exists here even if the
        // device that made it is gone.
        if (pool_) pool_->give(std::move(storage_));
    }

    HRESULT STDMETHODCALLTYPE Lock(BYTE** data, DWORD* maxLength, DWORD* currentLength) override {
        if (data == nullptr) return E_POINTER;
        // The mutex covers only this call, not the time until Unlock: two callers may hold the
        // pointer at once and must order their own writes.
        std::lock_guard lock(mutex_);
        *data = storage_.data();
        if (maxLength != nullptr) *maxLength = DWORD(storage_.size());
        if (currentLength != nullptr) *currentLength = current_;
        return S_OK;
    }
    // Nothing to undo, as Lock hands out the storage itself and not a copy.
    HRESULT STDMETHODCALLTYPE Unlock() override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetCurrentLength(DWORD* currentLength) override {
        if (currentLength == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        *currentLength = current_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCurrentLength(DWORD currentLength) override {
        std::lock_guard lock(mutex_);
        if (currentLength > storage_.size()) return E_INVALIDARG;
        current_ = currentLength;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMaxLength(DWORD* maxLength) override {
        // Needs no lock, because the size does not change during the buffer's life.
        if (maxLength == nullptr) return E_POINTER;
        *maxLength = DWORD(storage_.size());
        return S_OK;
    }

private:
    std::mutex mutex_;
    std::vector<BYTE> storage_;
    DWORD current_;
    std::shared_ptr<BufferPool> pool_;
};

// Copies the current bytes of a buffer to `out`.
HRESULT appendBytes(IMFMediaBuffer* buffer, std::vector<BYTE>& out) {
    // Adds after what `out` already holds, so calling it for each part in turn joins them in
    // order.
    BYTE* data = nullptr;
    DWORD length = 0;
    HRESULT hr = buffer->Lock(&data, nullptr, &length);
    if (FAILED(hr)) return hr;
    out.insert(out.end(), data, data + length);
    buffer->Unlock();
    return S_OK;
}

class Sample final : public AttributesImpl<com::ComObject<Sample, com::Iface<IMFSample, IID_IMFSample>,
                                                          com::Iface<IMFAttributes, IID_IMFAttributes>>> {
public:
    HRESULT STDMETHODCALLTYPE GetSampleFlags(DWORD* flags) override {
        if (flags == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        *flags = flags_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetSampleFlags(DWORD flags) override {
        std::lock_guard lock(mutex_);
        flags_ = flags;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSampleTime(LONGLONG* time) override {
        return getTime(time_, time, MF_E_NO_SAMPLE_TIMESTAMP);
    }
    HRESULT STDMETHODCALLTYPE SetSampleTime(LONGLONG time) override {
        std::lock_guard lock(mutex_);
        time_ = time;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSampleDuration(LONGLONG* duration) override {
        return getTime(duration_, duration, MF_E_NO_SAMPLE_DURATION);
    }
    HRESULT STDMETHODCALLTYPE SetSampleDuration(LONGLONG duration) override {
        std::lock_guard lock(mutex_);
        duration_ = duration;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        *count = DWORD(buffers_.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferByIndex(DWORD index, IMFMediaBuffer** buffer) override {
        if (buffer == nullptr) return E_POINTER;
        *buffer = nullptr;
        std::lock_guard lock(mutex_);
        if (index >= buffers_.size()) return E_INVALIDARG;
        *buffer = ComPtr<IMFMediaBuffer>(buffers_[index]).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConvertToContiguousBuffer(IMFMediaBuffer** buffer) override {
        if (buffer == nullptr) return E_POINTER;
        *buffer = nullptr;
        std::lock_guard lock(mutex_);
        if (buffers_.empty()) return E_UNEXPECTED;
        if (buffers_.size() > 1) {
            std::vector<BYTE> joined;
            for (const auto& part : buffers_)
                if (HRESULT hr = appendBytes(part.get(), joined); FAILED(hr)) return hr;
            if (joined.size() > std::numeric_limits<DWORD>::max()) return E_OUTOFMEMORY;
            ComPtr<IMFMediaBuffer> single;
            if (HRESULT hr = createMemoryBuffer(std::move(joined), nullptr, single.put()); FAILED(hr)) return hr;
            buffers_.clear();
            buffers_.push_back(std::move(single));
        }
        *buffer = ComPtr<IMFMediaBuffer>(buffers_.front()).detach();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE AddBuffer(IMFMediaBuffer* buffer) override {
        if (buffer == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        buffers_.emplace_back(buffer, true);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveBufferByIndex(DWORD index) override {
        std::lock_guard lock(mutex_);
        if (index >= buffers_.size()) return E_INVALIDARG;
        buffers_.erase(buffers_.begin() + index);
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RemoveAllBuffers() override {
        std::lock_guard lock(mutex_);
        buffers_.clear();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTotalLength(DWORD* totalLength) override {
        if (totalLength == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        DWORD total = 0;
        for (const auto& part : buffers_) {
            DWORD length = 0;
            part->GetCurrentLength(&length);
            total += length;
        }
        *totalLength = total;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CopyToBuffer(IMFMediaBuffer* buffer) override {
        if (buffer == nullptr) return E_POINTER;
        std::vector<BYTE> joined;
        {
            std::lock_guard lock(mutex_);
            for (const auto& part : buffers_)
                if (HRESULT hr = appendBytes(part.get(), joined); FAILED(hr)) return hr;
        }
        BYTE* data = nullptr;
        DWORD maxLength = 0;
        if (HRESULT hr = buffer->Lock(&data, &maxLength, nullptr); FAILED(hr)) return hr;
        HRESULT hr = S_OK;
        if (joined.size() > maxLength)
            hr = MF_E_BUFFERTOOSMALL;
        else if (!joined.empty())
            std::memcpy(data, joined.data(), joined.size());
        buffer->Unlock();
        return SUCCEEDED(hr) ? buffer->SetCurrentLength(DWORD(joined.size())) : hr;
    }

private:
    HRESULT getTime(const std::optional<LONGLONG>& field, LONGLONG* out, HRESULT missing) {
        if (out == nullptr) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (!field) return missing;
        *out = *field;
        return S_OK;
    }

    std::mutex mutex_;
    DWORD flags_ = 0;
    std::optional<LONGLONG> time_;
    std::optional<LONGLONG> duration_;
    std::vector<ComPtr<IMFMediaBuffer>> buffers_;
};

}  // namespace

// Takes over the storage and treats it as completely filled: its size becomes both the maximum and
// the current length. With a null pool the storage is simply freed with the buffer.
HRESULT createMemoryBuffer(std::vector<BYTE> storage, std::shared_ptr<BufferPool> pool, IMFMediaBuffer** buffer) {
    // Lengths are DWORDs in the interface, so a larger size would be cut off.
    if (storage.size() > std::numeric_limits<DWORD>::max()) return E_INVALIDARG;
    const DWORD length = DWORD(storage.size());
    return com::createInstance<MemoryBuffer>(nullptr, IID_IMFMediaBuffer, reinterpret_cast<void**>(buffer),
                                             std::move(storage), length, std::move(pool));
}

HRESULT createSample(IMFSample** sample) {
    return com::createInstance<Sample>(nullptr, IID_IMFSample, reinterpret_cast<void**>(sample));
}

}  // namespace platform::mf::detail

extern "C" {

HRESULT STDAPICALLTYPE MFCreateSample(IMFSample** sample) { return platform::mf::detail::createSample(sample); }

// A new buffer of maxLength bytes with current length 0.
HRESULT STDAPICALLTYPE MFCreateMemoryBuffer(DWORD maxLength, IMFMediaBuffer** buffer) {
    if (buffer == nullptr) return E_POINTER;
    *buffer = nullptr;
    std::vector<BYTE> storage;
    // An exception must not leave a function with C linkage that reports errors as HRESULT, so it
    // is turned into one here.
    try {
        storage.resize(maxLength);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    HRESULT hr = platform::mf::detail::createMemoryBuffer(std::move(storage), nullptr, buffer);
    // createMemoryBuffer counts the whole storage as filled; without this a reader would take the
    // zeroed bytes for data.
    if (SUCCEEDED(hr)) (*buffer)->SetCurrentLength(0);
    return hr;
}
}
