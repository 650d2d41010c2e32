/*
 * Finds a DirectShow camera by friendly name, joins it to a sample sink in a private filter graph
 * and collects what the sink hands over. try_open() builds the chain from device to running graph
 * and tears it down again when a step fails, so it can be called repeatedly. Once the graph runs,
 * samples reach receive() through the static on_sample(). The format fields are set before Run()
 * and read there without the lock; the counters and the picture are shared under mutex_, and
 * stats() and latest() return copies.
 */
#include "demo/consumer/camera_session.h"

#include <cstring>
#include <utility>

#include "platform/com/objidl.h"
#include "platform/dshow/amvideo.h"
#include "platform/dshow/mtype.h"
#include "platform/dshow/sink.h"

namespace demo {

namespace {

template <class T>
void release_ref(T*& p) {
    if (p) p->Release();
    p = nullptr;
}

// The device of the category whose FriendlyName is `name`, bound to its filter; null when absent.
IBaseFilter* bind_device(const WString& name) {
    ICreateDevEnum* devices = nullptr;
    if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                                reinterpret_cast<void**>(&devices))))
        return nullptr;
    IEnumMoniker* monikers = nullptr;
    IBaseFilter* filter = nullptr;
    // An empty category yields S_FALSE with a null enumerator, which SUCCEEDED would accept, hence
    // the test for S_OK.
    if (devices->CreateClassEnumerator(CLSID_VideoInputDeviceCategory, &monikers, 0) == S_OK && monikers) {
        IMoniker* moniker = nullptr;
        ULONG fetched = 0;
        while (!filter && monikers->Next(1, &moniker, &fetched) == S_OK && fetched == 1) {
            IPropertyBag* bag = nullptr;
            if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) &&
                bag) {
                VARIANT value;
                VariantInit(&value);
                // VariantClear below frees the string, so the comparison has to happen before it.
                // The first device with the name wins, because a bound filter ends the loop.
                if (SUCCEEDED(bag->Read(WTEXT("FriendlyName"), &value, nullptr)) && value.vt == VT_BSTR &&
                    value.bstrVal && name == value.bstrVal)
                    moniker->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter));
                VariantClear(&value);
                bag->Release();
            }
            release_ref(moniker);
        }
        monikers->Release();
    }
    devices->Release();
    return filter;
}

// Returns the first pin the filter enumerates, whatever its direction, or null. The caller owns
// the reference.
IPin* first_pin(IBaseFilter* filter) {
    IEnumPins* pins = nullptr;
    IPin* pin = nullptr;
    if (SUCCEEDED(filter->EnumPins(&pins)) && pins) {
        ULONG fetched = 0;
        if (pins->Next(1, &pin, &fetched) != S_OK) pin = nullptr;
        pins->Release();
    }
    return pin;
}

std::uint64_t sampled_hash(const BYTE* data, std::size_t length) {
    // FNV-1a over every 61st byte: enough to tell a new picture from a repeated one.
    std::uint64_t h = 1469598103934665603ull;
    // The caller passes the picture's expected size as length, so padding after the picture does
    // not influence the hash.
    for (std::size_t i = 0; i < length; i += 61) h = (h ^ data[i]) * 1099511628211ull;
    return h;
}

}  // namespace

std::uint64_t wall_clock_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

CameraSession::CameraSession(WString friendly_name) : name_(std::move(friendly_name)) {}

CameraSession::~CameraSession() { close(); }

// Filters leave the graph before the references go. Each pointer ends up null, so a second call
// does nothing, and a null control_ is what makes is_open() false.
void CameraSession::release() {
    if (graph_) {
        if (camera_) graph_->RemoveFilter(camera_);
        if (sink_) graph_->RemoveFilter(sink_);
    }
    release_ref(control_);
    release_ref(graph_);
    release_ref(sink_);
    release_ref(camera_);
}

void CameraSession::close() {
    // Stopping comes first so that the streaming thread is no longer delivering into this object
    // when the filters are taken apart.
    if (control_) control_->Stop();
    release();
}

