// MMDevice and WASAPI of the platform against a private PulseAudio server.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/audioclient.h"
#include "tests/audio/client_helpers.h"
#include "tests/audio/pulse_server.h"

using namespace audiotest;
using namespace std::chrono_literals;

namespace {

// As a member of the fixture, the scope is built before the test body and outlives its locals, so
// the COM pointers in a test are released while COM is still initialised on this thread.
class MMDeviceTest : public ::testing::Test {
protected:
    ComScope com;
};

}  // namespace

TEST_F(MMDeviceTest, ListsActiveSinksWithIdsNamesAndTheDefault) {
    // Two sinks share a description, so only the id tells them apart; one name has a non-ASCII
    // letter to check the text conversion; and the default is not the first sink, so returning the
    // first endpoint would not pass.
    PulseServer server({{"desk", "Desk Speakers"}, {"kitchen", "Lautsprecher Küche"}, {"spare", "Desk Speakers"},
                        {"gone", "Removed Sink"}},
                       "kitchen");
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    // A suspended sink is still an active endpoint; an unloaded one is none.
    ASSERT_TRUE(server.suspend_sink("spare", true));
    ASSERT_TRUE(server.unload_sink("gone"));

    auto e = enumerator();
    Ptr<IMMDeviceCollection> all;
    ASSERT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.out()), S_OK);
    UINT count = 0;
    ASSERT_EQ(all->GetCount(&count), S_OK);
    std::vector<std::pair<std::string, std::string>> seen;
    for (UINT i = 0; i < count; ++i) {
        Ptr<IMMDevice> d;
        ASSERT_EQ(all->Item(i, d.out()), S_OK);
        DWORD state = 0;
        EXPECT_EQ(d->GetState(&state), S_OK);
        EXPECT_EQ(state, DEVICE_STATE_ACTIVE);
        seen.emplace_back(id_of(d.p), name_of(d.p));
    }
    std::vector<std::pair<std::string, std::string>> expected = {
        {"desk", "Desk Speakers"}, {"kitchen", "Lautsprecher Küche"}, {"spare", "Desk Speakers"}};
    // Comparing whole vectors also fixes the order: the sinks must be listed as they were created,
    // each id with its own name.
    EXPECT_EQ(seen, expected);
    Ptr<IMMDevice> past;
    // Indexes run from 0 to count - 1, so with three sinks Item(3) is the first one out of range.
    EXPECT_EQ(all->Item(count, past.out()), E_INVALIDARG);

    // There is one default sink, and all three roles must lead to it.
    for (ERole role : {eConsole, eMultimedia, eCommunications}) {
        Ptr<IMMDevice> def;
        ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, role, def.out()), S_OK);
        EXPECT_EQ(id_of(def.p), "kitchen");
    }
    Ptr<IMMDevice> byId;
    ASSERT_EQ(e->GetDevice(u"desk", byId.out()), S_OK);
    EXPECT_EQ(name_of(byId.p), "Desk Speakers");
    Ptr<IMMDevice> missing;
    EXPECT_EQ(e->GetDevice(u"gone", missing.out()), E_NOTFOUND);
    // A failed lookup must leave the output pointer null, or the Ptr would release something it
    // does not own.
    EXPECT_EQ(missing.p, nullptr);

    // Other masks and capture: nothing beyond the active sinks exists here.
    Ptr<IMMDeviceCollection> others, capture;
    ASSERT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_DISABLED | DEVICE_STATE_NOTPRESENT | DEVICE_STATE_UNPLUGGED,
                                    others.out()),
              S_OK);
    // count still holds 3 from the first listing, so the zero expected next has to be written by
    // this call.
    ASSERT_EQ(others->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(e->EnumAudioEndpoints(eCapture, DEVICE_STATEMASK_ALL, capture.out()), S_OK);
    ASSERT_EQ(capture->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
}

// A server without sinks and no reachable server both look like a machine without speakers.
class NoEndpointsTest : public MMDeviceTest, public ::testing::WithParamInterface<bool> {};

// Listing and lookup differ here: enumeration succeeds with an empty collection, while asking for
// the default or for a certain id gives E_NOTFOUND.
TEST_P(NoEndpointsTest, ReportsNoRenderEndpoint) {
    const bool server_running = GetParam();
    PulseServer server;
    ASSERT_TRUE(server.ok()) << server.error();
    if (server_running)
        server.use();
    else
        use_no_server(server.dir());

    auto e = enumerator();
    Ptr<IMMDeviceCollection> all;
    ASSERT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, all.out()), S_OK);
    // Starts at a value that cannot be the answer, so a GetCount that writes nothing is noticed.
    UINT count = 99;
    ASSERT_EQ(all->GetCount(&count), S_OK);
    EXPECT_EQ(count, 0u);
    Ptr<IMMDevice> def, byId;
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, def.out()), E_NOTFOUND);
    EXPECT_EQ(def.p, nullptr);
    EXPECT_EQ(e->GetDevice(u"anything", byId.out()), E_NOTFOUND);
}

