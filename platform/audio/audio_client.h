// The audio client of one endpoint (internal to the audio family).
#pragma once

#include <memory>

#include "platform/audio/pulse_connection.h"

namespace platform::audio {

// Creates an IAudioClient on the sink; gives an object with one reference through `object`.
HRESULT createAudioClient(const std::shared_ptr<PulseConnection>& connection, const std::string& sink,
                          void** object);

// Where the server's failures become HRESULTs.
// A sink query that got no answer: a lost connection is a lost device; a server that is there but
// does not answer in time is one not running.
HRESULT unansweredQuery(PulseConnection& connection);
// A stream that did not become ready.
HRESULT unreadyStream(pa_stream_state_t state);
// The sink as it is now; only an active one can play.
HRESULT queryActiveSink(PulseConnection& connection, const std::string& name, SinkInfo& sink);

}  // namespace platform::audio
