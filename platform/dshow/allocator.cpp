// CLSID_MemoryAllocator: a fixed pool of equally sized sample buffers in one block of memory.
// Samples go back to the pool when their last reference is released; while a sample is out it
// holds a reference on the allocator, so the pool outlives every sample handed out.
#include "platform/dshow/internal.h"
#include "platform/dshow/mtype.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

namespace {

using platform::com::ComObject;
using platform::com::Iface;
using platform::com::queryInterfaces;

constexpr LONG kMaxAlign = 65536;  // the allocation granularity a buffer can ask for

class MemoryAllocator;

// One sample exists per buffer, made with the pool and reused until the pool is freed. It counts
// its own references instead of using ComObject, because the last Release must put it back in the
// pool rather than delete it.
class MediaSample final : public IMediaSample {
public:
    MediaSample(MemoryAllocator* owner, BYTE* buffer, LONG size) : owner_(owner), buffer_(buffer), size_(size) {}
    // The buffer is not freed here: it is a slice of the allocator's block, which freePool frees
    // as a whole.
    ~MediaSample() { DeleteMediaType(type_); }

    // Called by the allocator when it hands the sample out.
    void prepare() {
        actual_ = size_;
        timeValid_ = stopValid_ = mediaTimeValid_ = false;
        start_ = stop_ = mediaStart_ = mediaStop_ = 0;
        syncPoint_ = preroll_ = discontinuity_ = false;
        DeleteMediaType(type_);
        type_ = nullptr;
        // This one reference belongs to the caller of GetBuffer, which therefore makes no AddRef
        // on the sample.
        references_.store(1);
    }

    bool outstanding = false;  // guarded by the allocator's mutex

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        return queryInterfaces<Iface<IMediaSample, IID_IMediaSample>>(this, riid, object);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** buffer) override {
        if (buffer == nullptr) return E_POINTER;
        *buffer = buffer_;
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return size_; }

    // Both pointers are required, even when no stop time is set. A start of 500 without a stop
    // gives 500 and 501 with VFW_S_NO_STOP_TIME, a success code, so a caller that tests only for
    // failure still gets a usable interval.
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
        if (start == nullptr || stop == nullptr) return E_POINTER;
        if (!timeValid_) return VFW_E_SAMPLE_TIME_NOT_SET;
        *start = start_;
        if (!stopValid_) {
            *stop = start_ + 1;
            return VFW_S_NO_STOP_TIME;
        }
        *stop = stop_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override {
        if (start == nullptr) {
            timeValid_ = stopValid_ = false;
            return S_OK;
        }
        timeValid_ = true;
        start_ = *start;
        stopValid_ = stop != nullptr;
        stop_ = stop != nullptr ? *stop : 0;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return syncPoint_ ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL value) override {
        syncPoint_ = value != FALSE;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return preroll_ ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL value) override {
        preroll_ = value != FALSE;
        return S_OK;
    }

    LONG STDMETHODCALLTYPE GetActualDataLength() override { return actual_; }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override {
        if (length < 0 || length > size_) return VFW_E_BUFFER_OVERFLOW;
        actual_ = length;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** type) override {
        if (type == nullptr) return E_POINTER;
        *type = nullptr;
        if (type_ == nullptr) return S_FALSE;
        *type = CreateMediaType(type_);
        return *type != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) override {
        if (type == nullptr) {
            DeleteMediaType(type_);
            type_ = nullptr;
            return S_OK;
        }
        // The copy is made before the old type goes, so a failed allocation leaves the sample
        // unchanged.
        AM_MEDIA_TYPE* copy = CreateMediaType(type);
        if (copy == nullptr) return E_OUTOFMEMORY;
        DeleteMediaType(type_);
        type_ = copy;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return discontinuity_ ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL value) override {
        discontinuity_ = value != FALSE;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* stop) override {
        if (start == nullptr || stop == nullptr) return E_POINTER;
        if (!mediaTimeValid_) return VFW_E_MEDIA_TIME_NOT_SET;
        *start = mediaStart_;
        *stop = mediaStop_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* stop) override {
        if (start == nullptr) {
            mediaTimeValid_ = false;
            return S_OK;
        }
        // Unlike SetTime, this needs both ends. The check comes before the writes, so an earlier
        // media time survives the error.
        if (stop == nullptr) return E_POINTER;
        mediaStart_ = *start;
        mediaStop_ = *stop;
        mediaTimeValid_ = true;
        return S_OK;
    }

private:
    MemoryAllocator* const owner_;
    BYTE* const buffer_;
    const LONG size_;
    std::atomic<ULONG> references_{0};
    LONG actual_ = 0;
    bool timeValid_ = false, stopValid_ = false, mediaTimeValid_ = false;
    REFERENCE_TIME start_ = 0, stop_ = 0;
    LONGLONG mediaStart_ = 0, mediaStop_ = 0;
    bool syncPoint_ = false, preroll_ = false, discontinuity_ = false;
    AM_MEDIA_TYPE* type_ = nullptr;
};

