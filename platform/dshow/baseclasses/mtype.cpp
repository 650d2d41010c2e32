/*
 * Manages the life of a media type's format block while types are copied, compared and edited.
 * Every replacement of the block goes through Set or resizeFormat, so the old one is freed once
 * and cbFormat stays in step with pbFormat. Constructors copy straight into a fresh object,
 * whereas assignment goes through Set, which first frees what the object holds. GUID_NULL stands
 * for "not specified" in the validity and partial matching tests.
 */
#include "platform/dshow/baseclasses/mtype.h"

#include <cstring>

CMediaType::CMediaType() { InitMediaType(); }

CMediaType::CMediaType(const GUID* majorType) {
    InitMediaType();
    majortype = *majorType;
}

CMediaType::CMediaType(const AM_MEDIA_TYPE& other, HRESULT* status) {
    // Nothing is freed first, since a new object owns nothing yet.
    HRESULT hr = CopyMediaType(this, &other);
    if (status)
        *status = hr;
}

CMediaType::CMediaType(const CMediaType& other, HRESULT* status) : AM_MEDIA_TYPE() {
    HRESULT hr = CopyMediaType(this, &other);
    if (status)
        *status = hr;
}

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& other) {
    // The result is dropped here; a caller that must notice a failed copy should call Set
    // directly.
    Set(other);
    return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& other) {
    Set(other);
    return *this;
}

// Sample size and the fixed-size and compression flags are not compared: two types that differ
// only in lSampleSize, 1 against 4096, are equal. With no format bytes memcmp is skipped, as the
// pointers may be null.
bool CMediaType::operator==(const CMediaType& other) const {
    return IsEqualGUID(majortype, other.majortype) && IsEqualGUID(subtype, other.subtype) &&
           IsEqualGUID(formattype, other.formattype) && cbFormat == other.cbFormat &&
           (cbFormat == 0 || std::memcmp(pbFormat, other.pbFormat, cbFormat) == 0);
}

// The cast selects the other overload; without it this would call itself endlessly.
HRESULT CMediaType::Set(const CMediaType& other) { return Set(static_cast<const AM_MEDIA_TYPE&>(other)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& other) {
    // Freeing first would destroy the source when a type is assigned to itself.
    if (&other == static_cast<const AM_MEDIA_TYPE*>(this))
        return S_OK;
    FreeMediaType(*this);
    HRESULT hr = CopyMediaType(this, &other);
    return FAILED(hr) ? E_OUTOFMEMORY : S_OK;
}

BOOL CMediaType::IsValid() const { return !IsEqualGUID(majortype, GUID_NULL); }

void CMediaType::SetSampleSize(ULONG size) {
    // lSampleSize keeps its old value, but GetSampleSize reports 0 while the samples are variable
    // in size.
    if (size == 0) {
        SetVariableSize();
    } else {
        bFixedSizeSamples = TRUE;
        lSampleSize = size;
    }
}

void CMediaType::SetVariableSize() { bFixedSizeSamples = FALSE; }

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
    if (length != 0 && !format)
        return FALSE;
    // Null is also the normal answer for length 0, which has just cleared the block and counts as
    // success.
    if (!AllocFormatBuffer(length))
        return length == 0;
    if (length)
        std::memcpy(pbFormat, format, length);
    return TRUE;
}

void CMediaType::ResetFormatBuffer() {
    if (pbFormat)
        CoTaskMemFree(pbFormat);
    cbFormat = 0;
    pbFormat = nullptr;
}

namespace {

// A format block of `length` bytes; with `keep`, the old contents as far as they fit. On failure
// the old block stays.
BYTE* resizeFormat(CMediaType& type, ULONG length, bool keep) {
    if (length == 0) {
        type.ResetFormatBuffer();
        return nullptr;
    }
    if (type.pbFormat && type.cbFormat == length)
        return type.pbFormat;
    auto* block = static_cast<BYTE*>(CoTaskMemAlloc(length));
    if (!block)
        return nullptr;
    // Growing from 40 to 100 bytes copies 40 and leaves the other 60 unset; shrinking to 24 copies
    // 24.
    if (keep && type.pbFormat)
        std::memcpy(block, type.pbFormat, type.cbFormat < length ? type.cbFormat : length);
    // The old block is freed only once its replacement exists and has been filled.
    type.ResetFormatBuffer();
    type.pbFormat = block;
    type.cbFormat = length;
    return type.pbFormat;
}

}  // namespace

BYTE* CMediaType::AllocFormatBuffer(ULONG length) { return resizeFormat(*this, length, false); }

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) { return resizeFormat(*this, length, true); }

// Overwrites the pointers without freeing anything, so a block still held must be released
// beforehand.
void CMediaType::InitMediaType() {
    std::memset(static_cast<AM_MEDIA_TYPE*>(this), 0, sizeof(AM_MEDIA_TYPE));
    lSampleSize = 1;
    bFixedSizeSamples = TRUE;
}

BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
    if (!IsEqualGUID(partial->majortype, GUID_NULL) && !IsEqualGUID(majortype, partial->majortype))
        return FALSE;
    if (!IsEqualGUID(partial->subtype, GUID_NULL) && !IsEqualGUID(subtype, partial->subtype))
        return FALSE;
    // Without a format type in the partial type, its format block is ignored even if it has one.
    if (!IsEqualGUID(partial->formattype, GUID_NULL)) {
        if (!IsEqualGUID(formattype, partial->formattype))
            return FALSE;
        if (cbFormat != partial->cbFormat)
            return FALSE;
        if (cbFormat != 0 && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0)
            return FALSE;
    }
    return TRUE;
}

BOOL CMediaType::IsPartiallySpecified() const {
    return IsEqualGUID(majortype, GUID_NULL) || IsEqualGUID(subtype, GUID_NULL) ||
           IsEqualGUID(formattype, GUID_NULL);
}
