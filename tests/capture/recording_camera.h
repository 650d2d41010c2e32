// A stand-in of the capture-fed camera library, linked into tests in its place: it records
// every call of the three functions and hands out handles of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace recording {

struct Call {
    std::string function;  // "create", "send", "delete"
    void* handle = nullptr;  // returned by create, passed to send and delete
    int width = 0, height = 0, type = 0;
    float fps = 0;
    std::vector<uint8_t> frameStart;  // first bytes of a sent frame
};

std::vector<Call> calls();
size_t count(const std::string& function);
void reset();
// Makes the next creations return null (or real handles again).
void createNull(bool null);
// How many leading bytes of each sent frame are kept (default 16).
void keepFrameBytes(size_t bytes);
// Called inside scSendFrame, after the call is recorded (to hold a send open in a test).
void onSend(std::function<void()> hook);
// Whether every delete or send got a handle that a create returned and no delete had ended.
bool handlesValid();
// Prints each call as a line to standard output as it happens (for a child process's exit).
void echoCalls(bool echo);

}  // namespace recording
