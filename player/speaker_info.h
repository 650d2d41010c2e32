// One active audio render endpoint.
#pragma once

#include <string>

struct SpeakerInfo {
    WString id;    // endpoint id; never empty in a returned list
    WString name;  // friendly name; empty when it cannot be read
    bool is_default = false;
};
