/*
 * Exercises the DirectShow memory allocator through its COM interfaces, from the granted
 * properties to the samples it hands out. The fixture creates a new allocator for each test, and
 * most tests then follow the same path: set the properties, commit, take samples, and let the last
 * reference return them to the pool. Small pools are used on purpose, so that a buffer must be
 * reused or a caller must wait. Two tests block other threads in GetBuffer and free them by
 * returning a sample or by decommitting.
 */
#include "platform/dshow/mtype.h"
#include "tests/dshow/dshow_fixture.h"

#include <atomic>
#include <future>
#include <set>

namespace {

using namespace std::chrono_literals;

class AllocatorTest : public DShowTest {
protected:
    // The base class initialises COM, so it has to run before the allocator is created.
    void SetUp() override {
        DShowTest::SetUp();
        allocator_ = create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator);
        ASSERT_TRUE(allocator_);
    }
    void TearDown() override {
        // The reference has to be gone before the base class uninitialises COM.
        allocator_.reset();
        DShowTest::TearDown();
    }

    // Returns what was granted, which can differ from the request because sizes are rounded up.
    ALLOCATOR_PROPERTIES configure(LONG buffers, LONG size, LONG align = 1, LONG prefix = 0) {
        ALLOCATOR_PROPERTIES request{buffers, size, align, prefix}, actual{};
        EXPECT_EQ(allocator_->SetProperties(&request, &actual), S_OK);
        return actual;
    }

    // A caller that ignores the returned pointer gives the sample straight back at the end of the
    // statement, so calls made only for their result leave the pool unchanged.
    ComPtr<IMediaSample> take(DWORD flags = 0, HRESULT expected = S_OK) {
        ComPtr<IMediaSample> sample;
        EXPECT_EQ(allocator_->GetBuffer(sample.put(), nullptr, nullptr, flags), expected);
        return sample;
    }

    ComPtr<IMemAllocator> allocator_;
};

TEST_F(AllocatorTest, SetPropertiesChecksAlignmentAndRoundsBuffersUp) {
    struct Case {
        LONG size, align, prefix;
        HRESULT result;
        LONG grantedSize;
    };
    // The alignment must be a positive power of two. Prefix and size are rounded up together and
    // the prefix is then taken off: 100 + 8 becomes 112 at alignment 16, which leaves 104, while
    // without a prefix 100 becomes 112.
    const Case cases[] = {
        {100, 0, 0, VFW_E_BADALIGN, 0},  {100, 3, 0, VFW_E_BADALIGN, 0},   {100, -4, 0, VFW_E_BADALIGN, 0},
        {100, 1, 0, S_OK, 100},          {100, 16, 0, S_OK, 112},          {100, 16, 8, S_OK, 104},
        {0, 1, 0, S_OK, 0},              {-1, 1, 0, E_INVALIDARG, 0},      {100, 1, -1, E_INVALIDARG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "size " << c.size << " align " << c.align << " prefix " << c.prefix);
        ALLOCATOR_PROPERTIES request{3, c.size, c.align, c.prefix}, actual{};
        EXPECT_EQ(allocator_->SetProperties(&request, &actual), c.result);
        if (c.result != S_OK) continue;
        EXPECT_EQ(actual.cBuffers, 3);
        EXPECT_EQ(actual.cbBuffer, c.grantedSize);
        EXPECT_EQ(actual.cbAlign, c.align);
        EXPECT_EQ(actual.cbPrefix, c.prefix);
        ALLOCATOR_PROPERTIES current{};
        EXPECT_EQ(allocator_->GetProperties(&current), S_OK);
        // The structure is four LONGs without padding, so comparing the raw bytes compares just
        // the values.
        EXPECT_EQ(std::memcmp(&current, &actual, sizeof current), 0);
    }
    EXPECT_EQ(allocator_->SetProperties(nullptr, nullptr), E_POINTER);
}

TEST_F(AllocatorTest, BuffersAreAlignedAndDisjointWithRoomForTheirPrefix) {
    // 1000 + 24 is 1024, already a multiple of 64, so neighbouring buffers can lie back to back
    // with no slack to hide an overlap.
    const ALLOCATOR_PROPERTIES actual = configure(4, 1000, 64, 24);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    std::vector<ComPtr<IMediaSample>> samples;
    std::vector<BYTE*> pointers;
    for (int i = 0; i < 4; ++i) {
        // The samples are kept so that all four buffers are out at once; a released one could be
        // handed out again and appear twice.
        samples.push_back(take());
        BYTE* data = nullptr;
        ASSERT_EQ(samples.back()->GetPointer(&data), S_OK);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 64, 0u);
        EXPECT_EQ(samples.back()->GetSize(), actual.cbBuffer);
        pointers.push_back(data);
    }
    // Buffers may be handed out in any address order, and the distance check only makes sense
    // between neighbours in memory.
    std::sort(pointers.begin(), pointers.end());
    for (size_t i = 1; i < pointers.size(); ++i)
        EXPECT_GE(pointers[i] - pointers[i - 1], actual.cbBuffer + actual.cbPrefix);
    // Every buffer and its prefix can be written whole (the sanitizer build checks the bounds).
    for (BYTE* data : pointers) std::memset(data - actual.cbPrefix, 0x5A, size_t(actual.cbPrefix + actual.cbBuffer));
}

