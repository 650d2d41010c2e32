// The filter graph with the test source (an in-process server) and the sample sink.
#include "platform/dshow/mtype.h"
#include "platform/dshow/sink.h"
#include "tests/dshow/dshow_fixture.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace testsource;

// What one callback saw, copied out so that the test can check it later without holding pointers
// into the frame.
struct Received {
    LONG length;
    LONG bufferSize;
    HRESULT timeResult;
    REFERENCE_TIME start, stop;
    BOOL syncPoint;
    bool contentOk;
    GUID subtype;
    LONG width, height;
};

// Gathers frames on the thread that delivers them while the test thread waits. The mutex guards
// samples, and the list is not cleared between runs, so counts add up over several runs.
struct Collector {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Received> samples;

    // The sink takes a plain function and a context pointer, so this is static and finds its
    // collector through the context.
    static void callback(void* context, const SampleSinkFrame* frame) {
        auto* self = static_cast<Collector*>(context);
        Received r{frame->length, frame->bufferSize, frame->timeResult, frame->start, frame->stop, frame->syncPoint,
                   true, frame->mediaType->subtype, 0, 0};
        // The source stamps sample i with i * kInterval and fills it with the byte i, so a start
        // of 2 * kInterval calls for a frame full of 2.
        const int index = int(frame->start / kInterval);
        for (LONG i = 0; i < frame->length; ++i)
            if (frame->data[i] != BYTE(index)) r.contentOk = false;
        // The format block is only read as a video header if it is large enough. Otherwise width
        // and height stay 0.
        if (frame->mediaType->cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(frame->mediaType->pbFormat);
            r.width = info->bmiHeader.biWidth;
            r.height = info->bmiHeader.biHeight;
        }
        // The lock is taken after the bytes have been checked, so the test thread is not held up
        // by that loop.
        std::lock_guard<std::mutex> lock(self->mutex);
        self->samples.push_back(r);
        self->changed.notify_all();
    }

    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is also tested before waiting, so frames that arrived earlier count. The
        // result is false if 10 seconds pass first.
        return changed.wait_for(lock, 10s, [&] { return samples.size() >= count; });
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples.size();
    }
};

// A media type together with the header it points to. pbFormat holds the address of this object's
// own info, so a copy would still refer to the original; use each object where it was built.
struct VideoType {
    AM_MEDIA_TYPE type{};
    VIDEOINFOHEADER info{};
    VideoType(GUID subtype, LONG width, LONG height, GUID format = FORMAT_VideoInfo) {
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        info.bmiHeader.biHeight = height;
        type.majortype = MEDIATYPE_Video;
        type.subtype = subtype;
        type.formattype = format;
        type.cbFormat = sizeof info;
        type.pbFormat = reinterpret_cast<BYTE*>(&info);
    }
};

// The returned pointer keeps the pin alive. When it is used as a temporary, that lasts until the
// end of the whole calling expression.
ComPtr<IPin> findPin(IBaseFilter* filter, const char16_t* id) {
    ComPtr<IPin> pin;
    EXPECT_EQ(filter->FindPin(id, pin.put()), S_OK);
    return pin;
}

class GraphTest : public DShowTest {
protected:
    void SetUp() override {
        DShowTest::SetUp();
        // The source is created through COM by its class id, so its library has to be registered
        // first.
        registerTestSourceServer();
        graph_ = create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
        ASSERT_TRUE(graph_);
        ASSERT_EQ(graph_->QueryInterface(IID_IMediaControl, control_.putVoid()), S_OK);
        source_ = create<IBaseFilter>(CLSID_TestSource, IID_IBaseFilter);
        ASSERT_TRUE(source_);
    }
    void TearDown() override {
        // Stopping comes first, so that no thread still delivers to the collector. The interfaces
        // then have to be released before the base class uninitialises COM.
        if (control_) control_->Stop();
        control_.reset();
        graph_.reset();
        source_.reset();
        sink_.reset();
        DShowTest::TearDown();
    }

    // With a null type the sink takes whatever is offered. The collector's address becomes the
    // callback context, so it has to outlive delivery.
    void makeSink(const AM_MEDIA_TYPE* accepted) {
        ASSERT_EQ(CreateSampleSink(accepted, &Collector::callback, &collector_, sink_.put()), S_OK);
    }

