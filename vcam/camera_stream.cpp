// The camera's output pin: the types it offers and accepts, its pin category, and the
// IAMStreamConfig it shares with the filter.
#include "vcam/camera_filter.h"

#include "vcam/media_types.h"

namespace vcam {

CameraStream::CameraStream(HRESULT* status, CameraFilter* filter)
    : CSourceStream(WTEXT("DirectShowVYXV4CameraStream"), status, filter, WTEXT("DirectShowVYXV4CameraStream")),
      valid(filter->valid),
      width(filter->width),
      height(filter->height),
      format(filter->format),
      outputFormat(filter->outputFormat.load()) {}

CameraStream::~CameraStream() = default;

HRESULT STDMETHODCALLTYPE CameraStream::NonDelegatingQueryInterface(REFIID riid, void** object) {
    CheckPointer(object, E_POINTER);
    if (IsEqualIID(riid, IID_IKsPropertySet))
        return GetInterface(static_cast<IKsPropertySet*>(this), object);
    if (IsEqualIID(riid, IID_IAMStreamConfig))
        return GetInterface(static_cast<IAMStreamConfig*>(this), object);
    return CSourceStream::NonDelegatingQueryInterface(riid, object);
}

HRESULT CameraStream::GetMediaType(int position, CMediaType* type) {
    CheckPointer(type, E_POINTER);
    if (position < 0)
        return E_INVALIDARG;
    if (position > 1)
        return VFW_S_NO_MORE_ITEMS;
    if (!type->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)))
        return E_OUTOFMEMORY;
    // A filter without a camera offers its two types at 0 x 0.
    fillVideoMediaType(*type, width, height, camera()->framerate, offeredOutputFormat(format, position));
    return S_OK;
}

HRESULT CameraStream::GetMediaType(CMediaType* type) {
    CheckPointer(type, E_POINTER);
    if (!valid)
        return E_FAIL;
    if (!type->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)))
        return E_OUTOFMEMORY;
    const CameraFilter* filter = camera();
    fillVideoMediaType(*type, filter->width, filter->height, filter->framerate, filter->outputFormat);
    return S_OK;
}

HRESULT CameraStream::CheckMediaType(const CMediaType* type) {
    if (!type)
        return E_FAIL;
    // DecideBufferSize reads the connected type's VIDEOINFOHEADER: one without is refused too.
    return fitOfType(*type, format, width, height) == TypeFit::Fits ? S_OK : E_FAIL;
}

HRESULT STDMETHODCALLTYPE CameraStream::Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) { return E_NOTIMPL; }

HRESULT STDMETHODCALLTYPE CameraStream::Get(REFGUID propertySet, DWORD id, LPVOID, DWORD, LPVOID data,
                                            DWORD dataLength, DWORD* returned) {
    if (!IsEqualGUID(propertySet, AMPROPSETID_Pin))
        return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY)
        return E_PROP_ID_UNSUPPORTED;
    if (!data && !returned)
        return E_POINTER;
    if (returned)
        *returned = sizeof(GUID);
    if (!data)
        return S_OK;
    if (dataLength < sizeof(GUID))
        return E_UNEXPECTED;
    *static_cast<GUID*>(data) = PIN_CATEGORY_CAPTURE;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CameraStream::QuerySupported(REFGUID propertySet, DWORD id, DWORD* support) {
    if (!IsEqualGUID(propertySet, AMPROPSETID_Pin))
        return E_PROP_SET_UNSUPPORTED;
    if (id != AMPROPERTY_PIN_CATEGORY)
        return E_PROP_ID_UNSUPPORTED;
    if (support)
        *support = KSPROPERTY_SUPPORT_GET;
    return S_OK;
}

// A change of type is taken only while the pin is stopped and unconnected: the buffers and the
// downstream filter's idea of the samples were agreed for the connected type, and a larger frame
// (YUY2 after NV12, RGB24 after YUY2) would not fit them. Reconnect to change the format.
HRESULT STDMETHODCALLTYPE CameraStream::SetFormat(AM_MEDIA_TYPE* type) {
    CheckPointer(type, E_POINTER);
    CameraFilter* filter = camera();
    if (!filter->valid)
        return E_FAIL;
    CAutoLock lock(filter->pStateLock());
    if (!IsStopped())
        return VFW_E_NOT_STOPPED;
    if (IsConnected())
        return VFW_E_ALREADY_CONNECTED;
    HRESULT hr = filter->SetFormat(type);
    if (FAILED(hr))
        return hr;
    if (FAILED(m_mt.Set(*type)))
        return E_OUTOFMEMORY;
    outputFormat = outputFormatOfSubtype(type->subtype);
    return hr;
}

HRESULT STDMETHODCALLTYPE CameraStream::GetFormat(AM_MEDIA_TYPE** type) { return camera()->GetFormat(type); }

HRESULT STDMETHODCALLTYPE CameraStream::GetNumberOfCapabilities(int* count, int* size) {
    return camera()->GetNumberOfCapabilities(count, size);
}

HRESULT STDMETHODCALLTYPE CameraStream::GetStreamCaps(int index, AM_MEDIA_TYPE** type, BYTE* caps) {
    return camera()->GetStreamCaps(index, type, caps);
}

}  // namespace vcam
