// The frame channel: creation rules, the shared header byte for byte, validation at open, slot
// flipping, liveness through the beats, and readers that know only the raw layout.
#include "platform/windows.h"
#include "tests/vcam/channel_support.h"
#include "tests/vcam/reference_yuv.h"
#include "vcam/frame_buffer.h"
#include "vcam/timing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

namespace {

using platform::kernel::ObjectKind;

using vcam::FrameBuffer;

// Copies the bytes out instead of casting the pointer, so a field can be read at any offset
// whatever its alignment. T decides how many bytes are read, so it has to match the width of the
// field.
template <typename T>
T at(const void* base, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(base) + offset, sizeof v);
    return v;
}

// The type of the argument decides how many bytes are written. uint16_t{64} fills two bytes, while
// a bare 64 would fill four and run over the next field, which is why callers spell out the type.
template <typename T>
void put(void* base, size_t offset, T v) {
    std::memcpy(static_cast<uint8_t*>(base) + offset, &v, sizeof v);
}

// One set of arguments for FrameBuffer::create, and whether a channel should come of it.
struct CreateCase {
    int width, height;
    float framerate;
    int format;
    bool opens;
};

TEST(FrameChannel, CreateAcceptsOnlyValidArguments) {
    // Each refused row departs from a good 640x480, 30, format 0 in one argument. 16388 is a
    // multiple of 4 and so fails for its size alone, 642 and 482 fail for not being multiples of
    // 4, and -4 fails for its sign. The accepted rows sit on the edges: 16384 and 4 on either
    // side, and a frame rate of 0.
    const CreateCase cases[] = {
        {0, 480, 30, 0, false},    {16388, 480, 30, 0, false}, {642, 480, 30, 0, false}, {-4, 480, 30, 0, false},
        {640, 0, 30, 0, false},    {640, 482, 30, 0, false},   {640, 480, -1, 0, false}, {640, 480, 30, 2, false},
        {640, 480, 30, -1, false}, {16384, 4, 30, 0, true},    {640, 480, 0, 1, true},   {4, 16384, 60, 1, true},
    };
    for (const auto& c : cases) {
        // Lives for one round only. Its destructor gives the channel name back, without which the
        // next create would be refused for a name in use instead of for its arguments.
        FrameBuffer fb = FrameBuffer::create(c.width, c.height, c.framerate, c.format);
        EXPECT_EQ(fb.header() != nullptr, c.opens) << c.width << "x" << c.height << " " << c.framerate << " " << c.format;
        EXPECT_EQ(fb.width(), c.opens ? c.width : 0);
        // A refused create must not leave the named mapping behind either.
        EXPECT_EQ(channelNameExists(), c.opens);
    }
    EXPECT_FALSE(channelNameExists());
}

