// MMDevice enumerator, endpoint collection, endpoints and their property stores over the sinks of
// the PulseAudio server.
#include <mutex>
#include <vector>

#include "platform/audio/audio_client.h"
#include "platform/audio/audioclient.h"
#include "platform/audio/functiondiscoverykeys_devpkey.h"
#include "platform/audio/mmdeviceapi.h"
#include "platform/audio/pulse_connection.h"
#include "platform/com/com_object.h"

namespace platform::audio {
namespace {

using platform::com::ComObject;
using platform::com::Iface;

// Presents audio sinks as COM endpoints: the enumerator obtains a connection and queries it, then
// hands that connection with sink snapshots to a collection or directly to a device. A device
// keeps its snapshot for the id and friendly name, but asks the server again by sink name when its
// state is read or a client is activated. Collections, devices and the enumerator share ownership
// of the connection, so an endpoint stays usable after the enumerator is released or has moved on
// to a newer connection.
LPWSTR copyToTaskMemory(const std::u16string& text) {
    // The extra unit holds the terminator, so "abc" takes 4 * sizeof(WCHAR) bytes. An empty string
    // still allocates one unit, which lets callers read null as out of memory. The block is the
    // caller's to release with CoTaskMemFree.
    auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
    if (!out) return nullptr;
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    return out;
}

// Read-only store with a single property at index 0; both writing methods refuse. It owns its copy
// of the name and so does not depend on the device that opened it.
class PropertyStore final : public ComObject<PropertyStore, Iface<IPropertyStore, IID_IPropertyStore>> {
public:
    explicit PropertyStore(std::u16string friendlyName) : friendlyName_(std::move(friendlyName)) {}

    HRESULT STDMETHODCALLTYPE GetCount(DWORD* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetAt(DWORD index, PROPERTYKEY* key) override {
        if (!key) return E_POINTER;
        if (index != 0) return E_INVALIDARG;
        *key = PKEY_Device_FriendlyName;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (!value) return E_POINTER;
        // Initialises without freeing, so the caller must have cleared any earlier content of the
        // variant.
        PropVariantInit(value);
        if (!(key == PKEY_Device_FriendlyName)) return S_OK;  // unknown keys read as VT_EMPTY
        value->pwszVal = copyToTaskMemory(friendlyName_);
        if (!value->pwszVal) return E_OUTOFMEMORY;
        // The type is set only once the string exists; after a failed allocation the variant is
        // still VT_EMPTY and clearing it touches no pointer.
        value->vt = VT_LPWSTR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
    HRESULT STDMETHODCALLTYPE Commit() override { return STG_E_ACCESSDENIED; }

private:
    std::u16string friendlyName_;
};

// Holds a sink as it was when looked up. The name is the lasting key for later queries, while the
// stored state can go stale and is not consulted here.
class Device final : public ComObject<Device, Iface<IMMDevice, IID_IMMDevice>> {
public:
    Device(std::shared_ptr<PulseConnection> connection, SinkInfo sink)
        : connection_(std::move(connection)), sink_(std::move(sink)) {}

    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid != IID_IAudioClient) return E_NOINTERFACE;
        SinkInfo now;
        // The sink may have gone or become inactive since the snapshot, so it is checked afresh
        // before a client is made. The details in `now` are dropped; only the result matters.
        const HRESULT hr = queryActiveSink(*connection_, sink_.name, now);
        if (FAILED(hr)) return hr;
        return createAudioClient(connection_, sink_.name, object);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD access, IPropertyStore** properties) override {
        if (!properties) return E_POINTER;
        *properties = nullptr;
        if (access != STGM_READ) return E_ACCESSDENIED;
        *properties = new PropertyStore(toUtf16(sink_.description));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR* id) override {
        if (!id) return E_POINTER;
        *id = copyToTaskMemory(toUtf16(sink_.name));
        return *id ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (!state) return E_POINTER;
        // A query without an answer and a sink that no longer exists both read as not present, and
        // the call still succeeds.
        SinkInfo now;
        bool found = false;
        *state = connection_->sink(sink_.name, now, found) && found ? now.state : DEVICE_STATE_NOTPRESENT;
        return S_OK;
    }

private:
    std::shared_ptr<PulseConnection> connection_;
    SinkInfo sink_;
};

// A fixed list taken at enumeration: count and indices stay the same while sinks come and go. The
// connection may be null, but then the list is empty and Item refuses each index before it could
// build a device.
class DeviceCollection final : public ComObject<DeviceCollection, Iface<IMMDeviceCollection, IID_IMMDeviceCollection>> {
public:
    DeviceCollection(std::shared_ptr<PulseConnection> connection, std::vector<SinkInfo> sinks)
        : connection_(std::move(connection)), sinks_(std::move(sinks)) {}

