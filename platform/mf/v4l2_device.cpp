#include "platform/mf/v4l2_device.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <numeric>
#include <string>

#include "platform/com/utf16.h"
#include "platform/kernel/win32_error.h"

#ifndef V4L2_PIX_FMT_P010
// Kernel headers without this format still compile; a driver that does not offer it simply never
// lists it.
#define V4L2_PIX_FMT_P010 v4l2_fourcc('P', '0', '1', '0')
#endif

namespace platform::mf {
namespace v4l2 {

// Formats without a counterpart give nullopt and are left out of the type list. A format added
// here also needs its layout in packFrame, which rejects those it does not know. Several fourccs
// can share a subtype, so the device keeps the fourcc next to it.
std::optional<GUID> subtypeForFourcc(uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_MJPEG:
        case V4L2_PIX_FMT_JPEG: return MFVideoFormat_MJPG;
        case V4L2_PIX_FMT_NV12: return MFVideoFormat_NV12;
        case V4L2_PIX_FMT_YUYV: return MFVideoFormat_YUY2;
        case V4L2_PIX_FMT_YUV420: return MFVideoFormat_I420;
        case V4L2_PIX_FMT_BGR24:  // rows turned bottom-up on delivery
        case V4L2_PIX_FMT_RGB24:  // and bytes swapped to B, G, R
            return MFVideoFormat_RGB24;
        case V4L2_PIX_FMT_P010: return MFVideoFormat_P010;
        default: return std::nullopt;
    }
}

// V4L2 gives seconds per frame and Media Foundation frames per second, so the fraction is inverted
// and reduced: 1001/30000 becomes 30000/1001, and 2/60 becomes 30/1. A zero on either side is no
// usable rate and gives nullopt.
std::optional<std::pair<UINT32, UINT32>> rateFromInterval(uint32_t numerator, uint32_t denominator) {
    if (numerator == 0 || denominator == 0) return std::nullopt;
    const uint32_t divisor = std::gcd(numerator, denominator);
    return std::make_pair(UINT32(denominator / divisor), UINT32(numerator / divisor));
}

namespace {

struct Plane {
    size_t rows, rowBytes, pitch;
};

// The planes of an uncompressed format as the driver lays them out with row pitch `pitch`
// (rowBytes: as Media Foundation packs them); empty for a format the platform does not deliver
// uncompressed.
std::vector<Plane> planesOf(uint32_t fourcc, size_t w, size_t height, size_t pitch) {
    switch (fourcc) {
        case V4L2_PIX_FMT_YUYV: return {{height, w * 2, std::max(pitch, w * 2)}};
        case V4L2_PIX_FMT_NV12: return {{height, w, std::max(pitch, w)}, {height / 2, w, std::max(pitch, w)}};
        case V4L2_PIX_FMT_YUV420: {
            const size_t p = std::max(pitch, w);
            return {{height, w, p}, {height / 2, w / 2, p / 2}, {height / 2, w / 2, p / 2}};
        }
        case V4L2_PIX_FMT_P010: return {{height, w * 2, std::max(pitch, w * 2)}, {height / 2, w * 2, std::max(pitch, w * 2)}};
        case V4L2_PIX_FMT_BGR24:
        case V4L2_PIX_FMT_RGB24: return {{height, w * 3, std::max(pitch, w * 3)}};
        default: return {};
    }
}

// Media Foundation's RGB24 is bottom-up B, G, R.
void packBottomUpBgr(uint32_t fourcc, const Plane& plane, const uint8_t* data, uint8_t* out) {
    for (size_t row = 0; row < plane.rows; ++row) {
        const uint8_t* in = data + plane.pitch * row;
        uint8_t* to = out + plane.rowBytes * (plane.rows - 1 - row);
        if (fourcc == V4L2_PIX_FMT_BGR24) {
            std::memcpy(to, in, plane.rowBytes);
            continue;
        }
        for (size_t x = 0; x < plane.rowBytes; x += 3) {
            to[x] = in[x + 2];
            to[x + 1] = in[x + 1];
            to[x + 2] = in[x];
        }
    }
}

}  // namespace

HRESULT packFrame(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t bytesPerLine, const uint8_t* data,
                  size_t used, std::vector<BYTE>& out) {
    if (fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_JPEG) {
        try {
            out.assign(data, data + used);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }
    std::vector<Plane> planes;
    try {
        planes = planesOf(fourcc, width, height, bytesPerLine);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (planes.empty()) return MF_E_INVALIDMEDIATYPE;
    size_t needed = 0, total = 0;
    for (const Plane& plane : planes) {
        needed += plane.pitch * plane.rows;
        total += plane.rowBytes * plane.rows;
    }
    if (used < needed) return MF_E_INVALID_STREAM_DATA;
    try {
        out.resize(total);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (fourcc == V4L2_PIX_FMT_BGR24 || fourcc == V4L2_PIX_FMT_RGB24) {
        packBottomUpBgr(fourcc, planes[0], data, out.data());
        return S_OK;
    }
    uint8_t* to = out.data();
    for (const Plane& plane : planes)
        for (size_t row = 0; row < plane.rows; ++row, data += plane.pitch, to += plane.rowBytes)
            std::memcpy(to, data, plane.rowBytes);
    return S_OK;
}

HRESULT hresultFromErrno(int error) {
    switch (error) {
        case 0: return S_OK;
        case ENODEV:
        case ENXIO:
        case EIO: return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        case EBUSY: return MF_E_VIDEO_RECORDING_DEVICE_PREEMPTED;
        case ENOMEM: return E_OUTOFMEMORY;
        case EINVAL: return MF_E_INVALIDMEDIATYPE;
        default: break;
    }
    const DWORD code = kernel::win32ErrorFromErrno(error, ERROR_SUCCESS);
    return code != ERROR_SUCCESS ? HRESULT_FROM_WIN32(code) : E_FAIL;
}

}  // namespace v4l2

namespace {

namespace fs = std::filesystem;

// Enough buffers for the driver to fill one while the reader copies another, without holding
// more than a few frames of latency.
constexpr unsigned kBufferCount = 4;
// A camera delivers at least every few hundred ms even at low rates; one silent this long has
// stopped, and the read fails rather than hold its caller (and a stop waiting for it).
constexpr int kReadTimeoutMs = 2000;

// Repeats a call that a signal interrupted. On any other failure errno is still that of the ioctl,
// so callers must read it before calling anything else.
int xioctl(int fd, unsigned long request, void* argument) {
    int result;
    do result = ioctl(fd, request, argument);
    while (result < 0 && errno == EINTR);
    return result;
}

// The capabilities field covers the whole physical device, device_caps just the opened node. A
// camera's metadata node would otherwise pass for one that captures video.
uint32_t capabilitiesOf(const v4l2_capability& caps) {
    return (caps.capabilities & V4L2_CAP_DEVICE_CAPS) ? caps.device_caps : caps.capabilities;
}

// A stable name for a node: its /dev/v4l/by-id link (follows the device from port to port), else
// its by-path link (stable per port), else the node itself.
std::string stableLink(const fs::path& node) {
    // The error_code overloads keep a missing folder or a dangling link from throwing; the search
    // then falls through to the next name.
    std::error_code error;
    for (const char* folder : {"/dev/v4l/by-id", "/dev/v4l/by-path"}) {
        if (!fs::is_directory(folder, error)) continue;
        std::vector<fs::path> links;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (fs::equivalent(it->path(), node, error)) links.push_back(it->path());
        // Several links can lead to one node, and directory order is not fixed. Taking the
        // smallest gives the same name each time.
        if (!links.empty()) return std::min_element(links.begin(), links.end())->string();
    }
    return node.string();
}

// What the driver has to be told to get the native type at the same index. The interval stays as
// the driver gave it, not reduced.
struct V4l2Type {
    uint32_t fourcc;
    uint32_t width, height;
    uint32_t intervalNumerator, intervalDenominator;
};

// Walks formats, then sizes, then intervals, counting each index up until the ioctl fails, which
// is how V4L2 ends a list. The conditions fill in the request fields before each call.
void listTypes(int fd, std::vector<NativeType>& natives, std::vector<V4l2Type>& types) {
    for (v4l2_fmtdesc format{}; format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE, xioctl(fd, VIDIOC_ENUM_FMT, &format) == 0;
         ++format.index) {
        const auto subtype = v4l2::subtypeForFourcc(format.pixelformat);
        if (!subtype) continue;
        for (v4l2_frmsizeenum size{}; size.pixel_format = format.pixelformat,
                                      xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0;
             ++size.index) {
            // Stepwise sizes are offered at their largest only.
            const uint32_t width = size.type == V4L2_FRMSIZE_TYPE_DISCRETE ? size.discrete.width : size.stepwise.max_width;
            const uint32_t height = size.type == V4L2_FRMSIZE_TYPE_DISCRETE ? size.discrete.height : size.stepwise.max_height;
            for (v4l2_frmivalenum interval{}; interval.pixel_format = format.pixelformat, interval.width = width,
                                              interval.height = height,
                                              xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) == 0;
                 ++interval.index) {
                // For a range of intervals the minimum is the shortest time per frame, hence the
                // highest rate.
                const v4l2_fract& fraction =
                    interval.type == V4L2_FRMIVAL_TYPE_DISCRETE ? interval.discrete : interval.stepwise.min;
                const auto rate = v4l2::rateFromInterval(fraction.numerator, fraction.denominator);
                if (!rate) continue;
                // Both lists grow together, because selectType uses an index into natives to look
                // up types.
                natives.push_back(NativeType{subtype, std::make_pair(width, height), rate});
                types.push_back(V4l2Type{format.pixelformat, width, height, fraction.numerator, fraction.denominator});
                // A range is described by a single entry, so there is no further index to ask for.
                if (interval.type != V4L2_FRMIVAL_TYPE_DISCRETE) break;
            }
            if (size.type != V4L2_FRMSIZE_TYPE_DISCRETE) break;
        }
    }
}

// An open camera. fd_ is -1 once it has been shut down, and the public calls that use the
// descriptor check this under the mutex first. The private methods expect the mutex to be held
// already.
class V4l2Device final : public CaptureDevice {
public:
    V4l2Device(int fd, std::vector<NativeType> natives, std::vector<V4l2Type> types)
        : fd_(fd), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), natives_(std::move(natives)), types_(std::move(types)) {}
    ~V4l2Device() {
        // Shutdown writes to the event, so the event is closed after it.
        shutdown();
        if (wake_ >= 0) close(wake_);
    }

    const std::vector<NativeType>& nativeTypes() const override { return natives_; }

    HRESULT selectType(size_t index) override {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return MF_E_SHUTDOWN;
        if (index >= types_.size()) return MF_E_INVALIDMEDIATYPE;
        // Drivers refuse a new format with EBUSY while buffers are allocated. The next readFrame
        // starts the stream again.
        stopStreaming();
        const V4l2Type& type = types_[index];
        v4l2_format format{};
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        format.fmt.pix.pixelformat = type.fourcc;
        format.fmt.pix.width = type.width;
        format.fmt.pix.height = type.height;
        format.fmt.pix.field = V4L2_FIELD_NONE;
        if (xioctl(fd_, VIDIOC_S_FMT, &format) < 0) return v4l2::hresultFromErrno(errno);
        // VIDIOC_S_FMT can succeed with values the driver adjusted and wrote back, so success
        // alone does not mean the requested format was set.
        if (format.fmt.pix.pixelformat != type.fourcc || format.fmt.pix.width != type.width ||
            format.fmt.pix.height != type.height)
            return MF_E_INVALIDMEDIATYPE;  // the driver would deliver something else
        // The driver may pad its rows; packFrame needs this pitch to find them.
        bytesPerLine_ = format.fmt.pix.bytesperline;
        v4l2_streamparm parameters{};
        parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parameters.parm.capture.timeperframe = {type.intervalNumerator, type.intervalDenominator};
        xioctl(fd_, VIDIOC_S_PARM, &parameters);  // drivers without rate control stream at their own
        current_ = index;
        return S_OK;
    }

    // Returns the next fresh frame, starting the stream if needed. Outdated or damaged buffers are
    // given back and the wait begins anew, with the full timeout each time.
    HRESULT readFrame(DeviceFrame& frame) override {
        std::unique_lock lock(mutex_);
        if (fd_ < 0) return MF_E_SHUTDOWN;
        if (!streaming_) {
            if (HRESULT hr = startStreaming(); FAILED(hr)) return hr;
        }
        // The wait runs without the mutex, when shutdown may change fd_, so it works on a copy.
        const int fd = fd_;
        for (;;) {
            // Waiting without the lock lets shutdown() in; it wakes the wait through the event.
            lock.unlock();
            // poll ignores a negative descriptor, so without the event the wait still works but
            // ends only on a frame, an error or the timeout.
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
            const int ready = poll(fds, 2, kReadTimeoutMs);
            // Saved at once, since taking the mutex may change errno.
            const int pollError = errno;
            lock.lock();
            // Comes before any other result: after a shutdown the descriptor is closed and the
            // buffers are unmapped.
            if (fd_ < 0) return MF_E_SHUTDOWN;
            if (ready < 0 && pollError == EINTR) continue;
            if (ready < 0) return v4l2::hresultFromErrno(pollError);
            if (ready == 0) return v4l2::hresultFromErrno(ETIMEDOUT);
            if (fds[0].revents & (POLLERR | POLLHUP)) return v4l2::hresultFromErrno(ENODEV);
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            if (xioctl(fd_, VIDIOC_DQBUF, &buffer) < 0) {
                // The node is opened non-blocking, so a wake-up with no filled buffer ends here
                // and waits again.
                if (errno == EAGAIN) continue;
                return v4l2::hresultFromErrno(errno);
            }
            const auto captured = std::chrono::seconds(buffer.timestamp.tv_sec) +
                                  std::chrono::microseconds(buffer.timestamp.tv_usec);
            // Rejects frames captured before the last flush, frames the driver marked as damaged,
            // and an index outside the mapped buffers.
            const bool stale = captured < flushedBefore_ || (buffer.flags & V4L2_BUF_FLAG_ERROR) ||
                               buffer.index >= maps_.size();
            HRESULT hr = S_OK;
            // The copy must be complete before the buffer is queued, because the driver may then
            // overwrite it. A failed copy still queues it and is reported afterwards; otherwise
            // each failure would cost the driver a buffer.
            if (!stale) hr = deliver(maps_[buffer.index], buffer.bytesused, captured, frame);
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return v4l2::hresultFromErrno(errno);
            if (!stale) return hr;
        }
    }

    // Discards nothing itself but sets a time limit that readFrame applies. After a flush at
    // 10.000 s, a buffer stamped 9.980 s is skipped and one stamped 10.013 s is delivered. The
    // monotonic clock is used because V4L2 drivers normally stamp buffers with it.
    void flush() override {
        std::lock_guard lock(mutex_);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        flushedBefore_ = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(now.tv_sec) +
                                                                               std::chrono::nanoseconds(now.tv_nsec));
    }

    void shutdown() override {
        std::lock_guard lock(mutex_);
        if (fd_ < 0) return;
        // Needs the descriptor open for its ioctls, so it comes before close. A second shutdown
        // returns above.
        stopStreaming();
        close(fd_);
        fd_ = -1;
        const uint64_t one = 1;
        // Wakes a reader waiting in poll, which then finds fd_ negative. Nothing reads the event
        // back, so it stays signalled.
        if (wake_ >= 0 && write(wake_, &one, sizeof(one)) < 0) {
        }
    }

private:
    struct Mapping {
        void* data = MAP_FAILED;
        size_t length = 0;
    };

    HRESULT startStreaming() {
        v4l2_requestbuffers request{};
        request.count = kBufferCount;
        request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        request.memory = V4L2_MEMORY_MMAP;
        if (xioctl(fd_, VIDIOC_REQBUFS, &request) < 0) return v4l2::hresultFromErrno(errno);
        // The driver may grant another number than requested, so the loop below follows its
        // answer.
        if (request.count == 0) return E_OUTOFMEMORY;
        for (unsigned i = 0; i < request.count; ++i) {
            v4l2_buffer buffer{};
            buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            buffer.memory = V4L2_MEMORY_MMAP;
            buffer.index = i;
            if (xioctl(fd_, VIDIOC_QUERYBUF, &buffer) < 0) return failStart(errno);
            Mapping mapping;
            mapping.length = buffer.length;
            mapping.data = mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buffer.m.offset);
            if (mapping.data == MAP_FAILED) return failStart(errno);
            // Recorded before it is queued, so that failStart also unmaps this buffer if queuing
            // fails.
            maps_.push_back(mapping);
            if (xioctl(fd_, VIDIOC_QBUF, &buffer) < 0) return failStart(errno);
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // All buffers are queued by now, so the driver has somewhere to put the first frame.
        if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) return failStart(errno);
        streaming_ = true;
        return S_OK;
    }