TEST(FrameChannel, TheHeaderHasItsLayoutAndWritesFlipTheSlots) {
    FrameBuffer sender = FrameBuffer::create(640, 480, 29.97f, 1);
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(sender.header());
    ASSERT_NE(raw, nullptr);
    const uint32_t frameSize = 640 * 480 * 3 / 2;
    EXPECT_EQ(at<uint32_t>(raw, 0), 40u);
    EXPECT_EQ(at<uint16_t>(raw, 4), 640);
    EXPECT_EQ(at<uint16_t>(raw, 6), 480);
    EXPECT_EQ(at<float>(raw, 8), 29.97f);
    EXPECT_EQ(raw[12], 1);  // active
    EXPECT_EQ(raw[13], 0);  // no receiver yet
    EXPECT_EQ(raw[15], 0);  // receiver beat
    EXPECT_EQ(at<uint64_t>(raw, 16), 0u);
    EXPECT_EQ(at<uint32_t>(raw, 24), 1u);
    EXPECT_EQ(at<uint32_t>(raw, 28), frameSize);
    EXPECT_EQ(at<uint32_t>(raw, 32), 0u);
    EXPECT_EQ(at<uint32_t>(raw, 36), 0u);
    MEMORY_BASIC_INFORMATION info{};
    ASSERT_NE(VirtualQuery(raw, &info, sizeof info), 0u);
    EXPECT_GE(info.RegionSize, 40u + 2 * frameSize);

    // The channel is private to its user.
    struct stat st {};
    ASSERT_EQ(stat(platform::kernel::namedObjectFile(ObjectKind::Mapping, vcam::kFlvChannel.mapping).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());

    FrameBuffer receiver = FrameBuffer::open();
    ASSERT_NE(receiver.header(), nullptr);
    EXPECT_EQ(receiver.width(), 640);
    EXPECT_EQ(receiver.height(), 480);
    EXPECT_EQ(receiver.format(), 1u);
    EXPECT_EQ(receiver.framerate(), 29.97f);
    EXPECT_TRUE(receiver.isActive());

    std::vector<uint8_t> out(frameSize, 0xAA);
    uint64_t counter = 99;
    receiver.copyLatestFrame(out.data(), &counter, vcam::OutputFormatNV12);
    EXPECT_EQ(counter, 0u);  // slot 0, black before any write
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 640 * 480, [](uint8_t b) { return b == 16; }));
    EXPECT_TRUE(std::all_of(out.begin() + 640 * 480, out.end(), [](uint8_t b) { return b == 128; }));

    std::vector<uint8_t> frame(frameSize);
    fillFrame(frame, 1);
    sender.writeFrame(frame.data());
    EXPECT_EQ(at<uint32_t>(raw, 32), 1u);
    EXPECT_EQ(at<uint64_t>(raw, 16), 1u);
    EXPECT_EQ(std::memcmp(raw + 40 + frameSize, frame.data(), frameSize), 0);
    fillFrame(frame, 2);
    sender.writeFrame(frame.data());
    EXPECT_EQ(at<uint32_t>(raw, 32), 0u);
    EXPECT_EQ(at<uint64_t>(raw, 16), 2u);
    receiver.copyLatestFrame(out.data(), &counter, vcam::OutputFormatNV12);
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(out, frame);

    sender.markInactive();
    EXPECT_EQ(raw[12], 0);
    EXPECT_FALSE(receiver.isActive());
}

// Before its first frame a camera shows black in its own layout, in both slots: in NV12 luma 16 and
// chroma 128 (zero bytes would read as bright green), in RGB24 zero.
TEST(FrameChannel, ANewChannelHoldsBlackInBothSlots) {
    struct Case {
        int width, height, format;
    };
    for (const Case& c : {Case{640, 480, 1}, Case{64, 4, 1}, Case{640, 480, 0}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " format " + std::to_string(c.format));
        const size_t pixels = size_t(c.width) * c.height;
        std::vector<uint8_t> black(c.format == 1 ? pixels * 3 / 2 : pixels * 3, 0);
        if (c.format == 1) {
            const uint8_t lumaBlack = reference::clampByte(reference::lumaOf(0, 0, 0));
            const uint8_t chromaNeutral = reference::clampByte(reference::blueDifferenceOf(0, 0, 0));
            ASSERT_EQ(lumaBlack, 16);
            ASSERT_EQ(chromaNeutral, 128);
            std::fill(black.begin(), black.begin() + pixels, lumaBlack);
            std::fill(black.begin() + pixels, black.end(), chromaNeutral);
        }
        FrameBuffer sender = FrameBuffer::create(c.width, c.height, 30, c.format);
        const uint8_t* raw = reinterpret_cast<const uint8_t*>(sender.header());
        ASSERT_NE(raw, nullptr);
        EXPECT_EQ(std::memcmp(raw + 40, black.data(), black.size()), 0) << "slot 0";
        EXPECT_EQ(std::memcmp(raw + 40 + black.size(), black.data(), black.size()), 0) << "slot 1";
    }
}