    HRESULT STDMETHODCALLTYPE GetCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = (UINT)sinks_.size();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Item(UINT index, IMMDevice** device) override {
        if (!device) return E_POINTER;
        *device = nullptr;
        if (index >= sinks_.size()) return E_INVALIDARG;
        *device = new Device(connection_, sinks_[index]);
        return S_OK;
    }

private:
    std::shared_ptr<PulseConnection> connection_;
    std::vector<SinkInfo> sinks_;
};

class DeviceEnumerator final
    : public ComObject<DeviceEnumerator, Iface<IMMDeviceEnumerator, IID_IMMDeviceEnumerator>> {
public:
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow dataFlow, DWORD stateMask,
                                                 IMMDeviceCollection** devices) override {
        if (!devices) return E_POINTER;
        *devices = nullptr;
        // The unsigned cast turns a negative flow into a huge value, so one comparison rejects
        // both ends of the range. Mask bits outside DEVICE_STATEMASK_ALL are refused too.
        if ((unsigned)dataFlow >= EDataFlow_enum_count || (stateMask & ~DEVICE_STATEMASK_ALL)) return E_INVALIDARG;
        std::vector<SinkInfo> matching;
        // With no server the caller gets S_OK and an empty collection, not an error.
        std::shared_ptr<PulseConnection> c = connection();
        // Capture endpoints are not provided: a capture query sees none.
        if (c && dataFlow != eCapture) {
            std::vector<SinkInfo> all;
            c->sinks(all);
            for (auto& sink : all)
                if (sink.state & stateMask) matching.push_back(std::move(sink));
        }
        *devices = new DeviceCollection(c, std::move(matching));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow dataFlow, ERole role, IMMDevice** endpoint) override {
        if (!endpoint) return E_POINTER;
        *endpoint = nullptr;
        if ((dataFlow != eRender && dataFlow != eCapture) || (unsigned)role >= ERole_enum_count) return E_INVALIDARG;
        std::shared_ptr<PulseConnection> c = connection();
        if (!c || dataFlow != eRender) return E_NOTFOUND;
        // Every role has the server's default sink.
        std::string name;
        SinkInfo sink;
        bool found = false;
        // The order matters: the name must be known and non-empty before the sink is looked up,
        // and the state means something only once the sink was found. A default sink that is not
        // active counts as no endpoint.
        if (!c->defaultSinkName(name) || name.empty() || !c->sink(name, sink, found) || !found ||
            sink.state != DEVICE_STATE_ACTIVE)
            return E_NOTFOUND;
        *endpoint = new Device(c, std::move(sink));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (!device || !id) return E_POINTER;
        *device = nullptr;
        std::string name;
        // The id is the sink name in UTF-16, as GetId gives it. Unlike the default endpoint, a
        // sink in any state is accepted here.
        if (!toUtf8(id, name) || name.empty()) return E_NOTFOUND;
        std::shared_ptr<PulseConnection> c = connection();
        SinkInfo sink;
        bool found = false;
        if (!c || !c->sink(name, sink, found) || !found) return E_NOTFOUND;
        *device = new Device(c, std::move(sink));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    // The enumerator is a live view of the server: it connects on first use and again after the
    // connection was lost, so a server that (re)appears is seen by the next call.
    std::shared_ptr<PulseConnection> connection() {
        // Held while connecting as well, so simultaneous first calls share one connection.
        // Replacing a dead one drops only this reference; existing devices keep the old connection
        // and do not recover with the enumerator.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!connection_ || !connection_->alive()) connection_ = PulseConnection::connect();
        return connection_;
    }

    std::mutex mutex_;
    std::shared_ptr<PulseConnection> connection_;
};

const platform::com::BuiltinClass mmDeviceEnumeratorClass(CLSID_MMDeviceEnumerator,
                                                          platform::com::createInstance<DeviceEnumerator>);

}  // namespace
}  // namespace platform::audio