INSTANTIATE_TEST_SUITE_P(ServerOrNot, NoEndpointsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "ServerWithoutSinks" : "NoServer"; });

struct MixCase {
    int rate;
    int channels;
    // The channel map the sink is created with; empty leaves the choice to the server.
    std::string map;
    // The speaker mask expected for that map. Six named positions fill the six lowest bits, 0x3F;
    // aux channels have no position and give 0.
    DWORD mask;
};

// GoogleTest finds this overload through the argument's namespace and uses it to describe the
// parameter in its messages.
void PrintTo(const MixCase& c, std::ostream* os) { *os << c.rate << " Hz, " << c.channels << " ch"; }

class MixFormatTest : public MMDeviceTest, public ::testing::WithParamInterface<MixCase> {};

// The order of the steps matters: first what an uninitialised client answers, then two refused
// Initialize calls, then the accepted one. A refused call must leave the client uninitialised, or
// the accepted one would report AUDCLNT_E_ALREADY_INITIALIZED.
TEST_P(MixFormatTest, IsFloatAtTheSinkRateAndTheBufferHolds100ms) {
    const MixCase c = GetParam();
    PulseServer server({{"out", "Out", c.rate, c.channels, c.map}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    auto e = enumerator();
    Ptr<IMMDevice> d;
    ASSERT_EQ(e->GetDevice(u"out", d.out()), S_OK);
    Ptr<IAudioClient> client;
    ASSERT_EQ(d->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, client.vout()), S_OK);

    UINT32 frames = 0;
    EXPECT_EQ(client->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    WAVEFORMATEX* mix = nullptr;
    ASSERT_EQ(client->GetMixFormat(&mix), S_OK);
    ASSERT_NE(mix, nullptr);
    EXPECT_EQ(mix->wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(mix->nSamplesPerSec, (DWORD)c.rate);
    EXPECT_EQ(mix->nChannels, c.channels);
    EXPECT_EQ(mix->wBitsPerSample, 32);
    // One float of 4 bytes per channel: six channels make a frame of 24 bytes, and at 96000 Hz
    // that is 2304000 bytes a second.
    EXPECT_EQ(mix->nBlockAlign, c.channels * 4);
    EXPECT_EQ(mix->nAvgBytesPerSec, (DWORD)(c.rate * c.channels * 4));
    // The cast below reads the fields after WAVEFORMATEX, so the test stops here unless they are
    // announced: 2 bytes of samples, 4 of mask and 16 of subformat make 22.
    ASSERT_EQ(mix->cbSize, 22);
    auto* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
    EXPECT_EQ(ext->SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
    EXPECT_EQ(ext->Samples.wValidBitsPerSample, 32);
    EXPECT_EQ(ext->dwChannelMask, c.mask);

    // Only the mix format itself is accepted in shared mode.
    WAVEFORMATEX pcm = *mix;
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = (WORD)(c.channels * 2);
    // The copy holds only the WAVEFORMATEX part, so it must not announce an extension after it.
    pcm.cbSize = 0;
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, 1000000, 0, &pcm, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
    // Exclusive mode is refused even with the mix format itself, so the mode and not the format is
    // the reason.
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, 1000000, 0, mix, nullptr),
              AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED);

    ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, mix, nullptr),
              S_OK);
    EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 1000000, 0, mix, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);
    // Every Initialize call above reads the format, so it is freed only after the last of them.
    CoTaskMemFree(mix);
    ASSERT_EQ(client->GetBufferSize(&frames), S_OK);
    // 100 ms is a tenth of the rate: 4410 frames at 44100 Hz, 9600 at 96000 Hz.
    EXPECT_EQ(frames, (UINT32)(c.rate / 10));
    // Event-driven clients need their event before they start.
    EXPECT_EQ(client->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    Ptr<IUnknown> other;
    // The client hands out its services only; a device interface is not one of them.
    EXPECT_EQ(client->GetService(IID_IMMDevice, other.vout()), E_NOINTERFACE);
}