// The name lives as long as any endpoint holds it, so the test lets go of the holders one at a
// time and tries a create after each.
TEST(FrameChannel, ASecondCreateFailsUntilTheLastReceiverOfTheOldChannelClosed) {
    FrameBuffer first = FrameBuffer::create(64, 64, 30, 0);
    ASSERT_NE(first.header(), nullptr);
    EXPECT_EQ(FrameBuffer::create(64, 64, 30, 0).header(), nullptr);
    FrameBuffer receiver = FrameBuffer::open();
    FrameBuffer copy = receiver;  // copies share the endpoint
    ASSERT_NE(receiver.header(), nullptr);
    first.markInactive();
    // Assigning an empty FrameBuffer drops the sender's hold; markInactive alone only changes the
    // header.
    first = FrameBuffer();
    EXPECT_EQ(FrameBuffer::create(64, 64, 30, 0).header(), nullptr);
    receiver.close();
    // Closing one object is not enough while its copy still shares the endpoint.
    EXPECT_EQ(FrameBuffer::create(64, 64, 30, 0).header(), nullptr);
    copy.close();
    EXPECT_FALSE(channelNameExists());
    EXPECT_NE(FrameBuffer::create(64, 64, 30, 0).header(), nullptr);
}

// Covers the connection byte at 13 and the receiver beat at 15, which together decide what the
// sender's isConnected answers.
TEST(FrameChannel, OpenMarksTheConnectionAndBeatsOnceAtOnce) {
    EXPECT_EQ(FrameBuffer::open().header(), nullptr);  // no sender
    FrameBuffer sender = FrameBuffer::create(64, 64, 30, 0);
    uint8_t* raw = reinterpret_cast<uint8_t*>(sender.header());
    EXPECT_FALSE(sender.isConnected());
    {
        FrameBuffer receiver = FrameBuffer::open();
        ASSERT_NE(receiver.header(), nullptr);
        EXPECT_EQ(raw[13], 3);
        EXPECT_EQ(raw[15], 1);  // before the receiver's first regular beat
        EXPECT_TRUE(sender.isConnected());
    }
    // An open turns 0 into 3, as seen above, but must leave a 1 or 2 that is already there.
    for (uint8_t kept : {1, 2}) {
        raw[13] = kept;
        uint8_t beat = raw[15];
        FrameBuffer receiver = FrameBuffer::open();
        EXPECT_EQ(raw[13], kept);
        // The cast keeps the difference in eight bits, so a beat going from 255 to 0 still counts
        // as one step.
        EXPECT_EQ(static_cast<uint8_t>(raw[15] - beat), 1);
    }
    raw[13] = 1;  // 1 means connected whatever the beats say
    EXPECT_TRUE(sender.isConnected());

    // 2 follows the receivers' beats like 3: connected while one beats, not once they went quiet.
    raw[13] = 2;
    {
        FrameBuffer receiver = FrameBuffer::open();
        ASSERT_NE(receiver.header(), nullptr);
        sleepSeconds(0.6f);  // longer than the time-out: only the beats keep it connected
        EXPECT_TRUE(sender.isConnected());
    }
    // The receiver went out of scope, so its beats have stopped. The sender needs a while to
    // notice, hence the polling.
    EXPECT_TRUE(eventually([&] { return !sender.isConnected(); }, 3.0));
    EXPECT_EQ(raw[13], 2);
    raw[13] = 1;
    EXPECT_TRUE(sender.isConnected());
}

// A header to be written by hand. mappingBytes is the size really allocated; the other numbers are
// what the header claims, and the two may disagree.
struct CraftedHeader {
    const char* what;
    uint32_t mappingBytes;
    uint32_t imageOffset;
    uint16_t width, height;
    float framerate;
    uint32_t format;
    bool opens;
};

