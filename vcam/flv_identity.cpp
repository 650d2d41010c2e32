// libvyxflvcam's identity: the stream-fed camera "VYX HD Webcam" on the FLV channel.
#include "vcam/registration.h"

namespace vcam {

// {8F3D2B1C-5E7A-4C9D-A1B2-3C4D5E6F7081}
extern const CLSID kCameraClassId = {0x8F3D2B1C, 0x5E7A, 0x4C9D, {0xA1, 0xB2, 0x3C, 0x4D, 0x5E, 0x6F, 0x70, 0x81}};
extern const WCHAR kCameraFriendlyName[] = WTEXT("VYX HD Webcam");
extern const ChannelNames kCameraChannel = kFlvChannel;

}  // namespace vcam
