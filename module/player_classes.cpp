// The player side of the module: the speaker record SpeakerInfo with its text form, and FlvPlayer
// over the stream player.
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "module/classes.h"
#include "module/color_type.h"
#include "module/wide_text.h"
#include "player/flv_player.h"
#include "player/speaker_info.h"

namespace py = pybind11;

namespace vyx::module {

namespace {

// Leaves out the id. py::bool_ makes the flag print as a Python bool, as in
// SpeakerInfo(name=Headphones, is_default=True).
py::str speaker_info_repr(const SpeakerInfo& info) {
    py::str name = decode_wide(info.name);
    return py::str("SpeakerInfo(name={}, is_default={})").format(name, py::bool_(info.is_default));
}

}  // namespace

// No constructor is bound, so Python code receives these records but cannot create them.
void bind_speaker_info(py::module_& m) {
    py::class_<SpeakerInfo>(m, "SpeakerInfo")
        .def_property_readonly("id", [](const SpeakerInfo& s) { return decode_wide(s.id); })
        .def_property_readonly("name", [](const SpeakerInfo& s) { return decode_wide(s.name); })
        .def_readonly("is_default", &SpeakerInfo::is_default)
        .def("__repr__", &speaker_info_repr);
}

// The defaults of start become Python objects while this function runs, not at each call. A call
// with only a url reaches the player with an empty speaker_id, 1920, 1080, 30, layout 1 and
// auto_reconnect true. Unlike VideoCapture.start, the sizes and rate are signed, so negative
// numbers pass pybind11's conversion and arrive at the player. No call guard is used, so every
// method is entered with the GIL held.
void bind_flv_player(py::module_& m) {
    py::class_<FlvPlayer>(m, "FlvPlayer")
        .def(py::init<>())
        .def_static("enumerate_speakers", &FlvPlayer::enumerate_speakers,
                    "Enumerate active audio render devices (speakers) on the system")
        .def(
            "start",
            [](FlvPlayer& self, const WString& url, const WString& speaker_id, std::int32_t width,
               std::int32_t height, std::int32_t fps, const py::object& type, bool auto_reconnect) {
                // The type is refused before anything of the player changes.
                const ColorType layout = parse_color_type(type);
                // The player takes the layout as a plain number: the default YUY2 arrives as 1,
                // the format number the virtual cameras use for NV12.
                return self.start(url, speaker_id, width, height, fps, static_cast<std::int32_t>(layout),
                                  auto_reconnect);
            },
            py::arg("url"), py::arg("speaker_id") = WString(), py::arg("width") = 1920,
            py::arg("height") = 1080, py::arg("fps") = 30, py::arg("type") = ColorType::YUY2,
            py::arg("auto_reconnect") = true,
            "Start playing an FLV stream: video goes to the dedicated FLV virtual camera, audio goes to the "
            "selected speaker (empty speaker_id = system default)")
        .def("stop", [](FlvPlayer& self) { self.stop(); },
             "Stop playback and release virtual camera / audio device")
        .def("is_running", [](const FlvPlayer& self) { return self.is_running(); },
             "Check if the player worker is running")
        .def("get_error", [](const FlvPlayer& self) { return self.get_error(); },
             "Last error message (empty if none)");
}

}  // namespace vyx::module