TEST(FrameChannel, OpenRefusesAHeaderThatDoesNotFitItsMapping) {
    // One RGB24 slot is 64 * 64 * 3 = 12288 bytes, so a mapping that fits needs 40 + 2 * 12288 =
    // 24616. The "one slot short" case has 12328.
    const uint32_t rgb64 = 64 * 64 * 3;
    const CraftedHeader cases[] = {
        {"frames larger than the mapping", 4096, 40, 640, 480, 30, 0, false},
        {"one slot short", 40 + rgb64, 40, 64, 64, 30, 0, false},
        {"header not written yet", 40 + 2 * rgb64, 0, 0, 0, 0, 0, false},
        {"image offset beyond the mapping", 40 + 2 * rgb64, 1u << 30, 64, 64, 30, 0, false},
        {"negative frame rate", 40 + 2 * rgb64, 40, 64, 64, -5, 0, false},
        {"width not a multiple of 4", 40 + 2 * rgb64, 40, 62, 64, 30, 0, false},
        {"claims the mapping in full", 40 + 2 * rgb64, 40, 64, 64, 30, 0, true},
        {"unknown format", 40 + 2 * rgb64, 40, 64, 64, 30, 7, false},
        {"format 2", 40 + 2 * rgb64, 40, 64, 64, 30, 2, false},
    };
    for (const auto& c : cases) {
        HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, c.mappingBytes,
                                            vcam::kFlvChannel.mapping);
        ASSERT_NE(mapping, nullptr);
        // Creating a mapping whose name exists also returns a handle, but sets
        // ERROR_ALREADY_EXISTS. Success here proves that the memory is new and zero-filled, with
        // nothing left from the round before.
        ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
        put(view, 0, c.imageOffset);
        put(view, 4, c.width);
        put(view, 6, c.height);
        put(view, 8, c.framerate);
        // Four bytes in one go: active becomes 1, and the connection byte and both beats become 0.
        put(view, 12, uint32_t{1});
        put(view, 24, c.format);
        put(view, 28, uint32_t{0xFFFFFFFF});  // the size field itself is never trusted
        {
            // The inner scope closes the receiver before the mapping is released, so that the name
            // is free for the next round.
            FrameBuffer receiver = FrameBuffer::open();
            EXPECT_EQ(receiver.header() != nullptr, c.opens) << c.what;
            if (receiver.header()) {
                // Frames put there by hand are what the receiver copies.
                std::vector<uint8_t> first(rgb64), second(rgb64);
                fillFrame(first, 4);
                fillFrame(second, 5);
                std::memcpy(static_cast<uint8_t*>(view) + 40, first.data(), rgb64);
                std::memcpy(static_cast<uint8_t*>(view) + 40 + rgb64, second.data(), rgb64);
                // Slot 1 is made current with counter 5, so the copy has to return the second
                // frame.
                put(view, 32, uint32_t{1});
                put(view, 16, uint64_t{5});
                std::vector<uint8_t> out(rgb64);
                uint64_t counter = 0;
                receiver.copyLatestFrame(out.data(), &counter, vcam::OutputFormatRGB24);
                EXPECT_EQ(counter, 5u);
                EXPECT_EQ(out, second);
                // A slot number out of range later cannot move the copy out of the mapping: it
                // reads slot 0.
                put(view, 32, uint32_t{0x7FFFFFFF});
                // Wipes the earlier result, so that the comparison with the first frame can only
                // pass on a fresh copy.
                std::fill(out.begin(), out.end(), 0xEE);
                counter = 0;
                receiver.copyLatestFrame(out.data(), &counter, vcam::OutputFormatRGB24);
                EXPECT_EQ(counter, 5u);
                EXPECT_EQ(out, first);
            }
        }
        UnmapViewOfFile(view);
        CloseHandle(mapping);
    }
    EXPECT_FALSE(channelNameExists());
}