    // Returns the result of Connect unchecked, because some tests expect it to fail.
    HRESULT addAndConnect() {
        EXPECT_EQ(graph_->AddFilter(source_.get(), u"Source"), S_OK);
        EXPECT_EQ(graph_->AddFilter(sink_.get(), u"Sink"), S_OK);
        return graph_->Connect(findPin(source_.get(), u"Out").get(), findPin(sink_.get(), u"In").get());
    }

    OAFilterState state() {
        // -1 is none of the filter states, so a value that was not written cannot pass for one.
        OAFilterState value = -1;
        EXPECT_EQ(control_->GetState(0, &value), S_OK);
        return value;
    }

    ComPtr<IGraphBuilder> graph_;
    ComPtr<IMediaControl> control_;
    ComPtr<IBaseFilter> source_;
    ComPtr<IBaseFilter> sink_;
    Collector collector_;
};

TEST_F(GraphTest, RunDeliversEverySampleToTheCallback) {
    VideoType wanted(MEDIASUBTYPE_RGB24, kWidth, kHeight);
    makeSink(&wanted.type);
    ASSERT_EQ(addAndConnect(), S_OK);

    AM_MEDIA_TYPE connected{};
    ASSERT_EQ(findPin(sink_.get(), u"In")->ConnectionMediaType(&connected), S_OK);
    EXPECT_EQ(connected.lSampleSize, ULONG(kImageSize));  // the source's own type, not the sink's pattern
    // Frees the format block that the call allocated; the structure itself is on the stack.
    FreeMediaType(connected);

    EXPECT_EQ(state(), State_Stopped);
    ASSERT_EQ(control_->Run(), S_OK);
    EXPECT_EQ(state(), State_Running);
    ComPtr<IReferenceClock> clock;
    EXPECT_EQ(sink_->GetSyncSource(clock.put()), S_OK);
    EXPECT_TRUE(clock);  // the graph's clock went to every filter

    // Waiting for the full number before stopping matters, since Stop would cut off samples not
    // yet delivered.
    ASSERT_TRUE(collector_.waitFor(kSampleCount));
    ASSERT_EQ(control_->Stop(), S_OK);
    EXPECT_EQ(state(), State_Stopped);

    std::lock_guard<std::mutex> lock(collector_.mutex);
    // The count is exact, so extra samples fail too, and the loop below can index without going
    // past the end.
    ASSERT_EQ(collector_.samples.size(), size_t(kSampleCount));
    for (int i = 0; i < kSampleCount; ++i) {
        SCOPED_TRACE(i);
        const Received& r = collector_.samples[size_t(i)];
        EXPECT_EQ(r.length, sampleLength(i));
        EXPECT_GE(r.bufferSize, kImageSize);
        EXPECT_EQ(r.timeResult, S_OK);
        EXPECT_EQ(r.start, i * kInterval);
        // Each sample ends where the next one starts, so the timeline has no gaps.
        EXPECT_EQ(r.stop, (i + 1) * kInterval);
        EXPECT_TRUE(r.syncPoint);
        EXPECT_TRUE(r.contentOk);
        EXPECT_EQ(r.subtype, MEDIASUBTYPE_RGB24);
        EXPECT_EQ(r.width, kWidth);
        EXPECT_EQ(r.height, kHeight);
    }
}

