// The names of the Media Foundation subtypes that the engine converts, in one table: listing a
// camera names its formats by it, and start reads it back the other way, so that a name taken
// from a listed format selects that format's subtype.
#pragma once

#include "platform/mfapi.h"

// "MJPEG", "NV12", "YUY2", "I420", "RGB24", "P10"; any other subtype by its 38-character registry
// text ("{XXXXXXXX-...}"), empty if that cannot be made.
WString camera_subtype_name(REFGUID subtype);

// The subtype of a name of the table, compared whole and case-sensitively; MFVideoFormat_RGB24
// for any other text, the empty one included.
GUID camera_subtype_from_name(const WString& name);
