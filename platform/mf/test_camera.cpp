#include "platform/mf/test_camera.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/com/utf16.h"
#include "platform/kernel/config_folder.h"
#include "platform/mf/jpeg_encoder.h"
#include "platform/mf/test_pattern.h"

namespace platform::mf {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Declared sizes are bounded so that a typing error cannot ask for gigabytes per frame.
constexpr uint32_t kMaxDimension = 8192;

// A fault of the reads: from the read after `after` delivered frames on, `count` reads (0: all).
struct ReadFault {
    // With after 5 and count 2, five frames are delivered, the next two reads fault, and then
    // frames flow again. hr is used by read_error only.
    uint64_t after = 0;
    uint64_t count = 1;
    HRESULT hr = E_FAIL;
};

struct Unplug {
    // Counted in delivered frames, so 0 makes the very first read find the camera gone.
    uint64_t after = 0;
    std::optional<double> seconds;  // none: for good
};

// The parsed form of one camera file. S_OK in the two failure fields means that no such fault was
// declared, which is why parseCamera turns away success codes there. refusedTypes holds indexes
// into formats.
struct CameraConfig {
    std::optional<std::u16string> name;
    std::optional<std::u16string> link;
    int pattern = 0;
    std::vector<NativeType> formats;
    HRESULT activateFailure = S_OK;
    HRESULT readerFailure = S_OK;
    std::set<size_t> refusedTypes;
    std::optional<ReadFault> readError, endOfStream, streamTick, noSample, noBuffer;
    std::optional<Unplug> unplug;
};

fs::path cameraFolder() {
    const std::string config = platform::kernel::userConfigFolder();
    if (config.empty()) return {};
    return fs::path(config) / "vyx" / "test-cameras";
}

std::u16string utf16(const std::string& text) { return com::detail::toUtf16(text); }

// "0x80004005", -2147467259 or 2147500037; true stands for E_FAIL.
HRESULT parseHresult(const json& value) {
    if (value.is_boolean()) {
        if (!value.get<bool>()) throw std::invalid_argument("false is no failure");
        return E_FAIL;
    }
    if (value.is_string()) {
        const std::string text = value.get<std::string>();
        size_t used = 0;
        // Base 0 lets the prefix choose the base, so "0x80004005" is read as hexadecimal. Text
        // that is no number makes stoul throw, and trailing characters are caught by comparing the
        // used length; parseCamera catches both.
        const unsigned long parsed = std::stoul(text, &used, 0);
        if (used != text.size() || parsed > 0xFFFFFFFFul) throw std::invalid_argument("bad HRESULT");
        return HRESULT(uint32_t(parsed));
    }
    const int64_t number = value.get<int64_t>();
    // The signed and unsigned spellings share one 32-bit pattern: -2147467259 and 2147500037 both
    // become 0x80004005.
    if (number < INT32_MIN || number > int64_t(UINT32_MAX)) throw std::invalid_argument("bad HRESULT");
    return HRESULT(uint32_t(number));
}

// A whole number from 0 to `max`: JSON's other numbers (negative, fractional, too large) would
// otherwise be cut to something nobody declared.
uint64_t whole(const json& value, uint64_t max = UINT32_MAX) {
    // The JSON library marks a number as unsigned only when it is written as a non-negative
    // integer, so 30 passes while -1 and 30.0 are refused.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > max) throw std::invalid_argument("not a whole number");
    return value.get<uint64_t>();
}

// An absent key gives the fallback, but a present one must be valid. The bound is 64-bit because
// these values are compared with 64-bit frame counters.
uint64_t wholeOr(const json& object, const char* key, uint64_t fallback) {
    return object.contains(key) ? whole(object.at(key), UINT64_MAX) : fallback;
}

std::optional<GUID> parseSubtype(const std::string& name) {
    static const std::map<std::string, GUID> known = {
        {"MJPG", MFVideoFormat_MJPG}, {"NV12", MFVideoFormat_NV12},   {"YUY2", MFVideoFormat_YUY2},
        {"I420", MFVideoFormat_I420}, {"RGB24", MFVideoFormat_RGB24}, {"P010", MFVideoFormat_P010},
    };
    if (auto it = known.find(name); it != known.end()) return it->second;
    // 38 characters is a GUID in braces: 32 hex digits, four dashes and the two braces. This lets
    // a file declare subtypes that the table does not name.
    if (name.size() == 38 && name.front() == '{') {
        GUID guid{};
        if (SUCCEEDED(CLSIDFromString(utf16(name).c_str(), &guid))) return guid;
    }
    return std::nullopt;
}

// These formats share colour values between neighbouring pixels, so parseFormat insists on an even
// width and height for them. RGB24 and subtypes given as a GUID outside this list may have odd
// sizes.
bool subsampled(REFGUID subtype) {
    return subtype == MFVideoFormat_MJPG || subtype == MFVideoFormat_NV12 || subtype == MFVideoFormat_I420 ||
           subtype == MFVideoFormat_YUY2 || subtype == MFVideoFormat_P010;
}

// Absent keys leave their field empty, so a file can declare an incomplete type; draw later
// refuses to make frames for one without subtype or size. Invalid values throw, and parseCamera
// then rejects the whole file.
NativeType parseFormat(const json& entry) {
    if (!entry.is_object()) throw std::invalid_argument("format is no object");
    NativeType type;
    if (entry.contains("subtype")) {
        type.subtype = parseSubtype(entry.at("subtype").get<std::string>());
        if (!type.subtype) throw std::invalid_argument("unknown subtype");
    }
    if (entry.contains("width") || entry.contains("height")) {
        // Giving only one of the two sizes is an error: at() throws for the missing key.
        const uint32_t width = uint32_t(whole(entry.at("width")));
        const uint32_t height = uint32_t(whole(entry.at("height")));
        if (width == 0 || height == 0 || width > kMaxDimension || height > kMaxDimension)
            throw std::invalid_argument("bad size");
        if (type.subtype && subsampled(*type.subtype) && (width % 2 != 0 || height % 2 != 0))
            throw std::invalid_argument("odd size for a subsampled subtype");
        type.frameSize.emplace(width, height);
    }
    if (entry.contains("fps")) {
        const json& fps = entry.at("fps");
        // An array gives an exact fraction, such as [30000, 1001]; a plain 25 becomes 25/1. Zeros
        // are let through here, and rateOf replaces such a rate when frames are paced.
        if (fps.is_array()) {
            if (fps.size() != 2) throw std::invalid_argument("fps is [numerator, denominator]");
            type.frameRate.emplace(uint32_t(whole(fps[0])), uint32_t(whole(fps[1])));
        } else {
            type.frameRate.emplace(uint32_t(whole(fps)), 1u);
        }
    }
    return type;
}

ReadFault parseReadFault(const json& value, HRESULT defaultHr) {
    ReadFault fault;
    fault.hr = defaultHr;
    if (!value.is_object()) throw std::invalid_argument("fault is no object");
    fault.after = wholeOr(value, "after", 0);
    fault.count = wholeOr(value, "count", 1);
    if (value.contains("hr")) {
        fault.hr = parseHresult(value.at("hr"));
        // A success code would make the faulted read look like a normal one, so a declared hr must
        // be a failure.
        if (SUCCEEDED(fault.hr)) throw std::invalid_argument("a read failure needs a failing HRESULT");
    }
    return fault;
}

// Any error rejects the whole file, so a camera is either exactly as declared or not there at all.
// The helpers report bad values by throwing, and the catch at the end turns this into an empty
// result.
std::optional<CameraConfig> parseCamera(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value, tested on the
    // next line.
    const json root = json::parse(in, nullptr, false);
    if (root.is_discarded() || !root.is_object()) return std::nullopt;
    try {
        CameraConfig config;
        if (root.contains("name")) config.name = utf16(root.at("name").get<std::string>());
        // Three cases: no "link" key derives one from the file name, so front.json gets the prefix
        // followed by "front"; null declares a camera without a link; a string is taken as it
        // stands.
        if (!root.contains("link"))
            config.link = utf16("vyx-test-camera:" + file.stem().string());
        else if (!root.at("link").is_null())
            config.link = utf16(root.at("link").get<std::string>());
        const uint64_t pattern = wholeOr(root, "pattern", 0);
        if (pattern >= uint64_t(testpattern::kPatternCount)) return std::nullopt;
        config.pattern = int(pattern);
        if (root.contains("formats"))
            for (const json& entry : root.at("formats").get<std::vector<json>>()) config.formats.push_back(parseFormat(entry));
        if (root.contains("faults")) {
            const json& faults = root.at("faults");
            if (!faults.is_object()) return std::nullopt;
            for (const auto& [key, value] : faults.items()) {
                if (key == "activate") config.activateFailure = parseHresult(value);
                else if (key == "create_reader") config.readerFailure = parseHresult(value);
                else if (key == "refuse_types")
                    for (const json& index : value.get<std::vector<json>>()) config.refusedTypes.insert(size_t(whole(index)));
                else if (key == "read_error") config.readError = parseReadFault(value, E_FAIL);
                else if (key == "end_of_stream") config.endOfStream = parseReadFault(value, S_OK);
                else if (key == "stream_tick") config.streamTick = parseReadFault(value, S_OK);
                else if (key == "no_sample") config.noSample = parseReadFault(value, S_OK);
                else if (key == "no_buffer") config.noBuffer = parseReadFault(value, S_OK);
                else if (key == "unplug") {
                    Unplug unplug;
                    if (!value.is_object()) return std::nullopt;
                    unplug.after = wholeOr(value, "after", 0);
                    if (value.contains("seconds") && !value.at("seconds").is_null()) {
                        unplug.seconds = value.at("seconds").get<double>();
                        // Written as a negated comparison so that NaN would be refused along with
                        // negative values. Zero is allowed and lets the camera be opened again at
                        // once.
                        if (!(*unplug.seconds >= 0)) return std::nullopt;
                    }
                    config.unplug = unplug;
                } else {
                    return std::nullopt;  // a misspelt fault would silently test nothing
                }
            }
            // A value such as 0 parses to S_OK, which is also the "no fault" default; accepting it
            // would leave a declared fault without effect.
            if (SUCCEEDED(config.activateFailure) && faults.contains("activate")) return std::nullopt;
            if (SUCCEEDED(config.readerFailure) && faults.contains("create_reader")) return std::nullopt;
        }
        return config;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Cameras unplugged by a fault, by file, until when (none: for good). Process-wide, so that a new
// activation during the absence fails too.
class UnplugRegistry {
public:
    // The id is the camera's file path, the same string that listDevices hands out and openDevice
    // receives. A second unplug of the same file replaces the earlier end time.
    void unplug(const std::string& id, std::optional<double> seconds) {
        std::lock_guard lock(mutex_);
        if (seconds)
            absent_[id] = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
        else
            absent_[id] = std::nullopt;
    }
    bool absent(const std::string& id) {
        std::lock_guard lock(mutex_);
        auto it = absent_.find(id);
        if (it == absent_.end()) return false;
        // A lapsed absence is removed when it is next asked about; no timer is involved. An entry
        // without an end time stays for the life of the process.
        if (it->second && Clock::now() >= *it->second) {
            absent_.erase(it);
            return false;
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::optional<Clock::time_point>> absent_;
};
UnplugRegistry& unplugged() {
    static UnplugRegistry registry;
    return registry;
}

// mutex_ guards the stream state, since shutdown and selectType can come from other threads during
// a read. config_ never changes after construction and is therefore read without the lock.
class TestCameraDevice final : public CaptureDevice {
public:
    TestCameraDevice(std::string id, CameraConfig config) : id_(std::move(id)), config_(std::move(config)) {}

    const std::vector<NativeType>& nativeTypes() const override { return config_.formats; }
    HRESULT readerCreation() const override { return config_.readerFailure; }

    HRESULT selectType(size_t index) override {
        std::lock_guard lock(mutex_);
        if (shutdown_) return MF_E_SHUTDOWN;
        if (gone_) return MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        if (index >= config_.formats.size() || config_.refusedTypes.count(index) != 0) return MF_E_INVALIDMEDIATYPE;
        current_ = index;
        // The next read sets a new start time and begins again at slot 0, so timestamps restart
        // too. delivered_ and the fault counters run on, which means "after" counts over the
        // device's whole life.
        streaming_ = false;  // the stream restarts in the new type
        return S_OK;
    }

    // Faulted reads are timed like good ones: they use up a slot and wait until it is due, so a
    // caller that retries on errors does not spin.
    HRESULT readFrame(DeviceFrame& frame) override {
        std::unique_lock lock(mutex_);
        if (shutdown_) return MF_E_SHUTDOWN;
        // at() throws on an empty list; the source reader turns away a device without native types
        // before it gets here.
        const NativeType& type = config_.formats.at(current_);
        const auto [num, den] = rateOf(type);
        const Clock::time_point now = Clock::now();
        if (!streaming_) {
            streaming_ = true;
            start_ = now;
            slot_ = 0;
        } else {
            // A reader that fell behind gets the frame that is due now; the ones in between are lost.
            const double elapsed = std::chrono::duration<double>(now - start_).count();
            // At 30 frames a second, a read 0.25 s after the start computes 7.5 and cuts it to
            // slot 7. If slot 3 was next, slots 3 to 6 are skipped; a reader that is early keeps
            // its own next slot.
            const uint64_t due = uint64_t(elapsed * num / den);
            if (due > slot_) slot_ = due;
        }
        const uint64_t slot = slot_++;
        // Computed from the start of the stream, not from the previous frame, so rounding errors
        // do not add up into drift.
        const Clock::time_point due =
            start_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(slot) * den / num));

        HRESULT result = S_OK;
        bool faulted = true;
        // The order is the priority: an unplugged camera hides all other faults, and of several
        // that are due only the first fires and is counted. The others get their turn once it is
        // used up.
        if (gone_) {
            result = MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        } else if (config_.unplug && delivered_ >= config_.unplug->after) {
            // Never reset: this device object stays dead even after the declared absence is over,
            // and the caller must open the camera again.
            gone_ = true;
            unplugged().unplug(id_, config_.unplug->seconds);
            result = MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;
        } else if (fire(config_.readError, readErrors_)) {
            result = config_.readError->hr;
        } else if (fire(config_.endOfStream, endsOfStream_)) {
            frame.flags = MF_SOURCE_READERF_ENDOFSTREAM;
        } else if (fire(config_.streamTick, streamTicks_)) {
            frame.flags = MF_SOURCE_READERF_STREAMTICK;
        } else if (fire(config_.noSample, noSamples_)) {
        } else if (fire(config_.noBuffer, noBuffers_)) {
            frame.hasSample = true;
            frame.hasBuffer = false;
        } else {
            faulted = false;
        }

        if (!faulted) {
            // Drawn before the wait, outside the lock, so that shutdown is never held up by it.
            // Reads are serialised by the source reader, so the drawing state is the reader's alone.
            lock.unlock();
            result = draw(type, slot, frame.data);
            // Other calls may have run while the lock was free. type still points into the
            // constant configuration and slot is a local copy, so a type change in between does
            // not disturb this frame; a shutdown is noticed by the wait below.
            lock.lock();
            frame.hasSample = SUCCEEDED(result);
        }
        // Media Foundation counts time in units of 100 ns, hence 1e7 per second. At 30/1, slot 3
        // gets the timestamp 1000000 and each frame lasts 333333.
        frame.timestamp = LONGLONG(double(slot) * den * 1e7 / num + 0.5);
        frame.duration = LONGLONG(double(den) * 1e7 / num + 0.5);
        // Returns at once if the slot is already due or shutdown_ is set, even when it was set
        // during drawing.
        wake_.wait_until(lock, due, [&] { return shutdown_; });
        if (shutdown_) return MF_E_SHUTDOWN;
        // Only good frames count. While a fault repeats, delivered_ stands still, so it is the
        // fault's own count that ends it.
        if (SUCCEEDED(result) && !faulted) ++delivered_;
        return result;
    }

    // Nothing to drop: each frame is made inside the read that asks for it, and none is queued.
    void flush() override {}

    void shutdown() override {
        std::lock_guard lock(mutex_);
        shutdown_ = true;
        wake_.notify_all();
    }

private:
    // The declared rate; one that cannot pace (0 in either part) streams at 30 frames a second.
    static std::pair<double, double> rateOf(const NativeType& type) {
        if (type.frameRate && type.frameRate->first != 0 && type.frameRate->second != 0)
            return {double(type.frameRate->first), double(type.frameRate->second)};
        return {30.0, 1.0};
    }

    // Tells whether a fault applies to this read and, if so, counts it as used. With count 0 it
    // never runs out.
    bool fire(const std::optional<ReadFault>& fault, uint64_t& fired) {
        if (!fault || delivered_ < fault->after) return false;
        if (fault->count != 0 && fired >= fault->count) return false;
        ++fired;
        return true;
    }

    HRESULT draw(const NativeType& type, uint64_t number, std::vector<BYTE>& out) {
        // Formats may be declared without subtype or size; such a type can be listed and selected,
        // but reading it fails here.
        if (!type.subtype || !type.frameSize) return MF_E_INVALIDMEDIATYPE;
        const GUID subtype = *type.subtype;
        const auto [width, height] = *type.frameSize;
        try {
            // One byte per pixel, holding the pattern that the writers below turn into the output
            // format. The vector is kept between frames, so at an unchanged size it does not
            // allocate again.
            colours_.resize(size_t(width) * height);
            testpattern::render(config_.pattern, number, width, height, colours_.data());
            if (subtype == MFVideoFormat_MJPG) {
                // Called before each frame with that frame's size, because another type may have
                // been selected since the last read.
                if (HRESULT hr = encoder_.open(width, height); FAILED(hr)) return hr;
                return encoder_.encode(colours_.data(), out);
            }
            const size_t bytes = rawFrameBytes(subtype, width, height);
            if (bytes == 0) {
                // A subtype outside the table: a frame of grey bytes, two per pixel.
                out.assign(size_t(width) * height * 2, 0x80);
                return S_OK;
            }
            // out arrives with storage from the reader's buffer pool, so the resize can often
            // reuse memory from an earlier frame.
            out.resize(bytes);
            if (subtype == MFVideoFormat_NV12) testpattern::writeNv12(colours_.data(), width, height, out.data());
            else if (subtype == MFVideoFormat_I420) testpattern::writeI420(colours_.data(), width, height, out.data());
            else if (subtype == MFVideoFormat_YUY2) testpattern::writeYuy2(colours_.data(), width, height, out.data());
            else if (subtype == MFVideoFormat_P010) testpattern::writeP010(colours_.data(), width, height, out.data());
            else if (subtype == MFVideoFormat_RGB24) testpattern::writeRgb24(colours_.data(), width, height, out.data());
            else std::fill(out.begin(), out.end(), BYTE(0));
            return S_OK;
        } catch (const std::bad_alloc&) {
            // Running out of memory for a large frame becomes a failed read instead of an
            // exception leaving through the COM call.
            return E_OUTOFMEMORY;
        }
    }

    // The path of the camera's file, used as its key in the unplug registry.
    const std::string id_;
    const CameraConfig config_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool shutdown_ = false;
    bool gone_ = false;
    size_t current_ = 0;
    bool streaming_ = false;
    Clock::time_point start_;
    uint64_t slot_ = 0;
    uint64_t delivered_ = 0;
    // How often each fault has fired; fire compares these with the declared counts.
    uint64_t readErrors_ = 0, endsOfStream_ = 0, streamTicks_ = 0, noSamples_ = 0, noBuffers_ = 0;

    // Drawing state, used by the reading thread only.
    std::vector<uint8_t> colours_;
    JpegEncoder encoder_;
};

class TestCameraProvider final : public DeviceProvider {
public:
    // A file that fails to parse is left out. Cameras with an activation fault or a current unplug
    // are still listed; those failures show only in openDevice.
    std::vector<DeviceEntry> listDevices() override {
        std::vector<DeviceEntry> entries;
        for (const fs::path& file : cameraFiles())
            if (auto config = parseCamera(file))
                entries.push_back(DeviceEntry{config->name, config->link, file.string()});
        return entries;
    }

    HRESULT openDevice(const std::string& id, std::unique_ptr<CaptureDevice>* device) override {
        auto config = parseCamera(id);
        if (!config) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);  // removed or broken since it was listed
        if (FAILED(config->activateFailure)) return config->activateFailure;
        if (unplugged().absent(id)) return HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        device->reset(new (std::nothrow) TestCameraDevice(id, std::move(*config)));
        return *device ? S_OK : E_OUTOFMEMORY;
    }

private:
    static std::vector<fs::path> cameraFiles() {
        std::vector<fs::path> files;
        const fs::path folder = cameraFolder();
        std::error_code error;
        // The error_code overloads keep a missing or unreadable folder from throwing; it simply
        // yields no cameras.
        if (folder.empty() || !fs::is_directory(folder, error)) return files;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".json" && it->is_regular_file(error)) files.push_back(it->path());
        // Directory order is unspecified; sorting keeps the cameras in the same order from one
        // listing to the next.
        std::sort(files.begin(), files.end());
        return files;
    }
};

}  // namespace

// One provider for the whole process, created on first use; callers get a reference and do not own
// it.
DeviceProvider& testCameraProvider() {
    static TestCameraProvider provider;
    return provider;
}

}  // namespace platform::mf
