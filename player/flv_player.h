// The stream player.
#pragma once

#include <vector>

#include "player/speaker_info.h"

class FlvPlayer {
public:
    // The machine's active render endpoints in the order the endpoint collection gives them.
    // Needs no player; failures give a shorter or empty list.
    static std::vector<SpeakerInfo> enumerate_speakers();
};