TEST_F(AllocatorTest, CommitAndPropertyChangesFollowTheLifecycle) {
    // Without properties there is no size to allocate, so committing fails and the allocator stays
    // uncommitted.
    EXPECT_EQ(allocator_->Commit(), VFW_E_SIZENOTSET);
    take(0, VFW_E_NOT_COMMITTED);
    configure(2, 64);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    // Committing twice is harmless and needs no second Decommit, as the single one below shows.
    EXPECT_EQ(allocator_->Commit(), S_OK);

    ALLOCATOR_PROPERTIES request{2, 128, 1, 0}, actual{};
    EXPECT_EQ(allocator_->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
    ComPtr<IMediaSample> out = take();
    // Decommit succeeds with a sample still out. New samples are refused at once, but the
    // properties stay locked until that sample is back.
    ASSERT_EQ(allocator_->Decommit(), S_OK);
    take(0, VFW_E_NOT_COMMITTED);
    EXPECT_EQ(allocator_->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
    out.reset();
    EXPECT_EQ(allocator_->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    // The size is the newly granted one; alignment 1 leaves 128 unrounded.
    EXPECT_EQ(take()->GetSize(), 128);
}

TEST_F(AllocatorTest, GetBufferWaitsForAReturnedSample) {
    configure(2, 32);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    ComPtr<IMediaSample> first = take();
    ComPtr<IMediaSample> second = take();
    // Both buffers are out, so a call that may not wait reports a timeout instead of blocking.
    take(AM_GBF_NOWAIT, VFW_E_TIMEOUT);

    BYTE* firstData = nullptr;
    first->GetPointer(&firstData);
    std::promise<BYTE*> got;
    std::thread waiter([&] {
        IMediaSample* sample = nullptr;
        const HRESULT hr = allocator_->GetBuffer(&sample, nullptr, nullptr, 0);
        BYTE* data = nullptr;
        if (hr == S_OK) {
            sample->GetPointer(&data);
            // The sample is released before the address is published. The test only compares the
            // address and does not read through it.
            sample->Release();
        }
        got.set_value(data);
    });
    std::future<BYTE*> result = got.get_future();
    // Still being blocked after 100 ms shows that the call waits instead of failing.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    first.reset();  // the last reference sends it back to the pool
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    // The second sample is still held, so the only buffer the waiter can get is the one just
    // returned.
    EXPECT_EQ(result.get(), firstData);
    waiter.join();
}

TEST_F(AllocatorTest, DecommitReleasesEveryWaiter) {
    configure(1, 32);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    ComPtr<IMediaSample> held = take();
    std::atomic<int> failed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            IMediaSample* sample = nullptr;
            if (allocator_->GetBuffer(&sample, nullptr, nullptr, 0) == VFW_E_NOT_COMMITTED) ++failed;
            if (sample != nullptr) sample->Release();
        });
    // Gives the threads time to block. One that starts late still counts, because GetBuffer gives
    // the same error after the decommit.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(failed.load(), 0);
    ASSERT_EQ(allocator_->Decommit(), S_OK);
    // Joining first makes sure that every thread has counted before the total is read.
    for (std::thread& waiter : waiters) waiter.join();
    EXPECT_EQ(failed.load(), 3);

    // Committing again while the buffer is still out keeps the same pool.
    BYTE* heldData = nullptr;
    held->GetPointer(&heldData);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    // The pool's single buffer is still held, so nothing is free. A newly allocated pool would
    // have had one to give.
    take(AM_GBF_NOWAIT, VFW_E_TIMEOUT);
    held.reset();
    ComPtr<IMediaSample> again = take(AM_GBF_NOWAIT);
    BYTE* againData = nullptr;
    ASSERT_EQ(again->GetPointer(&againData), S_OK);
    EXPECT_EQ(againData, heldData);
}

TEST_F(AllocatorTest, SamplesKeepTheirAllocatorAndComeBackClean) {
    configure(1, 16);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    ComPtr<IMediaSample> sample = take();

    EXPECT_EQ(sample->GetSize(), 16);
    // A new sample counts as full until a shorter length is set. Lengths outside 0 to 16 are
    // refused.
    EXPECT_EQ(sample->GetActualDataLength(), 16);
    EXPECT_EQ(sample->SetActualDataLength(17), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(-1), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(5), S_OK);
    EXPECT_EQ(sample->GetActualDataLength(), 5);

    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    REFERENCE_TIME setStart = 100, setStop = 250;
    // Without a stop time, GetTime succeeds with a code of its own and reports the start plus one,
    // here 101.
    EXPECT_EQ(sample->SetTime(&setStart, nullptr), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(stop, 101);
    EXPECT_EQ(sample->SetTime(&setStart, &setStop), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, 250);
    // The media time is kept apart from the sample time, so it is still unset although SetTime has
    // been called.
    LONGLONG mediaStart = 0, mediaStop = 0;
    EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), VFW_E_MEDIA_TIME_NOT_SET);
    LONGLONG setMediaStart = 7, setMediaStop = 8;
    EXPECT_EQ(sample->SetMediaTime(&setMediaStart, &setMediaStop), S_OK);
    EXPECT_EQ(sample->GetMediaTime(&mediaStart, &mediaStop), S_OK);
    EXPECT_EQ(mediaStop, 8);

    // Each pair joins a flag's getter with its setter, so one loop checks that all three start
    // cleared and can be set.
    for (auto [is, set] : {std::pair{&IMediaSample::IsSyncPoint, &IMediaSample::SetSyncPoint},
                           std::pair{&IMediaSample::IsPreroll, &IMediaSample::SetPreroll},
                           std::pair{&IMediaSample::IsDiscontinuity, &IMediaSample::SetDiscontinuity}}) {
        EXPECT_EQ((sample.get()->*is)(), S_FALSE);
        EXPECT_EQ((sample.get()->*set)(TRUE), S_OK);
        EXPECT_EQ((sample.get()->*is)(), S_OK);
    }

    AM_MEDIA_TYPE* type = nullptr;
    // S_FALSE with a null pointer means that no type is attached, which is not an error.
    EXPECT_EQ(sample->GetMediaType(&type), S_FALSE);
    EXPECT_EQ(type, nullptr);
    BYTE format[12] = {1, 2, 3};
    AM_MEDIA_TYPE attached{};
    attached.majortype = MEDIATYPE_Video;
    attached.cbFormat = sizeof format;
    attached.pbFormat = format;
    EXPECT_EQ(sample->SetMediaType(&attached), S_OK);
    ASSERT_EQ(sample->GetMediaType(&type), S_OK);
    ASSERT_NE(type, nullptr);
    EXPECT_EQ(type->majortype, MEDIATYPE_Video);
    EXPECT_NE(type->pbFormat, format);  // a copy
    EXPECT_EQ(std::memcmp(type->pbFormat, format, sizeof format), 0);
    // The caller owns the structure and its format block, and this frees both.
    DeleteMediaType(type);
}

