// libvyxhdcam's identity: the capture-fed camera "VYX HD Camera" on the HD channel.
#include "hdcam/hd_channel.h"
#include "vcam/registration.h"

namespace vcam {

// {D9FBF0B5-9206-481B-8D43-3AA8BE3675E7}
extern const CLSID kCameraClassId = {0xD9FBF0B5, 0x9206, 0x481B, {0x8D, 0x43, 0x3A, 0xA8, 0xBE, 0x36, 0x75, 0xE7}};
extern const WCHAR kCameraFriendlyName[] = WTEXT("VYX HD Camera");
extern const ChannelNames kCameraChannel = hdcam::kHdChannel;

}  // namespace vcam