bool CameraSession::try_open(std::string* why) {
    if (is_open()) return true;
    camera_ = bind_device(name_);
    if (!camera_) {
        *why = "not registered or not found";
        return false;
    }
    // The sink gets this object as its callback context, so the session must stay at one address,
    // and alive, until close().
    HRESULT hr = CreateSampleSink(nullptr, &CameraSession::on_sample, this, &sink_);
    if (SUCCEEDED(hr))
        hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&graph_));
    if (SUCCEEDED(hr)) hr = graph_->AddFilter(camera_, WTEXT("Camera"));
    if (SUCCEEDED(hr)) hr = graph_->AddFilter(sink_, WTEXT("Sink"));
    IPin* out = SUCCEEDED(hr) ? first_pin(camera_) : nullptr;
    IPin* in = SUCCEEDED(hr) ? first_pin(sink_) : nullptr;
    // Each step runs only if hr still holds success, so the first failure skips the rest and falls
    // through to the common cleanup.
    if (SUCCEEDED(hr)) hr = (out && in) ? graph_->Connect(out, in) : E_FAIL;
    AM_MEDIA_TYPE type{};
    if (SUCCEEDED(hr)) hr = out->ConnectionMediaType(&type);
    if (SUCCEEDED(hr)) {
        if (type.formattype == FORMAT_VideoInfo && type.pbFormat && type.cbFormat >= sizeof(VIDEOINFOHEADER)) {
            const auto* info = reinterpret_cast<const VIDEOINFOHEADER*>(type.pbFormat);
            width_ = info->bmiHeader.biWidth;
            // A negative biHeight marks a top-down picture; only the size is kept here, so -720
            // becomes 720.
            height_ = info->bmiHeader.biHeight < 0 ? -info->bmiHeader.biHeight : info->bmiHeader.biHeight;
        }
        layout_ = type.subtype == MEDIASUBTYPE_YUY2   ? PixelLayout::YUY2
                  : type.subtype == MEDIASUBTYPE_NV12 ? PixelLayout::NV12
                                                      : PixelLayout::RGB24;
        // ConnectionMediaType allocates the format block for the caller. It is released after the
        // last use of info.
        FreeMediaType(type);
        if (width_ <= 0 || height_ <= 0) hr = E_FAIL;
    }
    // The pin references are dropped whether or not the connection worked; the graph holds its
    // own.
    if (out) out->Release();
    if (in) in->Release();
    if (SUCCEEDED(hr)) hr = graph_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control_));
    if (SUCCEEDED(hr)) hr = control_->Run();
    if (FAILED(hr)) {
        *why = "no picture yet";
        // control_ may already be set when Run() fails. Closing clears it, so is_open() does not
        // report a camera that never ran.
        close();
        return false;
    }
    return true;
}

void CameraSession::on_sample(void* context, const SampleSinkFrame* frame) {
    static_cast<CameraSession*>(context)->receive(frame);
}

void CameraSession::receive(const SampleSinkFrame* frame) {
    const auto now = std::chrono::steady_clock::now();
    const std::size_t expected = picture_bytes(layout_, width_, height_);
    // A short sample is dropped before it is counted, since hashing and copying both read the full
    // expected size.
    if (frame->length < 0 || static_cast<std::size_t>(frame->length) < expected) return;
    const std::uint64_t hash = sampled_hash(frame->data, expected);
    std::lock_guard<std::mutex> lock(mutex_);
    if (stats_.samples == 0) first_ = now;
    last_ = now;
    ++stats_.samples;
    // A repeated picture still counts as a sample and moves last_, but adds no latency value. The
    // first sample has no predecessor, so it skips the comparison with the initial hash.
    if (stats_.samples > 1 && hash == last_hash_) return;
    last_hash_ = hash;
    ++stats_.new_pictures;
    picture_.layout = layout_;
    picture_.width = width_;
    picture_.height = height_;
    picture_.data.assign(frame->data, frame->data + expected);
    if (const auto stamp = read_stamp(luma_view(picture_))) {
        const std::int64_t age = stamp_age_ms(*stamp, wall_clock_ms());
        // A clock far off is no latency: the bar came from somewhere else.
        if (age < 60000) stats_.latency_ms.push_back(static_cast<double>(age));
    }
}

CameraStats CameraSession::stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    CameraStats s = stats_;
    // One sample spans no time, so the duration stays 0 until a second one arrives.
    s.seconds = stats_.samples > 1 ? std::chrono::duration<double>(last_ - first_).count() : 0.0;
    return s;
}

std::optional<Picture> CameraSession::latest() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stats_.new_pictures == 0) return std::nullopt;
    return picture_;
}

}  // namespace demo