TEST(FrameChannel, WaitForFrameSeesNewFramesTimeOutsAndADeletedSender) {
    FrameBuffer sender = FrameBuffer::create(64, 64, 30, 0);
    FrameBuffer receiver = FrameBuffer::open();
    ASSERT_NE(receiver.header(), nullptr);
    Clock clock;
    // True means that the sender is still there, not that a frame came: the counter is still 0
    // when this returns.
    EXPECT_TRUE(receiver.waitForFrame(0, 0.5f));  // idle sender: the end of the time-out
    EXPECT_GE(clock.seconds(), 0.45);
    EXPECT_LT(clock.seconds(), 2.0);

    std::vector<uint8_t> frame(64 * 64 * 3);
    sender.writeFrame(frame.data());
    clock.restart();
    // The counter is now 1, past the 0 given as already seen, so the wait returns at once.
    EXPECT_TRUE(receiver.waitForFrame(0, 0));
    EXPECT_LT(clock.seconds(), 0.1);

    sender.markInactive();
    clock.restart();
    // Frame 1 is given as seen and the sender is inactive, so there is nothing left to wait for.
    EXPECT_FALSE(receiver.waitForFrame(1, 0));
    EXPECT_LT(clock.seconds(), 0.1);
}

// A channel whose sender's beat stands still (its sender died before the receiver came) is never
// taken for live: the receiver waits for the beat, not for the frame already there. Once found
// gone, the channel is not held again while the beat and the counter stand, nor when it is inactive.
TEST(FrameChannel, AChannelWhoseBeatStandsIsNeverTakenForLive) {
    // The channel is built by hand so that no watchdog moves the sender beat. The format at offset
    // 24 stays 0 from the zero-filled mapping, which is what makes rgb64 the right slot size.
    const uint32_t rgb64 = 64 * 64 * 3;
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 40 + 2 * rgb64,
                                        vcam::kFlvChannel.mapping);
    ASSERT_NE(mapping, nullptr);
    void* view = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0);
    put(view, 0, uint32_t{40});
    put(view, 4, uint16_t{64});
    put(view, 6, uint16_t{64});
    put(view, 8, 30.0f);
    // Stored low byte first: 01 at offset 12, 03 at 13, 07 at 14 and 00 at 15.
    put(view, 12, uint32_t{0x00070301});  // active, connected, sender beat 7
    put(view, 16, uint64_t{5});             // frames there are
    put(view, 28, rgb64);

    FrameBuffer receiver = FrameBuffer::open();
    ASSERT_NE(receiver.header(), nullptr);
    Clock clock;
    // Counter 5 is already past the 0 asked for, so a wait that looked at the counter alone would
    // return true immediately.
    EXPECT_FALSE(receiver.waitForFrame(0, 0.1f));
    EXPECT_GT(clock.seconds(), 0.4);  // the monitor's time-out, not the frame or the wait's own
    // The mark keeps the beat and counter at which the sender was found gone; openLive compares
    // the channel with it.
    const vcam::SenderMark gone = receiver.senderMark();
    EXPECT_TRUE(gone.valid);
    EXPECT_EQ(gone.senderBeat, 7);
    EXPECT_EQ(gone.frameCounter, 5u);
    receiver.close();

    EXPECT_EQ(FrameBuffer::openLive(gone).header(), nullptr);  // the same sender, standing still
    put(view, 14, uint8_t{8});                                 // its beat moved: back to life
    FrameBuffer again = FrameBuffer::openLive(gone);
    ASSERT_NE(again.header(), nullptr);
    again.close();
    // The beat is still 8 against the mark's 7, so the refusal can only come from the cleared
    // active byte.
    put(view, 12, uint8_t{0});  // deleted
    EXPECT_EQ(FrameBuffer::openLive(gone).header(), nullptr);
    EXPECT_EQ(FrameBuffer::openLive(vcam::SenderMark{}).header(), nullptr);
    EXPECT_NE(FrameBuffer::open().header(), nullptr);  // a plain open takes it all the same
    UnmapViewOfFile(view);
    CloseHandle(mapping);
    EXPECT_FALSE(channelNameExists());  // none of the refused opens held it
}

