// Test-only extension module: reaches the `type` parser from Python, makes value records with any
// content, unpaired surrogates included, and sets a player's error text. It takes the classes from the `vyx` module (shared
// pybind11 registry) rather than registering them again.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "capture/camera_info.h"
#include "module/color_type.h"
#include "player/flv_player.h"
#include "player/speaker_info.h"

namespace py = pybind11;

namespace {

// Wide strings are given as lists of UTF-16 code units.
WString wide(const std::vector<std::uint16_t>& units) {
    return WString(units.begin(), units.end());
}

using FormatFields = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::vector<std::uint16_t>>;

}  // namespace

PYBIND11_MODULE(_vyx_testing, m) {
    py::module_::import("vyx");
    m.def(
        "parse_color_type",
        [](const py::object& type) { return static_cast<int>(parse_color_type(type)); },
        py::arg("type"));
    m.def(
        "camera_info",
        [](const std::vector<std::uint16_t>& name, const std::vector<std::uint16_t>& device_id,
           const std::vector<FormatFields>& formats) {
            CameraInfo info;
            info.name = wide(name);
            info.device_id = wide(device_id);
            for (const auto& [width, height, fps, subtype_name] : formats) {
                CameraFormat format;
                format.width = width;
                format.height = height;
                format.fps = fps;
                format.subtype_name = wide(subtype_name);
                info.formats.push_back(format);
            }
            return info;
        },
        py::arg("name"), py::arg("device_id"), py::arg("formats"));
    m.def(
        "speaker_info",
        [](const std::vector<std::uint16_t>& id, const std::vector<std::uint16_t>& name, bool is_default) {
            SpeakerInfo info;
            info.id = wide(id);
            info.name = wide(name);
            info.is_default = is_default;
            return info;
        },
        py::arg("id"), py::arg("name"), py::arg("is_default"));
    // Any bytes as a player's last error, as a failure text of the stream could bring them.
    m.def(
        "set_player_error", [](FlvPlayer& player, const py::bytes& text) { player.set_error(std::string(text)); },
        py::arg("player"), py::arg("text"));
}
