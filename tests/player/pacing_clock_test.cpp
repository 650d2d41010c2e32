// The master clock's rules on a fake steady clock: each case is a run of frames at 30 per second
// with what the sound says at each, and what the clock must decide.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "player/pacing_clock.h"

namespace {

using Action = PacingClock::Action;
constexpr double kPeriod = 1.0 / 30;
constexpr int64_t kPeriodNs = 1000000000LL / 30;
constexpr int kShow = static_cast<int>(Action::Show);
constexpr int kWait = static_cast<int>(Action::Wait);
constexpr int kDrop = static_cast<int>(Action::Drop);
constexpr int kAny = -1;
constexpr int kSame = -2;

// How the sound behaves at a frame: playing in step (its time follows the stream), stuck at a
// value, or not usable (no sound, a stalled speaker).
enum class SoundIs { Playing, Stuck, Unusable };

struct Step {
    int frames = 1;                 // this many frames, one camera period apart in time and stream
    SoundIs sound = SoundIs::Playing;
    double sound_offset = 0.0;      // the playing sound's time less the frame's time
    double late = 0.0;              // the frame's time less where the stream is now
    bool backlog = false;
    double newest_ahead = 0.0;      // newest arrival less the frame's time
    bool jump = false;              // the first frame is the jump mark's, `late` seconds off
    bool newest_fixed = false;      // the newest arrival stays at the step's start + newest_ahead
    double decode_ns_per_frame = 0; // extra steady and stream time per frame (a slow decoder)
    int64_t arrive_ns = kPeriodNs;  // steady time between frames (1 ms: a burst)
    // Expected for every frame of the step (kAny: either), the first one may differ.
    int expect = kShow;
    int first = kSame;
    int on_sound = -1;              // after the step: 1 on the sound, 0 on the wall, -1 don't care
    int min_shown = -1;             // at least this many frames of the step shown
};

struct ClockCase {
    std::string name;
    std::vector<Step> steps;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.name; }

class PacingClockTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(PacingClockTest, FollowsItsRules) {
    int64_t now = 1000000000;
    PacingClock clock([&now] { return now; });
    clock.reset();
    clock.set_frame_rate(30);
    double stream = 10.0;       // stream time of the frame arriving now
    double stuck_at = 0.0;
    int index = 0;
    for (const Step& step : GetParam().steps) {
        int shown = 0;
        const double step_start = stream;
        for (int i = 0; i < step.frames; ++i, ++index) {
            const double t = stream - step.late;
            PacingClock::Sound sound;
            if (step.sound == SoundIs::Playing) {
                sound.usable = true;
                sound.time = stream + step.sound_offset;
                stuck_at = sound.time;
            } else if (step.sound == SoundIs::Stuck) {
                sound.usable = true;
                sound.time = stuck_at;
            }
            if (step.jump && i == 0) clock.mark_jump(t);
            PacingClock::Frame frame;
            frame.t = t;
            frame.backlog = step.backlog;
            frame.newest = (step.newest_fixed ? step_start : t) + step.newest_ahead;
            frame.has_newest = true;
            Action action = clock.admit(frame, sound);
            const int wanted = (i == 0 && step.first != kSame) ? step.first : step.expect;
            if (wanted != kAny) {
                EXPECT_EQ(static_cast<int>(action), wanted) << GetParam().name << " frame " << index;
            }
            if (action == Action::Wait) {
                // Sleeps as the video thread does; the sound moves on with the steady time.
                for (int k = 0; k < 200; ++k) {
                    const double lead = clock.lead(t, sound);
                    if (lead <= PacingClock::kEarlyMargin) break;
                    const int64_t sleep = std::min<int64_t>(int64_t(lead * 1e9), 20000000);
                    now += sleep;
                    if (step.sound == SoundIs::Playing) sound.time += sleep / 1e9;
                }
                action = Action::Show;
            }
            if (action == Action::Show) {
                clock.shown();
                ++shown;
            }
            now += step.arrive_ns + int64_t(step.decode_ns_per_frame);
            stream += kPeriod + step.decode_ns_per_frame / 1e9;
        }
        if (step.on_sound >= 0) {
            EXPECT_EQ(clock.on_sound(), step.on_sound == 1) << GetParam().name << " step end " << index;
        }
        if (step.min_shown >= 0) {
            EXPECT_GE(shown, step.min_shown) << GetParam().name << " step end " << index;
        }
    }
}

Step playing(int frames) {
    Step s;
    s.frames = frames;
    s.on_sound = 1;
    return s;
}

// On the wall clock; the first frame may wait for a sound that just stopped.
Step on_wall(int frames, SoundIs sound = SoundIs::Unusable) {
    Step s;
    s.frames = frames;
    s.sound = sound;
    s.on_sound = 0;
    if (sound == SoundIs::Stuck) s.first = kAny;
    return s;
}

const ClockCase kCases[] = {
    // The first sound of a connection takes over from the wall clock that the first frame started.
    {"SoundTakesOverAtItsStart", {on_wall(5), playing(30)}},
    // No more sound (or none that decodes): frames wait on the stuck clock for at most half a
    // second, then the wall clock takes over at the next frame and the picture goes on.
    {"SoundStops",
     {playing(30),
      [] {
          Step s;
          s.frames = 30;
          s.sound = SoundIs::Stuck;
          s.first = kWait;  // on the stuck clock, until it has not moved for half a second
          s.on_sound = 0;
          s.min_shown = 30;
          return s;
      }(),
      on_wall(60, SoundIs::Stuck)}},
    // Sound that plays again, in step with the picture, is the master again.
    {"SoundComesBack", {playing(30), on_wall(60, SoundIs::Stuck), playing(10)}},
    // Sound that comes back far from the picture (another clock) stays off: the wall clock goes on.
    {"SoundComesBackOutOfStep",
     {playing(30), on_wall(60, SoundIs::Stuck),
      [] {
          Step s;
          s.frames = 30;
          s.sound_offset = 3.0;
          s.on_sound = 0;
          return s;
      }()}},
    // A speaker that stops taking sound: the wall clock at once, the sound again when it plays.
    {"SpeakerStalls", {playing(30), on_wall(60, SoundIs::Unusable), playing(10)}},
    // The stream's time jumps back while sound is master: the jump's frame restarts the clock and
    // is shown, later frames follow on the wall clock until the sound has jumped too.
    {"JumpOnSound",
     {playing(30),
      [] {
          Step s;
          s.frames = 30;
          s.sound_offset = 5.0;  // the sound still plays the old times, 5 s ahead of the frames
          s.jump = true;
          s.on_sound = 0;
          s.min_shown = 30;
          return s;
      }(),
      playing(10)}},
    // The same jump without sound restarts the wall clock.
    {"JumpOnWall",
     {on_wall(30),
      [] {
          Step s;
          s.frames = 10;
          s.sound = SoundIs::Unusable;
          s.late = 5.0;
          s.jump = true;
          s.on_sound = 0;
          return s;
      }()}},
    // Frames that arrive late (a network stall), without a backlog: dropped for a second, then the
    // clock restarts at the next one, which is shown; sound or wall alike.
    {"StallOnWall",
     {on_wall(30),
      [] {
          Step s;
          s.frames = 32;  // a little over a second
          s.sound = SoundIs::Unusable;
          s.late = 0.5;
          s.expect = kAny;  // dropped, but for a picture every 0.4 s
          s.first = kDrop;
          return s;
      }(),
      [] {
          Step s;
          s.frames = 10;
          s.sound = SoundIs::Unusable;
          s.late = 0.5;
          s.min_shown = 10;
          s.on_sound = 0;
          return s;
      }()}},
    {"StallOnSound",
     {playing(30),
      [] {
          Step s;
          s.frames = 32;  // a little over a second
          s.late = 0.5;
          s.expect = kAny;  // dropped, but for a picture every 0.4 s
          s.first = kDrop;
          return s;
      }(),
      [] {
          Step s;
          s.frames = 10;
          s.late = 0.5;  // the sound stays 0.5 s ahead: not in step, the wall clock goes on
          s.min_shown = 10;
          s.on_sound = 0;
          return s;
      }()}},
    // A backlog worked off after a stall is dropped without restarting the clock; frames that
    // come on time after it are shown.
    {"Backlog",
     {playing(30),
      [] {
          Step s;
          s.frames = 10;
          s.late = 0.5;
          s.backlog = true;
          s.expect = kDrop;
          s.on_sound = 1;
          return s;
      }(),
      playing(10)}},
    // A decoder slower than the stream: every frame is late with newer packets waiting, yet a
    // picture is shown at least every 0.4 s.
    {"SlowDecoder",
     {playing(30),
      [] {
          Step s;
          s.frames = 30;
          s.late = 0.8;
          s.backlog = true;
          s.decode_ns_per_frame = 67000000;  // three times a period per frame
          s.expect = kAny;
          s.first = kDrop;
          s.min_shown = 7;
          return s;
      }()}},
    // Without sound, a wall clock started at the oldest frame of a burst (the start of a
    // connection, the end of a stall) would keep the burst as latency: it jumps to the newest
    // arrival, the older frames are dropped, and the frames after the burst are shown at once.
    {"WallTrailsTheArrival",
     {[] {
          Step s;
          s.frames = 30;
          s.sound = SoundIs::Unusable;
          s.newest_fixed = true;
          s.newest_ahead = 1.0;
          s.backlog = true;
          s.arrive_ns = 1000000;
          s.expect = kDrop;
          return s;
      }(),
      on_wall(10)}},
};

INSTANTIATE_TEST_SUITE_P(Rules, PacingClockTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return info.param.name; });

}  // namespace
