// Camera enumeration: the video capture devices that Media Foundation knows, each with the native
// formats of its first video stream, and the search for a device's source by its symbolic link.
// PyVideoCapture::enumerate_cameras returns enumerate_camera_devices() and open_device searches
// with find_device_source; both need nothing but Media Foundation started (MFStartup) in the
// process.
#pragma once

#include <vector>

#include "capture/camera_info.h"
#include "capture/subtype_names.h"
#include "platform/mfapi.h"

// One entry per device in the order MFEnumDeviceSources gives them. Raises nothing and prints
// nothing: a failing enumeration gives an empty list, a device that cannot be opened is listed
// without formats. Blocks while it opens every device in turn.
std::vector<CameraInfo> enumerate_camera_devices();

// Keeps the first format of every "%ux%u@%ufps-%s" key (width, height, fps, subtype_name), in place.
void remove_duplicate_formats(std::vector<CameraFormat>& formats);

enum class DeviceSearch {
    enumeration_failed,  // MFEnumDeviceSources failed
    not_found,           // no device has the link, or its source could not be activated
    activated,           // the source is in the entry
};

// Activates the media source of the device whose symbolic link is exactly `link` (no case
// folding) into `source_entry`, releasing (without shutting down) the source the entry held.
// Every device is examined; the entry is left unchanged unless a source was activated.
DeviceSearch find_device_source(const WString& link, IMFMediaSource*& source_entry);