TEST(FrameChannel, AReceiverLearnsOfAKilledSenderFromItsSilentBeat) {
    auto sender = vcamHelper({"send", "64", "64", "30", "0", "0"});
    // The helper prints this line once the channel exists, so the open below cannot come too
    // early.
    ASSERT_EQ(sender->readLine(), "created");
    FrameBuffer receiver = FrameBuffer::open();
    ASSERT_NE(receiver.header(), nullptr);
    ASSERT_TRUE(receiver.waitForFrame(0, 0));
    std::vector<uint8_t> image(64 * 64 * 3);
    uint64_t counter = 0;
    receiver.copyLatestFrame(image.data(), &counter, 0);
    // A killed process runs no cleanup, so the active byte stays 1 and only the silent beat tells
    // that the sender is gone.
    sender->kill();
    sender->wait();
    // The loop takes any frame still unread and ends when the wait reports the sender gone, so the
    // time measured is that of the detection.
    Clock clock;
    while (receiver.waitForFrame(counter, 0)) receiver.copyLatestFrame(image.data(), &counter, 0);
    EXPECT_GT(clock.seconds(), 0.3);  // about 0.5 s after the last beat
    EXPECT_LT(clock.seconds(), 3.0);
    EXPECT_TRUE(receiver.isActive());  // the dead sender never cleared it
    receiver.close();
    EXPECT_FALSE(channelNameExists());  // and left nothing behind
}

// The rows are written bottom-up, and each starts 8 higher than the one before, so a picture left
// upside down would not match the reference.
TEST(FrameChannel, AnRgb24ChannelReadsAsUprightYuy2) {
    const int w = 64, h = 32;
    FrameBuffer sender = FrameBuffer::create(w, h, 30, 0);
    FrameBuffer receiver = FrameBuffer::open();
    std::vector<uint8_t> bgr(static_cast<size_t>(w) * h * 3);
    for (int row = 0; row < h; ++row)
        for (int x = 0; x < w * 3; ++x) bgr[static_cast<size_t>(row) * w * 3 + x] = static_cast<uint8_t>(row * 8 + x);
    sender.writeFrame(bgr.data());
    std::vector<uint8_t> yuy2(static_cast<size_t>(w) * h * 2);
    uint64_t counter = 0;
    receiver.copyLatestFrame(yuy2.data(), &counter, vcam::OutputFormatYUY2);
    EXPECT_EQ(counter, 1u);
    // A difference of up to 2 in a byte is allowed, for rounding in the conversion.
    EXPECT_LE(reference::maxDifference(reference::yuy2FromBottomUpBgr(bgr.data(), w, h), yuy2.data()), 2);
}