// The pool is either absent (block_ null), committed, or decommitted but kept because samples are
// still out. mutex_ guards this state and both lists: samples_ owns every sample, while free_
// holds those ready to hand out.
class MemoryAllocator final : public ComObject<MemoryAllocator, Iface<IMemAllocator, IID_IMemAllocator>> {
public:
    ~MemoryAllocator() { freePool(); }

    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override {
        if (request == nullptr || actual == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        if (committed_) return VFW_E_ALREADY_COMMITTED;
        if (outstandingLocked() != 0) return VFW_E_BUFFERS_OUTSTANDING;
        const LONG align = request->cbAlign;
        // The alignment must be a power of two: 16 & 15 is 0 and passes, 24 & 23 is 16 and fails.
        // Zero fails too, so a caller must ask for at least 1.
        if (align < 1 || align > kMaxAlign || (align & (align - 1)) != 0) return VFW_E_BADALIGN;
        if (request->cBuffers < 0 || request->cbBuffer < 0 || request->cbPrefix < 0) return E_INVALIDARG;
        // Each buffer plus its prefix fills a whole number of alignment units; the slack goes to the
        // buffer, so the granted size may exceed the request.
        int64_t slot = int64_t(request->cbBuffer) + request->cbPrefix;
        // With cbBuffer 1000, cbPrefix 10, cbAlign 16 and 3 buffers, 1010 rounds up to a slot of
        // 1024 and the prefix to a first offset of 16. The total is 16 + 3 * 1024 = 3088, cbBuffer
        // is granted as 1014, and the buffers lie at 16, 1040 and 2064, each with room for its 10
        // prefix bytes before it.
        slot = (slot + align - 1) / align * align;
        const int64_t firstOffset = (int64_t(request->cbPrefix) + align - 1) / align * align;
        const int64_t total = firstOffset + slot * request->cBuffers;
        // The sums are done in 64 bits and cannot overflow there, given non-negative LONG inputs
        // and the alignment limit. The whole block must fit a LONG, and a request that does not is
        // refused before the present settings change.
        if (slot > std::numeric_limits<LONG>::max() || total > std::numeric_limits<LONG>::max())
            return E_INVALIDARG;
        freePool();
        properties_.cBuffers = request->cBuffers;
        properties_.cbBuffer = LONG(slot - request->cbPrefix);
        properties_.cbAlign = align;
        properties_.cbPrefix = request->cbPrefix;
        slot_ = slot;
        firstOffset_ = firstOffset;
        propertiesSet_ = true;
        *actual = properties_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* properties) override {
        if (properties == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *properties = properties_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Commit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (committed_) return S_OK;
        // Sizes must have been agreed first. A count of zero passes SetProperties but is refused
        // here.
        if (!propertiesSet_ || properties_.cBuffers <= 0) return VFW_E_SIZENOTSET;
        // After a decommit with buffers still out the pool is still there and is used again.
        if (block_ == nullptr) {
            // A pool that survived a decommit needs no rebuilding, since SetProperties refuses a
            // new layout while samples are out.
            const HRESULT hr = allocatePool();
            if (FAILED(hr)) return hr;
        }
        committed_ = true;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Decommit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!committed_) return S_OK;
        committed_ = false;
        // While samples are out their memory must stay valid, so the pool is kept and
        // ReleaseBuffer frees it when the last one returns.
        if (outstandingLocked() == 0) freePool();
        available_.notify_all();  // waiters in GetBuffer fail now
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** sample, REFERENCE_TIME*, REFERENCE_TIME*,
                                        DWORD flags) override {
        if (sample == nullptr) return E_POINTER;
        *sample = nullptr;
        MediaSample* taken = nullptr;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // The state is tested again after each wake-up: another thread may have taken the
            // sample, the wake-up may be spurious, or Decommit may have run. Testing committed_
            // first makes a waiter fail even if a sample is free.
            for (;;) {
                if (!committed_) return VFW_E_NOT_COMMITTED;
                if (!free_.empty()) break;
                if ((flags & AM_GBF_NOWAIT) != 0) return VFW_E_TIMEOUT;
                available_.wait(lock);
            }
            taken = free_.front();
            free_.erase(free_.begin());
            taken->outstanding = true;
            taken->prepare();
        }
        AddRef();  // released when the sample comes back
        *sample = taken;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override {
        if (sample == nullptr) return E_POINTER;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            MediaSample* ours = nullptr;
            // The pointer is only compared, not dereferenced, until it is found among the pool's
            // own samples. A foreign sample, or one already returned, gives E_INVALIDARG, so the
            // free list gets no duplicates.
            for (MediaSample* candidate : samples_)
                if (static_cast<IMediaSample*>(candidate) == sample) ours = candidate;
            if (ours == nullptr || !ours->outstanding) return E_INVALIDARG;
            ours->outstanding = false;
            ours->SetMediaType(nullptr);
            free_.push_back(ours);
            // The last sample back after a decommit frees the pool, this sample included, so ours
            // must not be used below.
            if (!committed_ && outstandingLocked() == 0) freePool();
            available_.notify_one();
        }
        // The lock's scope has to end before this call, because a mutex must not be destroyed
        // while it is held.
        Release();  // the reference the sample held; may destroy the allocator
        return S_OK;
    }

private:
    // Every sample is either in free_ or handed out, so the difference is the number out. It is 0
    // when there is no pool. The caller holds mutex_.
    size_t outstandingLocked() const { return samples_.size() - free_.size(); }

