// CMediaType: an AM_MEDIA_TYPE that owns its format block (COM task memory) and its pUnk reference.
#pragma once

#include "platform/dshow/mtype.h"
#include "platform/dshow/strmif.h"

class CMediaType : public AM_MEDIA_TYPE {
public:
    CMediaType();
    explicit CMediaType(const GUID* majorType);
    // Copies; when memory runs out the copy has no format block and *status is E_OUTOFMEMORY.
    CMediaType(const AM_MEDIA_TYPE& other, HRESULT* status = nullptr);
    CMediaType(const CMediaType& other, HRESULT* status = nullptr);
    ~CMediaType();

    CMediaType& operator=(const CMediaType& other);
    CMediaType& operator=(const AM_MEDIA_TYPE& other);
    // Same major type, subtype, format type and format bytes.
    bool operator==(const CMediaType& other) const;
    bool operator!=(const CMediaType& other) const { return !(*this == other); }

    HRESULT Set(const CMediaType& other);
    HRESULT Set(const AM_MEDIA_TYPE& other);

    BOOL IsValid() const;

    const GUID* Type() const { return &majortype; }
    void SetType(const GUID* type) { majortype = *type; }
    const GUID* Subtype() const { return &subtype; }
    void SetSubtype(const GUID* type) { subtype = *type; }
    const GUID* FormatType() const { return &formattype; }
    void SetFormatType(const GUID* type) { formattype = *type; }

    BOOL IsFixedSize() const { return bFixedSizeSamples; }
    BOOL IsTemporalCompressed() const { return bTemporalCompression; }
    ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
    void SetSampleSize(ULONG size);
    void SetVariableSize();
    void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

    BYTE* Format() const { return pbFormat; }
    ULONG FormatLength() const { return cbFormat; }
    // Copies the bytes into an owned block of that length.
    BOOL SetFormat(const BYTE* format, ULONG length);
    // Frees the format block.
    void ResetFormatBuffer();
    // A block of exactly length bytes (the current one when it has that length); null when memory
    // runs out and the current block is too small.
    BYTE* AllocFormatBuffer(ULONG length);
    // Like AllocFormatBuffer, keeping as much of the old contents as fits.
    BYTE* ReallocFormatBuffer(ULONG length);

    // Zero, fixed-size samples of 1 byte, no format.
    void InitMediaType();
    // True when every GUID that the partial type specifies (not GUID_NULL) matches, and its format
    // block, when it has a format type, matches byte for byte.
    BOOL MatchesPartial(const CMediaType* partial) const;
    // True when the major type, subtype or format type is GUID_NULL.
    BOOL IsPartiallySpecified() const;
};
