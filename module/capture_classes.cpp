// The capture side of the module: the enumeration records CameraFormat and CameraInfo with their
// text forms, and VideoCapture over the capture engine.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "capture/camera_info.h"
#include "capture/py_video_capture.h"
#include "module/classes.h"
#include "module/color_type.h"
#include "module/wide_text.h"

namespace py = pybind11;

namespace vyx::module {

namespace {

// Fills the text through Python's str.format with plain {} fields, so the subtype appears without
// quotes, as in CameraFormat(width=1280, height=720, fps=30, subtype=NV12).
py::str camera_format_repr(const CameraFormat& format) {
    py::str subtype = decode_wide(format.subtype_name);
    return py::str("CameraFormat(width={}, height={}, fps={}, subtype={})")
        .format(py::int_(format.width), py::int_(format.height), py::int_(format.fps), subtype);
}

// Shows only the number of formats, not the formats themselves: a camera with three of them ends
// in formats=3.
py::str camera_info_repr(const CameraInfo& info) {
    py::str device_id = decode_wide(info.device_id);
    py::str name = decode_wide(info.name);
    return py::str("CameraInfo(name={}, device_id={}, formats={})")
        .format(name, device_id, py::int_(info.formats.size()));
}

}  // namespace

// No constructor is bound, so Python code cannot create a record itself, and the fields are
// read-only. The subtype is decoded anew on each read by decode_wide, the same path the text form
// takes.
void bind_camera_format(py::module_& m) {
    py::class_<CameraFormat>(m, "CameraFormat")
        .def_readonly("width", &CameraFormat::width)
        .def_readonly("height", &CameraFormat::height)
        .def_readonly("fps", &CameraFormat::fps)
        .def_property_readonly("subtype_name", [](const CameraFormat& f) { return decode_wide(f.subtype_name); })
        .def("__repr__", &camera_format_repr);
}

void bind_camera_info(py::module_& m) {
    // `formats` hands out objects that refer into this record and keep it alive.
    py::class_<CameraInfo>(m, "CameraInfo")
        .def_property_readonly("name", [](const CameraInfo& c) { return decode_wide(c.name); })
        .def_property_readonly("device_id", [](const CameraInfo& c) { return decode_wide(c.device_id); })
        .def_readonly("formats", &CameraInfo::formats)
        .def("__repr__", &camera_info_repr);
}

// No method here has a call guard, so each is entered with the GIL held. All seven arguments of
// start are required. The sizes and rate are unsigned, so pybind11 refuses a negative number with
// TypeError before the lambda runs, while `type` is taken as a plain object so that
// parse_color_type alone decides what is accepted and which error is raised.
void bind_video_capture(py::module_& m) {
    py::class_<PyVideoCapture>(m, "VideoCapture")
        .def(py::init<>())
        .def("enumerate_cameras", [](PyVideoCapture& self) { return self.enumerate_cameras(); },
             "Enumerate all available cameras")
        .def(
            "start",
            [](PyVideoCapture& self, const WString& device_1, const WString& device_2, std::uint32_t width,
               std::uint32_t height, std::uint32_t fps, const WString& subtype_name, const py::object& type) {
                // The type is refused before anything of the capture changes, a run in progress included.
                const ColorType layout = parse_color_type(type);
                // The layout travels on as its number, 0 for RGB24 and 1 for YUY2, and whatever
                // the capture's start returns goes back to Python.
                return self.start(device_1, device_2, width, height, fps, subtype_name,
                                  static_cast<std::int32_t>(layout));
            },
            py::arg("device_1"), py::arg("device_2"), py::arg("width"), py::arg("height"), py::arg("fps"),
            py::arg("subtype_name"), py::arg("type"), "Start video capture")
        .def("stop", [](PyVideoCapture& self) { self.stop(); }, "Stop video capture")
        .def("switch_camera", [](PyVideoCapture& self) { self.switch_camera(); }, "Switch Capture Device")
        .def("is_running", [](const PyVideoCapture& self) { return self.is_running(); },
             "Check if capture is running");
}

}  // namespace vyx::module
