// The frame channel: a named mutex and a named shared-memory mapping holding a 40-byte header and
// two frame slots. One sender writes frames; any number of receivers copy the newest one. Each
// open endpoint beats its own counter byte and monitors the other side's.
#pragma once

#include "vcam/frame_format.h"
#include "vcam/kernel_objects.h"
#include "vcam/watchdog.h"

#include <cstddef>
#include <cstdint>

namespace vcam {

// Layout that copyLatestFrame produces.
enum OutputFormat : int {
    OutputFormatRGB24 = 0,  // as FrameFormatRGB24
    OutputFormatYUY2 = 1,   // Y0, U, Y1, V; top row first; stride width * 2
    OutputFormatNV12 = 2,   // as FrameFormatNV12
};

// Names of a channel's two kernel objects; each camera library has its own.
struct ChannelNames {
    const char* mutex;
    const char* mapping;
};
// Each open endpoint beats every kWatchdogInterval and takes the other side for gone once its beat
// has stood still for kWatchdogTimeout.
inline constexpr float kWatchdogInterval = 0.02f;
inline constexpr float kWatchdogTimeout = 0.5f;

inline constexpr ChannelNames kFlvChannel = {"DirectShow VYXCameraFLV/NamedMutex",
                                             "DirectShow VYXCameraFLV/SharedMemory"};

// The start of the mapping, little-endian. Slot 0 follows at imageOffset, slot 1 after it.
struct FrameBufferHeader {
    uint32_t imageOffset;   // always 40
    uint16_t width;         // multiple of 4, 4..16384
    uint16_t height;        // multiple of 4, 4..16384
    float framerate;        // not negative
    uint8_t active;         // 1 while the sender serves frames, 0 after delete
    uint8_t connection;     // 0 no receiver opened yet, 3 one did; 1 and 2 are left as they are
    uint8_t senderBeat;     // +1 per sender heartbeat
    uint8_t receiverBeat;   // +1 per receiver heartbeat and once per open
    uint64_t frameCounter;  // frames written since create
    uint32_t format;        // FrameFormat of the slots
    uint32_t frameSize;     // bytes of one slot
    uint32_t currentSlot;   // slot holding the newest complete frame
    uint8_t reserved[4];
};
static_assert(sizeof(FrameBufferHeader) == 40);
static_assert(offsetof(FrameBufferHeader, imageOffset) == 0);
static_assert(offsetof(FrameBufferHeader, width) == 4);
static_assert(offsetof(FrameBufferHeader, height) == 6);
static_assert(offsetof(FrameBufferHeader, framerate) == 8);
static_assert(offsetof(FrameBufferHeader, active) == 12);
static_assert(offsetof(FrameBufferHeader, connection) == 13);
static_assert(offsetof(FrameBufferHeader, senderBeat) == 14);
static_assert(offsetof(FrameBufferHeader, receiverBeat) == 15);
static_assert(offsetof(FrameBufferHeader, frameCounter) == 16);
static_assert(offsetof(FrameBufferHeader, format) == 24);
static_assert(offsetof(FrameBufferHeader, frameSize) == 28);
static_assert(offsetof(FrameBufferHeader, currentSlot) == 32);
static_assert(offsetof(FrameBufferHeader, reserved) == 36);

// What a receiver remembers of a sender it found gone: the sender's beat and frame count then. A
// channel that still shows both is that sender's, standing still.
struct SenderMark {
    bool valid = false;
    uint8_t senderBeat = 0;
    uint64_t frameCounter = 0;
};

// Who holds a channel's name: nobody (or nothing that is a channel), a sender serving frames, or
// a deleted sender's channel that a receiver still holds.
enum class ChannelState { Free, Active, Deleted };

// One endpoint of the channel. Copies share everything; the last copy stops the watchdogs, unmaps
// the view and closes the handles. Not safe for concurrent use of one object.
class FrameBuffer {
public:
    FrameBuffer() = default;  // unopened
    FrameBuffer(const FrameBuffer&) = default;
    // Closes this endpoint, then shares the other's channel (this endpoint's mutex stays).
    FrameBuffer& operator=(const FrameBuffer& other);
    ~FrameBuffer() = default;

    // Whether create takes these arguments: width and height multiples of 4 from 4 to 16384, a
    // frame rate not below 0 (not NaN), format RGB24 or NV12.
    static bool acceptsFrames(int width, int height, float framerate, int format);
    // The sender's endpoint; unopened on any failure (arguments out of range, the channel's name
    // in use, the system refusing the mapping or a watchdog thread).
    static FrameBuffer create(int width, int height, float framerate, int format,
                              const ChannelNames& names = kFlvChannel);
    // A receiver's endpoint; unopened when there is no channel or its header does not fit.
    static FrameBuffer open(const ChannelNames& names = kFlvChannel);
    // As open, but only for an active channel that is not `gone`'s sender standing still; any
    // other is let go at once, before a watchdog starts.
    static FrameBuffer openLive(const SenderMark& gone, const ChannelNames& names = kFlvChannel);
    // The state of the channel under `names`, read without becoming its receiver: no connection is
    // marked, no beat moves and no watchdog starts.
    static ChannelState peek(const ChannelNames& names = kFlvChannel);

    FrameBufferHeader* header() const;  // null when unopened
    uint16_t width() const;
    uint16_t height() const;
    float framerate() const;
    uint32_t format() const;
    bool isActive() const;
    void markInactive();
    // Sender: whether a receiver opened the channel and its beat was seen within 0.5 s.
    bool isConnected() const;

    // Sender: copies one frame of frameSize bytes into the back slot and publishes it.
    void writeFrame(const void* image);
    // Receiver: converts the newest frame into `destination` (sized for the output type) and stores
    // the frame counter read after the copy.
    void copyLatestFrame(uint8_t* destination, uint64_t* counter, int outputType);
    // Receiver: true for a frame newer than lastCounter or the end of a positive time-out; false
    // when the sender is gone (deleted, or silent for more than 0.5 s). Neither true outcome comes
    // before the sender's beat has been seen to move since this endpoint opened: a channel whose
    // sender died before is never taken for a live one.
    bool waitForFrame(uint64_t lastCounter, float timeout);
    // Receiver: the sender's beat and frame count now (invalid when unopened).
    SenderMark senderMark() const;

    // Stops the watchdogs and drops the shared memory; the endpoint is then unopened.
    void close();

private:
    // Geometry of the slots, validated against the mapping's size when the endpoint was made and
    // used for every copy, so that later writes to the shared header cannot move a copy out of
    // bounds.
    struct Layout {
        uint32_t imageOffset = 0;
        uint32_t frameSize = 0;
        uint32_t format = 0;
        uint16_t width = 0;
        uint16_t height = 0;
    };

    const uint8_t* slot(uint32_t index) const;
    static FrameBuffer openReceiver(const ChannelNames& names, const SenderMark* gone);

    NamedMutex mutex;
    SharedMemory sharedMemory;
    Watchdog senderWatchdog;
    Watchdog receiverWatchdog;
    Layout layout;
};

// Converts one frame: RGB24 to RGB24 or YUY2 (upright), NV12 to NV12 or YUY2. Other pairs write
// nothing.
void convertFrame(const void* source, int sourceFormat, uint8_t* destination, int outputType, int width, int height);

}  // namespace vcam