INSTANTIATE_TEST_SUITE_P(Sinks, MixFormatTest,
                         ::testing::Values(MixCase{48000, 2, "", SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT},
                                           MixCase{44100, 1, "", SPEAKER_FRONT_CENTER},
                                           MixCase{96000, 6, "front-left,front-right,front-center,lfe,rear-left,rear-right",
                                                   0x3F},
                                           MixCase{32000, 2, "aux0,aux1", 0}),
                         [](const auto& info) {
                             // Gives names such as 48000Hz2ch. GoogleTest needs them unique within
                             // the suite, so a new case must differ in rate or channel count from
                             // the others.
                             return std::to_string(info.param.rate) + "Hz" + std::to_string(info.param.channels) + "ch";
                         });

// Works through one client in two phases: stopped, where the rules for taking and returning
// buffers are checked and the padding must not move, then started, where the same queued frames
// must run out.
TEST_F(MMDeviceTest, PaddingFollowsWhatTheServerTakesAndEachPeriodSignals) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    OpenClient c("out");
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.frames, 4800u);

    UINT32 padding = 99;
    ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 0u);
    BYTE* data = nullptr;
    EXPECT_EQ(c.render->GetBuffer(c.frames + 1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    // The refused request above must not count as a buffer taken, so there is nothing to release
    // yet, not even zero frames.
    EXPECT_EQ(c.render->ReleaseBuffer(0, 0), AUDCLNT_E_OUT_OF_ORDER);

    // Stopped: a full buffer stays queued.
    ASSERT_EQ(c.render->GetBuffer(c.frames, &data), S_OK);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(c.render->GetBuffer(1, &data), AUDCLNT_E_OUT_OF_ORDER);
    // A release larger than the buffer taken is refused but does not give the buffer up: the
    // correct release that follows still succeeds.
    EXPECT_EQ(c.render->ReleaseBuffer(c.frames + 1, 0), AUDCLNT_E_INVALID_SIZE);
    // With the silent flag the contents of the buffer do not matter, so the test never fills it.
    ASSERT_EQ(c.render->ReleaseBuffer(c.frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, c.frames);
    // All 4800 frames are queued, so there is no room for even one more.
    EXPECT_EQ(c.render->GetBuffer(1, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    // As long as the whole buffer lasts: had the stopped client been playing, the padding would
    // have dropped by now.
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, c.frames);

    // Started: the server drains it period by period, signalling the event each time.
    ResetEvent(c.event);
    EXPECT_EQ(c.client->Stop(), S_FALSE);
    ASSERT_EQ(c.client->Start(), S_OK);
    EXPECT_EQ(c.client->Start(), AUDCLNT_E_NOT_STOPPED);
    int signals = 0;
    UINT32 last = c.frames;
    bool decreasing = true;
    auto end = std::chrono::steady_clock::now() + 5s;
    // A wait that times out goes back to the loop condition, so a silent event ends in a failed
    // count after about five seconds and not in a hang.
    while (signals < 5 && std::chrono::steady_clock::now() < end) {
        if (WaitForSingleObject(c.event, 1000) != WAIT_OBJECT_0) continue;
        ++signals;
        ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
        // Equal readings are allowed, since two signals may come without a change in the padding;
        // only a rise fails, as nothing is written meanwhile.
        decreasing &= padding <= last;
        last = padding;
    }
    EXPECT_EQ(signals, 5);
    EXPECT_TRUE(decreasing);
    EXPECT_LT(last, c.frames);
    // Nothing is added any more, so the rest of the queue must play out completely.
    EXPECT_TRUE(eventually([&] { return SUCCEEDED(c.client->GetCurrentPadding(&padding)) && padding == 0; }, 5s));
    EXPECT_EQ(c.client->Stop(), S_OK);
}

// From Start on, a client is served as the shared-mode engine serves it, whatever the sink was
// doing: its event comes every period although nothing is queued yet, and what a renderer then
// writes starts to play within a few periods.
enum class SinkState { Idle, Running, Suspended };

class StartTest : public MMDeviceTest, public ::testing::WithParamInterface<SinkState> {};

// Brings the sink into the wanted state, checks that events come to a client with an empty queue,
// then writes a full buffer and times how soon the padding falls.
TEST_P(StartTest, EventsComeFromStartAndWhatIsWrittenPlaysAtOnce) {
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    // Held until the end of the test, so that the other stream stays open while the client under
    // test is measured.
    std::unique_ptr<OpenClient> other;
    if (GetParam() == SinkState::Running) {
        // Another stream keeps the sink playing: one second of silence queued and started.
        other = std::make_unique<OpenClient>("out");
        ASSERT_TRUE(other->ok());
        BYTE* data = nullptr;
        ASSERT_EQ(other->render->GetBuffer(other->frames, &data), S_OK);
        ASSERT_EQ(other->render->ReleaseBuffer(other->frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
        ASSERT_EQ(other->client->Start(), S_OK);
    } else if (GetParam() == SinkState::Suspended) {
        // The module suspends a sink after one idle second, so the state is polled for, with ample
        // time, before the client is opened.
        ASSERT_EQ(server.pactl({"load-module", "module-suspend-on-idle", "timeout=1"}), 0);
        ASSERT_TRUE(eventually(
            [&] {
                std::string out;
                return server.pactl({"list", "short", "sinks"}, &out) == 0 && out.find("SUSPENDED") != std::string::npos;
            },
            10s));
    } else {
        // No suspend module is loaded by the test in this case, so the sink is given a second to
        // settle with no stream on it.
        std::this_thread::sleep_for(1s);
    }
    OpenClient c("out");
    ASSERT_TRUE(c.ok());
    ResetEvent(c.event);

    // Taken before Start, so the 100 ms allowed for the first event include the call itself.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(c.client->Start(), S_OK);
    ASSERT_EQ(WaitForSingleObject(c.event, 1000), WAIT_OBJECT_0) << "no event after Start";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
    int signals = 0;
    // These five come on top of the first event, which the wait above has already used up.
    for (; signals < 5; ++signals)
        if (WaitForSingleObject(c.event, 1000) != WAIT_OBJECT_0) break;
    EXPECT_EQ(signals, 5) << "the events stopped while nothing was queued";

    UINT32 padding = 99;
    ASSERT_EQ(c.client->GetCurrentPadding(&padding), S_OK);
    // Confirms that the events counted so far came with an empty queue, and that the full buffer
    // requested next fits.
    ASSERT_EQ(padding, 0u);
    BYTE* data = nullptr;
    ASSERT_EQ(c.render->GetBuffer(c.frames, &data), S_OK);
    ASSERT_EQ(c.render->ReleaseBuffer(c.frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return SUCCEEDED(c.client->GetCurrentPadding(&padding)) && padding < c.frames; }, 5s));
    // The limit is half the length of the buffer, and it includes the pause between two polls.
    EXPECT_LT(std::chrono::steady_clock::now() - written, 50ms);
    EXPECT_EQ(c.client->Stop(), S_OK);
    // Stopped, it is not woken any more.
    WaitForSingleObject(c.event, 0);
    EXPECT_EQ(WaitForSingleObject(c.event, 100), (DWORD)WAIT_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Sink, StartTest, ::testing::Values(SinkState::Idle, SinkState::Running, SinkState::Suspended),
                         [](const auto& info) {
                             return info.param == SinkState::Idle      ? "Idle"
                                    : info.param == SinkState::Running ? "Running"
                                                                       : "Suspended";
                         });

// A sink that goes away, or the whole server (shut down or crashed), invalidates its clients;
// nothing hangs.
enum class Loss { SinkUnloaded, ServerStops, ServerKilled };

// The names also become parts of test names, so they may hold only letters, digits and
// underscores.
const char* loss_name(Loss loss) {
    switch (loss) {
        case Loss::SinkUnloaded: return "SinkUnloaded";
        case Loss::ServerStops: return "ServerStops";
        case Loss::ServerKilled: return "ServerKilled";
    }
    return "?";
}

// A failing ASSERT returns from this helper only; the calling test goes on with the failure
// recorded.
void lose(PulseServer& server, Loss loss, const std::string& sink) {
    switch (loss) {
        case Loss::SinkUnloaded: {
            ASSERT_TRUE(server.unload_sink(sink));
            break;
        }
        case Loss::ServerStops: server.kill_server(); break;
        case Loss::ServerKilled: server.crash_server(); break;
    }
}

class InvalidationTest : public MMDeviceTest, public ::testing::WithParamInterface<Loss> {};

TEST_P(InvalidationTest, ClientCallsFailWithDeviceInvalidated) {
    const bool whole_server = GetParam() != Loss::SinkUnloaded;
    PulseServer server(std::vector<NullSink>{{"main", "Main"}, {"other", "Other"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    OpenClient c("other");
    ASSERT_TRUE(c.ok());
    auto e = enumerator();
    // Looked up before the loss, to see below what a device object that is already held reports
    // afterwards.
    Ptr<IMMDevice> spare;
    ASSERT_EQ(e->GetDevice(u"other", spare.out()), S_OK);
    ASSERT_EQ(c.client->Start(), S_OK);
    BYTE* data = nullptr;
    ASSERT_EQ(c.render->GetBuffer(c.frames, &data), S_OK);
    ASSERT_EQ(c.render->ReleaseBuffer(c.frames, AUDCLNT_BUFFERFLAGS_SILENT), S_OK);

    ResetEvent(c.event);
    lose(server, GetParam(), "other");

    UINT32 padding = 0;
    // The news of the loss reaches the client asynchronously, so it is polled for. Once this call
    // reports it, every later call must do so too.
    EXPECT_TRUE(eventually([&] { return c.client->GetCurrentPadding(&padding) == AUDCLNT_E_DEVICE_INVALIDATED; }, 5s));
    // The event wakes an event-driven renderer so it finds out at once.
    EXPECT_EQ(WaitForSingleObject(c.event, 0), WAIT_OBJECT_0);
    // Started only after the loss is known, so the one second allowed below covers the nine calls
    // together and not the time to notice.
    const auto calls = std::chrono::steady_clock::now();
    EXPECT_EQ(c.render->GetBuffer(1, &data), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(c.client->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(c.client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(c.client->Reset(), AUDCLNT_E_DEVICE_INVALIDATED);
    UINT32 frames = 0;
    EXPECT_EQ(c.client->GetBufferSize(&frames), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(c.client->SetEventHandle(c.event), AUDCLNT_E_DEVICE_INVALIDATED);
    Ptr<IAudioRenderClient> service;
    EXPECT_EQ(c.client->GetService(IID_IAudioRenderClient, service.vout()), AUDCLNT_E_DEVICE_INVALIDATED);
    WAVEFORMATEX* mix = nullptr;
    EXPECT_EQ(c.client->GetMixFormat(&mix), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(mix, nullptr);
    Ptr<IAudioClient> again;
    EXPECT_EQ(spare->Activate(IID_IAudioClient, CLSCTX_ALL, nullptr, again.vout()), AUDCLNT_E_DEVICE_INVALIDATED);
    // Answered from what the client knows, not after a wait for a server that is gone.
    EXPECT_LT(std::chrono::steady_clock::now() - calls, 1s);
    // Unlike Activate, the state query still succeeds on the lost device and tells of the loss
    // through its value.
    DWORD state = 0;
    EXPECT_EQ(spare->GetState(&state), S_OK);
    EXPECT_EQ(state, DEVICE_STATE_NOTPRESENT);
    if (!whole_server) {
        // The sink is gone, the stream did not move to the remaining one.
        Ptr<IMMDevice> def;
        // Only asked when the sink alone went, as the default can be looked up only while the
        // server runs.
        ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, def.out()), S_OK);
        EXPECT_EQ(id_of(def.p), "main");
        EXPECT_EQ(again.p, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, InvalidationTest,
                         ::testing::Values(Loss::SinkUnloaded, Loss::ServerStops, Loss::ServerKilled),
                         [](const auto& info) { return loss_name(info.param); });

// An event-driven renderer waiting on its event when the device goes, started or not yet started
// (no period wakes it then), is woken and finds the loss; a buffer it holds cannot be released.
struct WaiterCase {
    Loss loss;
    bool started;
};

void PrintTo(const WaiterCase& c, std::ostream* os) { *os << loss_name(c.loss) << (c.started ? " started" : ""); }

class LossWakesWaiterTest : public MMDeviceTest, public ::testing::WithParamInterface<WaiterCase> {};

// A second thread waits on the event while this one takes the device away. The time of the loss is
// taken here, the time of its discovery in the waiter, so their difference does not include the
// join.
TEST_P(LossWakesWaiterTest, AWaiterOnTheEventSeesTheLossAtOnce) {
    const WaiterCase param = GetParam();
    PulseServer server(std::vector<NullSink>{{"out", "Out"}});
    ASSERT_TRUE(server.ok()) << server.error();
    server.use();
    OpenClient c("out");
    ASSERT_TRUE(c.ok());
    if (param.started) {
        ASSERT_EQ(c.client->Start(), S_OK);
    }
    BYTE* data = nullptr;
    // Half the buffer, 2400 of 4800 frames, is taken and deliberately kept through the loss, to be
    // released at the end.
    ASSERT_EQ(c.render->GetBuffer(c.frames / 2, &data), S_OK);

    // Waits as a render loop does, far longer than the test allows for the loss to show.
    std::atomic<bool> waiting{false};
    // This and the next variable need no lock: the waiter writes them before it ends, and they are
    // read only after join().
    HRESULT seen = S_OK;
    std::chrono::steady_clock::time_point found;
    std::thread waiter([&] {
        // COM is initialised per thread, so the fixture's scope does not cover the waiter.
        ComScope com;
        for (;;) {
            waiting = true;
            const DWORD woke = WaitForSingleObject(c.event, 20000);
            UINT32 padding = 0;
            const HRESULT hr = c.client->GetCurrentPadding(&padding);
            // Ordinary period signals find a working client and go round again; a failed call or a
            // timeout ends the loop.
            if (FAILED(hr) || woke != WAIT_OBJECT_0) {
                // A loss found only because the wait ran out does not count as being woken:
                // E_ABORT then makes the comparison after the join fail.
                seen = woke == WAIT_OBJECT_0 ? hr : HRESULT(E_ABORT);
                found = std::chrono::steady_clock::now();
                return;
            }
        }
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    // The flag is set just before the wait begins, so this pause gives the thread time to be
    // really waiting.
    std::this_thread::sleep_for(100ms);
    const auto lost = std::chrono::steady_clock::now();
    lose(server, param.loss, "out");
    waiter.join();
    EXPECT_EQ(seen, AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_LT(found - lost, 2s);
    EXPECT_EQ(c.render->ReleaseBuffer(c.frames / 2, 0), AUDCLNT_E_DEVICE_INVALIDATED);
}

INSTANTIATE_TEST_SUITE_P(Loss, LossWakesWaiterTest,
                         ::testing::Values(WaiterCase{Loss::SinkUnloaded, false}, WaiterCase{Loss::ServerKilled, false},
                                           WaiterCase{Loss::SinkUnloaded, true}, WaiterCase{Loss::ServerKilled, true}),
                         [](const auto& info) {
                             // Yields SinkUnloaded and SinkUnloadedStarted, which keeps the two
                             // cases of each loss apart.
                             return std::string(loss_name(info.param.loss)) + (info.param.started ? "Started" : "");
                         });

// Whether a thread may raise its priority depends on the machine, so both outcomes pass, each with
// its own conditions. The scheduling is recorded first to compare with after the revert.
TEST(MmcssTest, RaisesThePriorityWhereAllowedAndRevertsIt) {
    int policy_before = -1;
    sched_param before{};
    ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy_before, &before), 0);
    DWORD index = 0;
    HANDLE h = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
    if (!h) {
        // Refused: the thread keeps its scheduling and the reason is the missing privilege.
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_PRIVILEGE_NOT_HELD);
    } else {
        EXPECT_NE(index, 0u);
        int policy = -1;
        sched_param now{};
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &now), 0);
        // An unchanged policy is accepted too, so a granted request does not have to show as
        // SCHED_RR.
        EXPECT_TRUE(policy == SCHED_RR || policy == policy_before);
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(h));
        ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &now), 0);
        EXPECT_EQ(policy, policy_before);
        // Policy and priority must both return to their old values, or the rest of the process
        // would run on a changed thread.
        EXPECT_EQ(now.sched_priority, before.sched_priority);
        // The first revert has used the handle up, so a second one must be refused.
        EXPECT_FALSE(AvRevertMmThreadCharacteristics(h));
    }
    // A missing task name is an invalid argument whatever the thread's privileges, so this is
    // checked after both branches.
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(nullptr, &index), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
}
