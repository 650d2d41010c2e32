// Multithreaded-apartment COM initialisation of the current thread for one scope.
#pragma once

#include "platform/audioclient.h"

struct ComInitGuard {
    bool initialized;  // S_OK or S_FALSE: this scope owes one CoUninitialize

    ComInitGuard();
    ~ComInitGuard();
    ComInitGuard(const ComInitGuard&) = delete;
    ComInitGuard& operator=(const ComInitGuard&) = delete;
};