    HRESULT allocatePool() {
        // posix_memalign needs a power of two that is a multiple of the pointer size. A cbAlign of
        // 1 does not qualify, so the platform's largest natural alignment is the lower limit.
        const size_t alignment = std::max<size_t>(size_t(properties_.cbAlign), alignof(std::max_align_t));
        const size_t bytes = size_t(firstOffset_ + slot_ * properties_.cBuffers);
        void* block = nullptr;
        if (posix_memalign(&block, alignment, bytes == 0 ? 1 : bytes) != 0) return E_OUTOFMEMORY;
        std::memset(block, 0, bytes);
        try {
            // Reserving first means that push_back cannot throw once a sample has been made, so no
            // sample is lost between new and samples_.
            samples_.reserve(size_t(properties_.cBuffers));
            free_.reserve(size_t(properties_.cBuffers));
            for (LONG i = 0; i < properties_.cBuffers; ++i) {
                BYTE* data = static_cast<BYTE*>(block) + firstOffset_ + slot_ * i;
                samples_.push_back(new MediaSample(this, data, properties_.cbBuffer));
                free_.push_back(samples_.back());
            }
        } catch (const std::bad_alloc&) {
            // freePool works on block_, so the block is handed over first. The samples made so far
            // are deleted along with it.
            block_ = block;
            freePool();
            return E_OUTOFMEMORY;
        }
        block_ = block;
        return S_OK;
    }

    // Needs mutex_ held, except in the destructor, and no sample out, since it deletes them all.
    // In the destructor none can be out, as each would still hold a reference. Without a pool it
    // does nothing.
    void freePool() {
        for (MediaSample* sample : samples_) delete sample;
        samples_.clear();
        free_.clear();
        std::free(block_);
        block_ = nullptr;
    }

    std::mutex mutex_;
    std::condition_variable available_;
    ALLOCATOR_PROPERTIES properties_{0, 0, 0, 0};
    bool propertiesSet_ = false;
    bool committed_ = false;
    int64_t slot_ = 0;         // distance between two buffers
    int64_t firstOffset_ = 0;  // offset of the first buffer in the block (room for its prefix)
    void* block_ = nullptr;
    std::vector<MediaSample*> samples_;
    std::vector<MediaSample*> free_;
};

ULONG STDMETHODCALLTYPE MediaSample::Release() {
    // A sample given back directly through ReleaseBuffer may still see a late Release: ignore it.
    ULONG current = references_.load();
    // The count does not go below zero. A failed exchange reloads current; after a successful one
    // it still holds the old count, so current - 1 is the new one.
    do {
        if (current == 0) return 0;
    } while (!references_.compare_exchange_weak(current, current - 1));
    if (current - 1 != 0) return current - 1;
    owner_->ReleaseBuffer(this);  // may delete this sample
    return 0;
}

const platform::com::BuiltinClass memoryAllocatorClass(CLSID_MemoryAllocator,
                                                       platform::com::createInstance<MemoryAllocator>);

}  // namespace
