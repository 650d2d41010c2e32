// One active audio render endpoint.
#pragma once

#include <string>

struct SpeakerInfo {
    std::u16string id;    // endpoint id; never empty in a returned list
    std::u16string name;  // friendly name; empty when it cannot be read
    bool is_default = false;
};
