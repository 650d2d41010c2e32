// Registration of the module's classes, one function per class, called by the module body in
// registration order.
#pragma once

#include <pybind11/pybind11.h>

namespace vyx::module {

// The capture side: the enumeration records and the capture engine.
void bind_camera_format(pybind11::module_& m);
void bind_camera_info(pybind11::module_& m);
void bind_video_capture(pybind11::module_& m);

// The player side: the speaker record and the stream player.
void bind_speaker_info(pybind11::module_& m);
void bind_flv_player(pybind11::module_& m);

}  // namespace vyx::module
