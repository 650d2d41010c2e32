// Media-type helpers of the platform: one copy for filters, base classes and consumers alike.
// Format blocks are COM task memory; pUnk holds a reference.
#pragma once

#include "platform/dshow/strmif.h"

PLATFORM_API_BEGIN
// Releases the format block and pUnk of a media type and clears those fields; the structure
// itself stays.
void WINAPI FreeMediaType(AM_MEDIA_TYPE& type);
// Frees the contents and then the structure (which must come from CoTaskMemAlloc). Null is allowed.
void WINAPI DeleteMediaType(AM_MEDIA_TYPE* type);
// Deep copy into target (whose previous contents are not freed). E_OUTOFMEMORY leaves target
// without a format block.
HRESULT WINAPI CopyMediaType(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);
// A new deep copy in task memory, or null when memory runs out.
AM_MEDIA_TYPE* WINAPI CreateMediaType(const AM_MEDIA_TYPE* source);
PLATFORM_API_END
