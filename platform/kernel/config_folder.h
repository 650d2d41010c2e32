// Where the user's configuration lives, decided in one place for every part of the platform that
// keeps files there (the registry store, the declared test cameras).
#pragma once

#include <string>

namespace platform::kernel {

// $XDG_CONFIG_HOME when it is an absolute path, else .config in the home directory: $HOME when it
// is an absolute path, else the one the password database gives the user. Without trailing
// slashes; empty when the user has no home directory.
std::string userConfigFolder();

}  // namespace platform::kernel