    // Takes the error as an argument because the clean-up makes calls of its own that can
    // overwrite errno.
    HRESULT failStart(int error) {
        stopStreaming();
        return v4l2::hresultFromErrno(error);
    }

    // Also serves a start that failed halfway, when buffers are mapped but the stream is not on.
    // With nothing started it does nothing.
    void stopStreaming() {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            xioctl(fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        // Unmapping precedes the release, as a driver can refuse to free buffers that are still
        // mapped.
        for (const Mapping& mapping : maps_) munmap(mapping.data, mapping.length);
        if (!maps_.empty()) {
            v4l2_requestbuffers release{};
            release.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            release.memory = V4L2_MEMORY_MMAP;
            // A request for zero buffers, the count left by the initialiser, frees those
            // allocated.
            xioctl(fd_, VIDIOC_REQBUFS, &release);
        }
        maps_.clear();
    }

    // The frame in Media Foundation's layout: packed rows, RGB24 bottom-up in B, G, R order.
    HRESULT deliver(const Mapping& mapping, uint32_t bytesUsed, std::chrono::microseconds captured, DeviceFrame& frame) {
        const V4l2Type& type = types_[current_];
        const uint8_t* source = static_cast<const uint8_t*>(mapping.data);
        // Keeps a byte count larger than the buffer from leading the copy past the mapping.
        const size_t used = std::min<size_t>(bytesUsed, mapping.length);
        if (HRESULT hr = v4l2::packFrame(type.fourcc, type.width, type.height, bytesPerLine_, source, used, frame.data);
            FAILED(hr))
            return hr;
        // The first delivered frame becomes time zero. This is never reset, so timestamps run on
        // across flushes and type changes.
        if (!started_) {
            started_ = true;
            firstCapture_ = captured;
        }
        frame.hasSample = true;
        // Microseconds to units of 100 ns: a frame 33333 us after the first gets 333330.
        frame.timestamp = LONGLONG((captured - firstCapture_).count() * 10);
        // The nominal interval, not a measured one: 1/30 s gives 333333. The denominator is not
        // zero, because listTypes drops such intervals.
        frame.duration = LONGLONG(double(type.intervalNumerator) * 1e7 / type.intervalDenominator);
        return S_OK;
    }

    std::mutex mutex_;
    int fd_;
    const int wake_;
    const std::vector<NativeType> natives_;
    const std::vector<V4l2Type> types_;
    size_t current_ = 0;
    uint32_t bytesPerLine_ = 0;
    bool streaming_ = false;
    std::vector<Mapping> maps_;
    // Zero until the first flush, so no frame counts as outdated before it.
    std::chrono::microseconds flushedBefore_{0};
    bool started_ = false;
    std::chrono::microseconds firstCapture_{0};
};

// Fills caps for the caller as well. Streaming is required because frames are read only through
// mapped buffers.
bool canCapture(int fd, v4l2_capability* caps) {
    if (xioctl(fd, VIDIOC_QUERYCAP, caps) < 0) return false;
    const uint32_t capabilities = capabilitiesOf(*caps);
    return (capabilities & V4L2_CAP_VIDEO_CAPTURE) && (capabilities & V4L2_CAP_STREAMING);
}

std::string cardName(const v4l2_capability& caps) {
    const char* card = reinterpret_cast<const char*>(caps.card);
    // The name is a fixed-size array, so the length is bounded by it in case no terminator is
    // found.
    return std::string(card, strnlen(card, sizeof(caps.card)));
}

// Keeps no state: each call looks at the nodes afresh, and the path of a node is all that
// openDevice needs.
class V4l2Provider final : public DeviceProvider {
public:
    std::vector<DeviceEntry> listDevices() override {
        std::vector<DeviceEntry> entries;
        for (const fs::path& node : captureNodes()) {
            const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            // A node that cannot be opened, for lack of permission or because it has just gone, is
            // left out without failing the list.
            if (fd < 0) continue;
            v4l2_capability caps{};
            if (canCapture(fd, &caps)) {
                const std::string link = stableLink(node);
                entries.push_back(
                    DeviceEntry{com::detail::toUtf16(cardName(caps)), com::detail::toUtf16(link), node.string()});
            }
            close(fd);
        }
        return entries;
    }

