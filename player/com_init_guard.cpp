/*
 * Balances COM initialisation for a scope; a failed one is not undone.
 */
#include "player/com_init_guard.h"

ComInitGuard::ComInitGuard() : initialized(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {}

ComInitGuard::~ComInitGuard() {
    if (initialized) CoUninitialize();
}