TEST_F(GraphTest, SinkWithoutTypeTakesTheFirstOffer) {
    makeSink(nullptr);
    ASSERT_EQ(addAndConnect(), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
    // One sample is enough here, as the question is only whether a sink without a pattern connects
    // and receives.
    ASSERT_TRUE(collector_.waitFor(1));
    ASSERT_EQ(control_->Stop(), S_OK);
}

TEST_F(GraphTest, SinkRefusesTypesThatDoNotMatch) {
    // Each entry differs from the offered type in one respect: subtype, width, the sign of the
    // height (negative means top row first) or the format type.
    const VideoType refused[] = {
        VideoType(MEDIASUBTYPE_YUY2, kWidth, kHeight),
        VideoType(MEDIASUBTYPE_RGB24, kWidth * 2, kHeight),
        VideoType(MEDIASUBTYPE_RGB24, kWidth, -kHeight),
        VideoType(MEDIASUBTYPE_RGB24, kWidth, kHeight, FORMAT_VideoInfo2),
    };
    for (const VideoType& wanted : refused) {
        ComPtr<IBaseFilter> sink;
        ASSERT_EQ(CreateSampleSink(&wanted.type, &Collector::callback, &collector_, sink.put()), S_OK);
        ComPtr<IPin> input = findPin(sink.get(), u"In");
        VideoType offered(MEDIASUBTYPE_RGB24, kWidth, kHeight);
        EXPECT_EQ(input->QueryAccept(&offered.type), S_FALSE);
        EXPECT_EQ(input->ReceiveConnection(findPin(source_.get(), u"Out").get(), &offered.type),
                  VFW_E_TYPE_NOT_ACCEPTED);
        // The sink still takes its own pattern, so the refusals above come from the mismatch and
        // not from a sink that refuses everything.
        EXPECT_EQ(input->QueryAccept(&wanted.type), S_OK);
    }
    // Through the graph the output pin runs out of types.
    VideoType other(MEDIASUBTYPE_RGB24, kWidth, kHeight + 2);
    makeSink(&other.type);
    // Asked directly, the sink reports a refused type. Connect tries what the output pin offers
    // and reports that nothing was left.
    EXPECT_EQ(addAndConnect(), VFW_E_NO_ACCEPTABLE_TYPES);
    ComPtr<IPin> peer;
    // A failed attempt must leave the pin unconnected.
    EXPECT_EQ(findPin(sink_.get(), u"In")->ConnectedTo(peer.put()), VFW_E_NOT_CONNECTED);
}

TEST_F(GraphTest, StopEndsDeliveryAndTheGraphCanRunAgain) {
    makeSink(nullptr);
    ASSERT_EQ(addAndConnect(), S_OK);
    ASSERT_EQ(control_->Run(), S_OK);
    ASSERT_TRUE(collector_.waitFor(2));
    ASSERT_EQ(control_->Stop(), S_OK);
    const size_t afterStop = collector_.count();
    // Samples still on their way would arrive during this pause and change the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector_.count(), afterStop);  // the streaming thread was joined

    ASSERT_EQ(control_->Pause(), S_OK);
    EXPECT_EQ(state(), State_Paused);
    ASSERT_EQ(control_->Run(), S_OK);
    // The frames of the first run are still in the list, so this asks for a complete new sequence
    // after the restart.
    ASSERT_TRUE(collector_.waitFor(afterStop + kSampleCount));
}

TEST_F(GraphTest, FiltersGetUniqueNamesAndCanBeFoundAndRemoved) {
    makeSink(nullptr);
    EXPECT_EQ(graph_->AddFilter(source_.get(), u"Camera"), S_OK);
    // This is a success code: the filter is added, but under a changed name, "Camera 0001" as seen
    // below.
    EXPECT_EQ(graph_->AddFilter(sink_.get(), u"Camera"), VFW_S_DUPLICATE_NAME);
    // The name is free, but the filter is already in the graph.
    EXPECT_EQ(graph_->AddFilter(sink_.get(), u"Again"), E_INVALIDARG);

    FILTER_INFO info{};
    ASSERT_EQ(sink_->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(std::u16string(info.achName), u"Camera 0001");
    EXPECT_NE(info.pGraph, nullptr);
    // QueryFilterInfo adds a reference to the graph, which the caller has to release.
    if (info.pGraph != nullptr) info.pGraph->Release();

    ComPtr<IBaseFilter> found;
    ASSERT_EQ(graph_->FindFilterByName(u"Camera 0001", found.put()), S_OK);
    EXPECT_EQ(found.get(), sink_.get());
    EXPECT_EQ(graph_->FindFilterByName(u"Nothing", found.put()), VFW_E_NOT_FOUND);

    ComPtr<IEnumFilters> filters;
    ASSERT_EQ(graph_->EnumFilters(filters.put()), S_OK);
    IBaseFilter* listed[3] = {};
    ULONG fetched = 0;
    // Three were asked for and two exist, so the call hands over both and returns S_FALSE.
    EXPECT_EQ(filters->Next(3, listed, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 2u);
    // Each returned pointer carries a reference that belongs to the caller.
    for (ULONG i = 0; i < fetched; ++i) listed[i]->Release();

    ASSERT_EQ(graph_->Connect(findPin(source_.get(), u"Out").get(), findPin(sink_.get(), u"In").get()), S_OK);
    // Removing a connected filter also breaks its connection at the other end, which the source's
    // pin confirms.
    ASSERT_EQ(graph_->RemoveFilter(sink_.get()), S_OK);
    ComPtr<IPin> peer;
    EXPECT_EQ(findPin(source_.get(), u"Out")->ConnectedTo(peer.put()), VFW_E_NOT_CONNECTED);
    ASSERT_EQ(sink_->QueryFilterInfo(&info), S_OK);
    EXPECT_EQ(info.pGraph, nullptr);
    EXPECT_EQ(graph_->RemoveFilter(sink_.get()), VFW_E_NOT_FOUND);
}

TEST_F(GraphTest, ConnectionsNeedFiltersInTheGraphAndAStoppedGraph) {
    makeSink(nullptr);
    ComPtr<IPin> out = findPin(source_.get(), u"Out");
    ComPtr<IPin> in = findPin(sink_.get(), u"In");
    // Neither filter has been added yet.
    EXPECT_EQ(graph_->ConnectDirect(out.get(), in.get(), nullptr), VFW_E_NOT_IN_GRAPH);
    // A filter can be added without a name.
    ASSERT_EQ(graph_->AddFilter(source_.get(), nullptr), S_OK);
    ASSERT_EQ(graph_->AddFilter(sink_.get(), nullptr), S_OK);
    EXPECT_EQ(graph_->ConnectDirect(in.get(), out.get(), nullptr), VFW_E_INVALID_DIRECTION);
    VideoType yuy2(MEDIASUBTYPE_YUY2, kWidth, kHeight);
    // With a type given, only that one is tried, so the refusal comes back as it is. The pins stay
    // free for the next attempt.
    EXPECT_EQ(graph_->ConnectDirect(out.get(), in.get(), &yuy2.type), VFW_E_TYPE_NOT_ACCEPTED);
    VideoType rgb(MEDIASUBTYPE_RGB24, kWidth, kHeight);
    ASSERT_EQ(graph_->ConnectDirect(out.get(), in.get(), &rgb.type), S_OK);
    EXPECT_EQ(out->Connect(in.get(), nullptr), VFW_E_ALREADY_CONNECTED);

    ASSERT_EQ(control_->Run(), S_OK);
    // Changing connections needs a stopped graph, even though running it changed nothing about the
    // pins.
    EXPECT_EQ(graph_->Disconnect(in.get()), VFW_E_NOT_STOPPED);
    EXPECT_EQ(graph_->Reconnect(out.get()), VFW_E_NOT_STOPPED);
    ASSERT_EQ(control_->Stop(), S_OK);
    EXPECT_EQ(graph_->Reconnect(out.get()), S_OK);
    // Disconnect acts on one pin, so both ends are released in turn. The repeated call finds
    // nothing to undo and returns S_FALSE.
    EXPECT_EQ(graph_->Disconnect(in.get()), S_OK);
    EXPECT_EQ(graph_->Disconnect(out.get()), S_OK);
    EXPECT_EQ(graph_->Disconnect(in.get()), S_FALSE);
}

TEST_F(GraphTest, SinkReceiveFollowsItsState) {
    makeSink(nullptr);
    ASSERT_EQ(addAndConnect(), S_OK);
    ComPtr<IMemInputPin> input;
    ASSERT_EQ(findPin(sink_.get(), u"In")->QueryInterface(IID_IMemInputPin, input.putVoid()), S_OK);
    ComPtr<IMemAllocator> none;
    // The sink has no allocator to offer, so the other side has to bring one.
    EXPECT_EQ(input->GetAllocator(none.put()), VFW_E_NO_ALLOCATOR);
    EXPECT_EQ(input->ReceiveCanBlock(), S_OK);

    ComPtr<IMemAllocator> allocator = create<IMemAllocator>(CLSID_MemoryAllocator, IID_IMemAllocator);
    // A single sample is enough, as the test passes the same one to Receive again and again.
    ALLOCATOR_PROPERTIES request{1, 16, 1, 0}, actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    ComPtr<IMediaSample> sample;
    ASSERT_EQ(allocator->GetBuffer(sample.put(), nullptr, nullptr, 0), S_OK);

    EXPECT_EQ(input->Receive(sample.get()), VFW_E_WRONG_STATE);  // stopped
    // The sink is driven on its own and the graph never runs, so this sample is the only one the
    // collector gets.
    ASSERT_EQ(sink_->Pause(), S_OK);
    EXPECT_EQ(input->Receive(sample.get()), S_OK);
    EXPECT_EQ(collector_.count(), 1u);
    // The sample was never given a time, and the sink passes that result on to the callback.
    EXPECT_EQ(collector_.samples[0].timeResult, VFW_E_SAMPLE_TIME_NOT_SET);

    ComPtr<IPin> in = findPin(sink_.get(), u"In");
    EXPECT_EQ(in->BeginFlush(), S_OK);
    // During a flush the sample is turned away with S_FALSE, which is not an error code.
    EXPECT_EQ(input->Receive(sample.get()), S_FALSE);
    EXPECT_EQ(in->EndFlush(), S_OK);

    // A sample announcing a type the sink does not take is refused; one it takes changes the type.
    VideoType yuy2(MEDIASUBTYPE_YUY2, kWidth, kHeight);
    VideoType rgb(MEDIASUBTYPE_RGB24, kWidth, kHeight);
    ComPtr<IBaseFilter> picky;
    ASSERT_EQ(CreateSampleSink(&rgb.type, &Collector::callback, &collector_, picky.put()), S_OK);
    ComPtr<IMemInputPin> pickyInput;
    ComPtr<IPin> pickyPin = findPin(picky.get(), u"In");
    ASSERT_EQ(pickyPin->QueryInterface(IID_IMemInputPin, pickyInput.putVoid()), S_OK);
    // Only the second sink's pin is told about this connection; the source's pin stays connected
    // to the first sink.
    ASSERT_EQ(pickyPin->ReceiveConnection(findPin(source_.get(), u"Out").get(), &rgb.type), S_OK);
    ASSERT_EQ(picky->Run(0), S_OK);
    sample->SetMediaType(&yuy2.type);
    EXPECT_EQ(pickyInput->Receive(sample.get()), VFW_E_INVALIDMEDIATYPE);
    VideoType rgbAgain(MEDIASUBTYPE_RGB24, kWidth, kHeight);
    // Marks this type so that it can be recognised later. The sink's pattern has 0 here and still
    // accepts it, so the frame time plays no part in the match.
    rgbAgain.info.AvgTimePerFrame = 1234;
    sample->SetMediaType(&rgbAgain.type);
    EXPECT_EQ(pickyInput->Receive(sample.get()), S_OK);
    AM_MEDIA_TYPE now{};
    ASSERT_EQ(pickyPin->ConnectionMediaType(&now), S_OK);
    // The value shows that the accepted sample's type has replaced the one agreed on when
    // connecting.
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(now.pbFormat)->AvgTimePerFrame, 1234);
    FreeMediaType(now);
    ASSERT_EQ(picky->Stop(), S_OK);
    EXPECT_EQ(pickyPin->Disconnect(), S_OK);
    EXPECT_EQ(sink_->Stop(), S_OK);
}

TEST_F(GraphTest, ClockCountsMonotonicTimeIn100ns) {
    ComPtr<IMediaFilter> graphFilter;
    ASSERT_EQ(graph_->QueryInterface(IID_IMediaFilter, graphFilter.putVoid()), S_OK);
    // Gives the graph a clock without having to run it.
    ASSERT_EQ(graph_->SetDefaultSyncSource(), S_OK);
    ComPtr<IReferenceClock> clock;
    ASSERT_EQ(graphFilter->GetSyncSource(clock.put()), S_OK);
    ASSERT_TRUE(clock);
    REFERENCE_TIME first = 0, second = 0;
    // GetTime may return S_FALSE when the time has not moved since the last call, so any success
    // code is accepted.
    EXPECT_TRUE(SUCCEEDED(clock->GetTime(&first)));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(SUCCEEDED(clock->GetTime(&second)));
    EXPECT_GE(second - first, 500000);    // at least the 50 ms slept
    EXPECT_LT(second - first, 50000000);  // and nowhere near 5 s
}

}  // namespace
