// Timing of the camera library: a pacing stopwatch on the performance counter, and a millisecond
// sleep with the system timer raised to 1 ms resolution for the life of the library.
#pragma once

#include <cstdint>

class Stopwatch {
public:
    Stopwatch();  // starts running at once

    void restart();
    // Seconds since the mark (negative while the mark lies ahead).
    float elapsed() const;
    // Moves the mark later by exactly `seconds`, whatever the time is now.
    void advance(float seconds);

private:
    int64_t startTicks;
    int64_t frequency;
};

// Sleeps `seconds` rounded to whole milliseconds, at least 1 ms for any positive duration; a
// duration of zero or less returns at once.
void sleepSeconds(float seconds);

// The milliseconds that sleepSeconds sleeps for `seconds`: 0 for zero, negative or NaN, else at
// least 1 and at most 0xFFFFFFFE (a finite wait, below INFINITE).
uint32_t sleepMilliseconds(float seconds);

// Undoes the timer resolution that sleepSeconds raised; runs once when the library is unloaded.
void restoreTimerResolution();
