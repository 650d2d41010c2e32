// Where the calling user's named objects live: one directory that is the user's alone (its runtime
// directory, or one of its own in /dev/shm), one file per object, named after the kind and the
// object's name.
#pragma once

#include "platform/kernel/kernel_internal.h"

#include <string>

namespace platform::kernel {

// The object's file name within the directory: the user id, the kind and the name with every byte
// outside [A-Za-z0-9._-] escaped.
std::string objectFileName(ObjectKind kind, const std::string& name);
// Whether that file name stays within what the directory allows.
bool objectNameFits(const std::string& name);

// The runtime directory when `runtime` names one that is the user's alone (mode 0700) and is reached
// through no symbolic link: its descriptor, else -1. Every process of the user with the same
// environment decides alike.
int openRuntimeDirectory(const char* runtime);
// The user's directory in /dev/shm, used when the environment names no such runtime directory.
std::string sharedMemoryDirectory();

// Opens the user's object directory, making the one in /dev/shm when it is missing. Anything in its
// place that is not a real directory of the user's with mode 0700 (another user's squat, a link,
// a directory open to others) is refused: -1 with the Win32 error, nothing changed.
int openObjectDirectory(DWORD& error);

}  // namespace platform::kernel