TEST_F(AllocatorTest, ReusedSampleStartsFresh) {
    // With a single buffer in the pool, the second take has to get the sample that the first one
    // altered.
    configure(1, 16);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    {
        ComPtr<IMediaSample> sample = take();
        REFERENCE_TIME start = 1, stop = 2;
        sample->SetTime(&start, &stop);
        sample->SetSyncPoint(TRUE);
        sample->SetDiscontinuity(TRUE);
        sample->SetActualDataLength(3);
        AM_MEDIA_TYPE attached{};
        sample->SetMediaType(&attached);
    }
    ComPtr<IMediaSample> sample = take();
    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(sample->IsDiscontinuity(), S_FALSE);
    EXPECT_EQ(sample->GetActualDataLength(), 16);
    AM_MEDIA_TYPE* type = nullptr;
    EXPECT_EQ(sample->GetMediaType(&type), S_FALSE);
}

TEST_F(AllocatorTest, ZeroByteBuffersStillCirculate) {
    // A camera without a sender asks for empty buffers: its samples must still flow.
    configure(2, 0);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    // Five rounds on two buffers only work if empty samples return to the pool like others.
    for (int i = 0; i < 5; ++i) {
        ComPtr<IMediaSample> sample = take();
        ASSERT_TRUE(sample);
        BYTE* data = nullptr;
        EXPECT_EQ(sample->GetPointer(&data), S_OK);
        // Even with nothing to store, the pointer is not null, so callers can treat it as usual.
        EXPECT_NE(data, nullptr);
        EXPECT_EQ(sample->GetSize(), 0);
    }
}

TEST_F(AllocatorTest, OutstandingSampleKeepsTheAllocatorAlive) {
    configure(1, 16);
    ASSERT_EQ(allocator_->Commit(), S_OK);
    ComPtr<IMediaSample> sample = take();
    allocator_.reset();  // the sample still holds it
    BYTE* data = nullptr;
    ASSERT_EQ(sample->GetPointer(&data), S_OK);
    // Writing the whole buffer would touch freed memory if the allocator had gone with the test's
    // own reference.
    std::memset(data, 1, 16);
    sample.reset();  // last reference: back to the pool, and the allocator goes (checked by the sanitizer build)
}

}  // namespace
