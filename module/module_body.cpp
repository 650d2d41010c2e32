#include "module/module_body.h"

#include "module/classes.h"
#include "module/color_type.h"

namespace py = pybind11;

void pybind11_init_vyx(py::module_& m) {
    m.attr("__doc__") = "Simplified video capture module (no frame reading)";

    // ColorType comes first: FlvPlayer.start's default `type` is a ColorType object.
    py::enum_<ColorType> color_type(m, "ColorType");
    color_type.value("RGB24", ColorType::RGB24).value("YUY2", ColorType::YUY2).export_values();
    // Pickle protocols 0 and 1 would go through copyreg, which calls pybind11's bare base class
    // and aborts the process; give them the value instead. Protocols 2 and up keep the
    // __getstate__/__setstate__ path.
    color_type.def("__reduce_ex__", [](const py::object& self, int protocol) -> py::object {
        if (protocol >= 2) {
            py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
            return object_type.attr("__reduce_ex__")(self, protocol);
        }
        return py::make_tuple(py::type::handle_of(self), py::make_tuple(py::int_(self)));
    }, py::arg("protocol"));

    // Each class before any member whose signature names it: CameraFormat before
    // CameraInfo.formats, CameraInfo before enumerate_cameras, SpeakerInfo before
    // enumerate_speakers.
    vyx::module::bind_camera_format(m);
    vyx::module::bind_camera_info(m);
    vyx::module::bind_video_capture(m);
    vyx::module::bind_speaker_info(m);
    vyx::module::bind_flv_player(m);
}
