#include "vcam/frame_buffer.h"

#include "vcam/timing.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <new>

namespace vcam {
namespace {

constexpr uint32_t kHeaderSize = sizeof(FrameBufferHeader);

bool validFormat(uint32_t format) { return format == FrameFormatRGB24 || format == FrameFormatNV12; }

// Bytes of one slot of a channel whose width and height passed validFrameSize: at most
// 16384 x 16384 x 3, so within 32 bits.
uint32_t slotBytes(uint32_t width, uint32_t height, uint32_t format) {
    return static_cast<uint32_t>(frameSize(width, height, static_cast<int>(format)));
}

// A camera that has not been sent a frame yet shows black in its layout: NV12 luma 16 and chroma
// 128 (the zero bytes of a new mapping read as bright green); RGB24 black is those zero bytes.
void fillBlack(uint8_t* frame, uint32_t width, uint32_t height, uint32_t format) {
    if (format != FrameFormatNV12) return;
    const size_t luma = static_cast<size_t>(width) * height;
    std::memset(frame, 16, luma);
    std::memset(frame + luma, 128, luma / 2);
}

// Bytes of one slot of the channel whose header `h` starts a mapping of `size` bytes, or 0 when the
// header does not describe a channel that fits. A format we cannot convert would make the filter
// deliver stale buffer bytes: refused as a bad size is.
uint32_t fittingSlotBytes(const FrameBufferHeader* h, uint32_t size) {
    if (size < kHeaderSize || !validFrameSize(h->width, h->height) || !(h->framerate >= 0.0f) ||
        !validFormat(h->format) || h->imageOffset >= size)
        return 0;
    const uint32_t frameSize = slotBytes(h->width, h->height, h->format);
    return size - h->imageOffset < 2 * frameSize ? 0 : frameSize;
}

using Guard = std::lock_guard<const NamedMutex>;

}  // namespace

FrameBuffer& FrameBuffer::operator=(const FrameBuffer& other) {
    if (this == &other) return *this;
    // Take the shares first: closing may drop the last share of what `other` also refers to only
    // when `other` is not a copy of this endpoint.
    SharedMemory memory = other.sharedMemory;
    Watchdog sender = other.senderWatchdog;
    Watchdog receiver = other.receiverWatchdog;
    Layout otherLayout = other.layout;
    close();
    // The mutex names the same object either way; an endpoint that never had one takes the other's.
    if (!mutex.valid()) mutex = other.mutex;
    sharedMemory = std::move(memory);
    senderWatchdog = std::move(sender);
    receiverWatchdog = std::move(receiver);
    layout = otherLayout;
    return *this;
}

bool FrameBuffer::acceptsFrames(int width, int height, float framerate, int format) {
    return validFrameSize(width, height) && framerate >= 0.0f &&
           (format == FrameFormatRGB24 || format == FrameFormatNV12);
}

FrameBuffer FrameBuffer::create(int width, int height, float framerate, int format, const ChannelNames& names) {
    FrameBuffer fb;
    try {
        fb.mutex = NamedMutex(names.mutex);
        // Every header access relies on the mutex: without it the endpoint stays unopened.
        if (!fb.mutex.valid()) return fb;
        if (!acceptsFrames(width, height, framerate, format)) return fb;
        const uint32_t frameSize = slotBytes(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                             static_cast<uint32_t>(format));
        if (!fb.sharedMemory.create(names.mapping, kHeaderSize + 2 * frameSize)) return fb;

        // Before the header: until it is written receivers refuse the channel, so none sees the
        // slots half filled.
        uint8_t* slots = static_cast<uint8_t*>(fb.sharedMemory.address()) + kHeaderSize;
        fillBlack(slots, static_cast<uint32_t>(width), static_cast<uint32_t>(height), static_cast<uint32_t>(format));
        fillBlack(slots + frameSize, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                  static_cast<uint32_t>(format));

        FrameBufferHeader* h = fb.header();
        std::unique_lock<const NamedMutex> lock(fb.mutex);
        h->imageOffset = kHeaderSize;
        h->width = static_cast<uint16_t>(width);
        h->height = static_cast<uint16_t>(height);
        h->framerate = framerate;
        const uint32_t activeNoReceiverNoBeats = 1;  // active 1, connection 0, both beats 0
        std::memcpy(&h->active, &activeNoReceiverNoBeats, sizeof activeNoReceiverNoBeats);
        h->frameCounter = 0;
        h->format = static_cast<uint32_t>(format);
        h->frameSize = frameSize;
        h->currentSlot = 0;
        fb.layout = Layout{kHeaderSize, frameSize, static_cast<uint32_t>(format), static_cast<uint16_t>(width),
                           static_cast<uint16_t>(height)};
        try {
            fb.senderWatchdog = Watchdog::createHeartbeat(kWatchdogInterval, [m = fb.mutex, h]() {
                Guard g(m);
                ++h->senderBeat;
            });
            fb.receiverWatchdog =
                Watchdog::createMonitor(kWatchdogInterval, kWatchdogTimeout, [m = fb.mutex, h]() {
                    Guard g(m);
                    return static_cast<uint32_t>(h->receiverBeat);
                });
        } catch (const std::exception&) {
            // The mutex must be free before a watchdog goes: dropping one waits for its thread.
            lock.unlock();
            fb.close();
            return fb;
        }
    } catch (const std::exception&) {
        fb.close();
    }
    return fb;
}

FrameBuffer FrameBuffer::open(const ChannelNames& names) { return openReceiver(names, nullptr); }

FrameBuffer FrameBuffer::openLive(const SenderMark& gone, const ChannelNames& names) {
    return openReceiver(names, &gone);
}

FrameBuffer FrameBuffer::openReceiver(const ChannelNames& names, const SenderMark* gone) {
    FrameBuffer fb;
    try {
        fb.mutex = NamedMutex(names.mutex);
        if (!fb.mutex.valid()) return fb;
        if (!fb.sharedMemory.open(names.mapping)) return fb;

        FrameBufferHeader* h = fb.header();
        std::unique_lock<const NamedMutex> lock(fb.mutex);
        const uint32_t frameSize = fittingSlotBytes(h, fb.sharedMemory.bytes());
        if (frameSize == 0) {
            fb.sharedMemory.reset();
            return fb;
        }
        // Holding a deleted channel, or a dead sender's, would keep its name from the next sender.
        const bool standing = gone && gone->valid && h->senderBeat == gone->senderBeat &&
                              h->frameCounter == gone->frameCounter;
        if (gone && (h->active == 0 || standing)) {
            fb.sharedMemory.reset();
            return fb;
        }
        fb.layout = Layout{h->imageOffset, frameSize, h->format, h->width, h->height};
        try {
            fb.senderWatchdog =
                Watchdog::createMonitor(kWatchdogInterval, kWatchdogTimeout, [m = fb.mutex, h]() {
                    Guard g(m);
                    return static_cast<uint32_t>(h->senderBeat);
                });
            fb.receiverWatchdog = Watchdog::createHeartbeat(kWatchdogInterval, [m = fb.mutex, h]() {
                Guard g(m);
                ++h->receiverBeat;
            });
        } catch (const std::exception&) {
            lock.unlock();
            fb.close();
            return fb;
        }
        if (h->connection != 1 && h->connection != 2) h->connection = 3;
        // Seen by the sender's monitor at its next pass, before our first regular beat.
        ++h->receiverBeat;
    } catch (const std::exception&) {
        fb.close();
    }
    return fb;
}

ChannelState FrameBuffer::peek(const ChannelNames& names) {
    try {
        SharedMemory memory;
        if (!memory.open(names.mapping)) return ChannelState::Free;
        const NamedMutex mutex(names.mutex);
        if (!mutex.valid()) return ChannelState::Free;
        const auto* h = static_cast<const FrameBufferHeader*>(memory.address());
        Guard g(mutex);
        if (fittingSlotBytes(h, memory.bytes()) == 0) return ChannelState::Free;
        return h->active != 0 ? ChannelState::Active : ChannelState::Deleted;
    } catch (const std::exception&) {
        return ChannelState::Free;
    }
}

FrameBufferHeader* FrameBuffer::header() const { return static_cast<FrameBufferHeader*>(sharedMemory.address()); }

// The slot geometry never changes after create; it is the copy validated when this endpoint was
// made, not the shared header's.
uint16_t FrameBuffer::width() const { return header() ? layout.width : 0; }

uint16_t FrameBuffer::height() const { return header() ? layout.height : 0; }

uint32_t FrameBuffer::format() const { return header() ? layout.format : 0; }

float FrameBuffer::framerate() const {
    FrameBufferHeader* h = header();
    if (!h) return 0.0f;
    Guard g(mutex);
    return h->framerate;
}

bool FrameBuffer::isActive() const {
    FrameBufferHeader* h = header();
    if (!h) return false;
    Guard g(mutex);
    return h->active != 0;
}

void FrameBuffer::markInactive() {
    FrameBufferHeader* h = header();
    if (!h) return;
    Guard g(mutex);
    h->active = 0;
}

bool FrameBuffer::isConnected() const {
    FrameBufferHeader* h = header();
    if (!h) return false;
    Guard g(mutex);
    switch (h->connection) {
    case 0: return false;
    case 1: return true;
    default: return receiverWatchdog.alive();
    }
}

const uint8_t* FrameBuffer::slot(uint32_t index) const {
    return static_cast<const uint8_t*>(sharedMemory.address()) + layout.imageOffset +
           (index == 1 ? layout.frameSize : 0);
}

void FrameBuffer::writeFrame(const void* image) {
    FrameBufferHeader* h = header();
    if (!h || layout.frameSize == 0 || !image) return;
    // Only the sender writes currentSlot, so it is read without the mutex.
    const uint32_t back = h->currentSlot == 0 ? 1 : 0;
    std::memcpy(const_cast<uint8_t*>(slot(back)), image, layout.frameSize);
    Guard g(mutex);
    h->currentSlot = back;
    h->frameCounter += 1;
}

void FrameBuffer::copyLatestFrame(uint8_t* destination, uint64_t* counter, int outputType) {
    FrameBufferHeader* h = header();
    if (!h) {
        if (counter) *counter = 0;
        return;
    }
    uint64_t after = 0;
    for (int pass = 0; pass < 3; ++pass) {
        uint64_t before;
        uint32_t newest;
        {
            Guard g(mutex);
            before = h->frameCounter;
            newest = h->currentSlot;
        }
        convertFrame(slot(newest), static_cast<int>(layout.format), destination, outputType, layout.width,
                     layout.height);
        {
            Guard g(mutex);
            after = h->frameCounter;
        }
        // One write during the copy went to the other slot; more may have reached ours.
        if (after - before <= 1) break;
    }
    if (counter) *counter = after;
}

bool FrameBuffer::waitForFrame(uint64_t lastCounter, float timeout) {
    FrameBufferHeader* h = header();
    if (!h) return false;
    Stopwatch stopwatch;
    if (!senderWatchdog.alive()) return false;
    for (;;) {
        // Until the beat moves the sender may be one that died before we opened: such a wait ends
        // only when the monitor gives up on it.
        const bool beating = senderWatchdog.seenChange();
        {
            Guard g(mutex);
            if (h->active == 0) return false;
            if (beating && h->frameCounter > lastCounter) return true;
        }
        sleepSeconds(0.001f);
        if (beating && timeout > 0.0f && stopwatch.elapsed() >= timeout) return true;
        if (!senderWatchdog.alive()) return false;
    }
}

SenderMark FrameBuffer::senderMark() const {
    FrameBufferHeader* h = header();
    if (!h) return {};
    Guard g(mutex);
    return SenderMark{true, h->senderBeat, h->frameCounter};
}

void FrameBuffer::close() {
    receiverWatchdog = Watchdog();
    senderWatchdog = Watchdog();
    sharedMemory.reset();
    layout = Layout{};
}

}  // namespace vcam