TEST(FrameChannel, AReaderThatKnowsOnlyTheRawLayoutFollowsASender) {
    // Our own picture of the shared memory, from the documented offsets alone.
    struct RawHeader {
        uint32_t imageOffset;
        uint16_t width, height;
        float framerate;
        uint8_t active, connection, senderBeat, receiverBeat;
        uint64_t frameCounter;
        uint32_t format, frameSize, currentSlot;
        uint8_t reserved[4];
    };
    auto sender = vcamHelper({"send", "320", "240", "50", "1", "1.5"});
    ASSERT_EQ(sender->readLine(), "created");
    // Not owned at first; the loop below takes and releases it around each read.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, vcam::kFlvChannel.mutex);
    HANDLE mapping = OpenFileMappingA(FILE_MAP_WRITE, FALSE, vcam::kFlvChannel.mapping);
    ASSERT_TRUE(mutex && mapping);
    auto* base = static_cast<uint8_t*>(MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0));
    ASSERT_NE(base, nullptr);
    RawHeader h;
    std::memcpy(&h, base, sizeof h);
    EXPECT_EQ(h.imageOffset, 40u);
    EXPECT_EQ(h.width, 320);
    EXPECT_EQ(h.height, 240);
    EXPECT_EQ(h.framerate, 50.0f);
    EXPECT_EQ(h.format, 1u);
    EXPECT_EQ(h.frameSize, 320u * 240 * 3 / 2);
    EXPECT_EQ(h.active, 1);

    std::vector<uint8_t> slot(h.frameSize), expected(h.frameSize);
    uint64_t lastSeen = 0;
    int framesChecked = 0;
    uint8_t firstBeat = h.senderBeat;
    Clock clock;
    while (clock.seconds() < 1.0) {
        // The header and the slot are copied under one hold of the mutex. Otherwise the sender
        // could flip slots in between, and the counter would no longer belong to the pixels.
        WaitForSingleObject(mutex, INFINITE);
        std::memcpy(&h, base, sizeof h);
        // With 115200 bytes a frame, slot 0 starts at 40 and slot 1 at 115240.
        std::memcpy(slot.data(), base + h.imageOffset + h.currentSlot * h.frameSize, h.frameSize);
        ReleaseMutex(mutex);
        // At 50 frames a second a frame lasts 20 ms and the loop looks about every 5 ms, so most
        // reads find the frame already checked.
        if (h.frameCounter > lastSeen) {
            fillFrame(expected, h.frameCounter);  // the slot holds frame number frameCounter
            EXPECT_EQ(slot, expected) << "frame " << h.frameCounter;
            lastSeen = h.frameCounter;
            ++framesChecked;
        }
        Sleep(5);
    }
    // A second holds about 50 frames; 20 leaves room for a slow machine.
    EXPECT_GE(framesChecked, 20);
    EXPECT_NE(h.senderBeat, firstBeat);
    EXPECT_EQ(sender->readLine(), "deleted");
    // The header can still be read after the sender deleted its channel, because this test's own
    // view keeps the memory alive.
    std::memcpy(&h, base, sizeof h);
    EXPECT_EQ(h.active, 0);
    UnmapViewOfFile(base);
    CloseHandle(mapping);
    CloseHandle(mutex);
    EXPECT_EQ(sender->wait(), 0);
    EXPECT_FALSE(channelNameExists());
}

TEST(FrameChannel, AProcessKilledHoldingTheMutexDoesNotBlockTheChannel) {
    FrameBuffer sender = FrameBuffer::create(64, 64, 30, 0);
    FrameBuffer receiver = FrameBuffer::open();
    auto holder = vcamHelper({"hold-mutex"});
    // Waits until the helper really has the mutex; a kill before that would test nothing.
    ASSERT_EQ(holder->readLine(), "held");
    holder->kill();
    // Makes sure that the process is gone before the write below needs the mutex.
    holder->wait();
    std::vector<uint8_t> frame(64 * 64 * 3);
    fillFrame(frame, 1);
    sender.writeFrame(frame.data());  // would hang if the dead holder still had the mutex
    ASSERT_TRUE(receiver.waitForFrame(0, 0));
    std::vector<uint8_t> out(frame.size());
    uint64_t counter = 0;
    receiver.copyLatestFrame(out.data(), &counter, 0);
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(out, frame);
    EXPECT_TRUE(eventually([&] { return sender.isConnected(); }, 1.0));  // the beats go on
}

TEST(FrameChannel, AnotherUserCannotOpenTheChannel) {
    // Only root may switch the helper to another user id.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    FrameBuffer sender = FrameBuffer::create(64, 64, 30, 0);
    ASSERT_NE(sender.header(), nullptr);
    EXPECT_EQ(runVcamHelper({"as-user", "65534", "open-channel"}), "unopened");
    // The same command under the sender's own user has to work, which shows that the refusal above
    // came from the user and not from a broken helper.
    EXPECT_EQ(runVcamHelper({"open-channel"}), "opened");
}

}  // namespace
