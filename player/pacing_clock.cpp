#include "player/pacing_clock.h"

#include <cmath>
#include <utility>

PacingClock::PacingClock(TimeSource now) : now_(std::move(now)) {}

void PacingClock::reset() {
    on_sound_ = false;
    wall_started_ = false;
    restart_pending_ = false;
    late_since_ns_ = 0;
    jump_pending_ = false;
    sound_seen_ = false;
    last_picture_ns_ = 0;
}

void PacingClock::mark_jump(double time) {
    jump_pending_ = true;
    jump_time_ = time;
}

double PacingClock::wall_now() const {
    return wall_start_t_ + static_cast<double>(now_() - wall_start_ns_) / 1e9;
}

// The wall clock afresh at `t`: the master from now on, until the sound is in step with it again.
void PacingClock::restart(double t) {
    on_sound_ = false;
    wall_started_ = true;
    wall_start_t_ = t;
    wall_start_ns_ = now_();
}

bool PacingClock::sound_live(const Sound& sound) {
    if (!sound.usable) {
        sound_seen_ = false;
        return false;
    }
    const int64_t now = now_();
    if (!sound_seen_ || sound.time != sound_last_) {
        sound_seen_ = true;
        sound_last_ = sound.time;
        sound_moved_ns_ = now;
    }
    return now - sound_moved_ns_ < kSoundStaleNs;
}

double PacingClock::master(double t, const Sound& sound) {
    const bool live = sound_live(sound);
    if (on_sound_) {
        if (live) return sound.time;
        // The sound stopped moving or went: the picture goes on at its own rate from this frame.
        restart(t);
        return t;
    }
    if (live) {
        const double offset = wall_started_ ? sound.time - wall_now() : 0.0;
        if (offset >= -kSoundBehind && offset <= kSoundAhead) {
            on_sound_ = true;
            return sound.time;
        }
    }
    if (!wall_started_) {
        restart(t);
        return t;
    }
    return wall_now();
}

PacingClock::Action PacingClock::admit(const Frame& frame, const Sound& sound) {
    const int64_t now = now_();
    if (last_picture_ns_ == 0) last_picture_ns_ = now;
    const double t = frame.t;
    if (restart_pending_) {
        restart_pending_ = false;
        restart(t);
    }
    double clock = master(t, sound);
    // The wall clock behind what has arrived (a burst after a stall, a wall clock started at an old
    // frame): it jumps to the newest arrival, and what is older is dropped below.
    if (!on_sound_ && frame.has_newest && frame.newest - clock > kWallLag) {
        restart(frame.newest);
        clock = frame.newest;
    }
    const double diff = t - clock;

    // The first frame after a jump of the stream's time (the decoder may still give a few frames
    // from before it), and any frame far ahead of the clock, restart the clock and show at once.
    bool jumped = false;
    if (jump_pending_ && std::fabs(t - jump_time_) <= kTimeJump) {
        jump_pending_ = false;
        jumped = diff < -kTimeJump;
    }
    if (jumped || diff > kTimeJump) {
        restart(t);
        late_since_ns_ = 0;
        return Action::Show;
    }

    const bool picture_due = now - last_picture_ns_ >= kMaxPictureGapNs;
    // The camera sends at most one frame per period, so a late frame shown while newer packets
    // wait would hold every later one back by as much: dropped, the video catches up within a few
    // frames.
    if (fps_ > 0 && frame.backlog && diff < -1.0 / fps_) {
        late_since_ns_ = 0;
        return picture_due ? Action::Show : Action::Drop;
    }
    if (diff < -kLateDrop) {
        // A backlog that the thread works off is dropped too, but only frames that are late as
        // they arrive make the clock restart.
        if (frame.backlog) {
            late_since_ns_ = 0;
        } else if (late_since_ns_ == 0) {
            late_since_ns_ = now;
        } else if (now - late_since_ns_ >= kLateRunNs) {
            late_since_ns_ = 0;
            restart_pending_ = true;
        }
        return picture_due ? Action::Show : Action::Drop;
    }
    late_since_ns_ = 0;
    return diff > kEarlyMargin ? Action::Wait : Action::Show;
}

double PacingClock::lead(double t, const Sound& sound) {
    const double diff = t - master(t, sound);
    // The clock itself may jump back while a frame waits (the sound of a restarted publisher).
    if (diff > kTimeJump) {
        restart(t);
        return 0.0;
    }
    return diff;
}

void PacingClock::shown() { last_picture_ns_ = now_(); }