    // The descriptor belongs to the new device on success and is closed here on each failure after
    // the open. A camera without a usable type still opens, with an empty type list.
    HRESULT openDevice(const std::string& id, std::unique_ptr<CaptureDevice>* device) override {
        const int fd = open(id.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return v4l2::hresultFromErrno(errno);
        v4l2_capability caps{};
        if (!canCapture(fd, &caps)) {
            close(fd);
            return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        }
        std::vector<NativeType> natives;
        std::vector<V4l2Type> types;
        listTypes(fd, natives, types);
        // The non-throwing new leaves a null pointer when memory runs out, so the descriptor can
        // still be closed.
        device->reset(new (std::nothrow) V4l2Device(fd, std::move(natives), std::move(types)));
        if (!*device) {
            close(fd);
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    // /dev/video0, /dev/video1, ... in number order.
    static std::vector<fs::path> captureNodes() {
        // Sorting by the number puts video2 before video10, which sorting by name would not.
        std::vector<std::pair<unsigned long, fs::path>> nodes;
        std::error_code error;
        for (fs::directory_iterator it("/dev", error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            // The prefix alone is not enough: a bare "video" has no number to parse, and the next
            // line drops names with anything but digits after it.
            if (name.rfind("video", 0) != 0 || name.size() == 5) continue;
            if (name.find_first_not_of("0123456789", 5) != std::string::npos) continue;
            nodes.emplace_back(std::stoul(name.substr(5)), it->path());
        }
        std::sort(nodes.begin(), nodes.end());
        std::vector<fs::path> paths;
        for (auto& node : nodes) paths.push_back(node.second);
        return paths;
    }
};

}  // namespace

DeviceProvider& v4l2Provider() {
    // One provider for the whole process, created at the first call.
    static V4l2Provider provider;
    return provider;
}

}  // namespace platform::mf
