// The video thread's master clock and the rules that decide, frame by frame, whether a picture is
// shown now, later or not at all. The master is the sound's clock while sound plays and keeps
// moving, otherwise a wall clock; restarts, jump marks and late runs act on whichever is master.
// The steady time comes from an injected source, so that the rules can be driven by a fake clock.
#pragma once

#include <cstdint>
#include <functional>

class PacingClock {
public:
    // Steady time in nanoseconds.
    using TimeSource = std::function<int64_t()>;

    // What the sound says about the stream time being played now. Not usable without sound, before
    // the first sound of a connection, or while the speaker does not take it.
    struct Sound {
        bool usable = false;
        double time = 0.0;
    };

    // One decoded frame as the video thread sees it.
    struct Frame {
        double t = 0.0;         // its stream time in seconds
        bool backlog = false;   // newer packets wait behind it
        double newest = 0.0;    // stream time of the newest video packet that arrived
        bool has_newest = false;
    };

    enum class Action { Show, Wait, Drop };

    // A frame later than this is dropped.
    static constexpr double kLateDrop = 0.25;
    // A frame at most this early is shown at once.
    static constexpr double kEarlyMargin = 0.002;
    // Stream time this far off the master clock is a jump of the stream's time, not lateness.
    static constexpr double kTimeJump = 1.0;
    // Frames late as they arrive for this long in a row (a network stall): restart at the next.
    static constexpr int64_t kLateRunNs = 1000000000;
    // A sound clock that has not moved for this long while pictures arrive is not the master.
    static constexpr int64_t kSoundStaleNs = 500000000;
    // The sound takes over from the wall clock only when in step with it: at most this far behind
    // it (what the ring and the device buffer hold, with room) ...
    static constexpr double kSoundBehind = 0.5;
    // ... and not ahead by more than a frame may be late.
    static constexpr double kSoundAhead = kLateDrop;
    // The wall clock never trails the newest arrival by more than this: a backlog it would keep
    // is latency, and is dropped.
    static constexpr double kWallLag = 0.25;
    // However late frames are, one is shown at least this often while frames decode (a decoder
    // slower than the stream shows a lower rate, not none).
    static constexpr int64_t kMaxPictureGapNs = 400000000;

    explicit PacingClock(TimeSource now);

    // A new connection: no sound seen, the wall clock to start at the first frame, no marks.
    void reset();
    // The camera's frame rate (0: unpaced): a late frame with newer ones behind it is dropped
    // once it is a camera period late.
    void set_frame_rate(int fps) { fps_ = fps; }
    // The packet of a jump of the stream's time to `time` went to the decoder.
    void mark_jump(double time);

    // The decision for a new frame. Wait: call lead() until it is at most kEarlyMargin.
    Action admit(const Frame& frame, const Sound& sound);
    // How far the frame at `t` is ahead of the master clock now (while it waits).
    double lead(double t, const Sound& sound);
    // The frame was sent to the camera.
    void shown();

    bool on_sound() const { return on_sound_; }
    // The master clock now, for a frame at `t` (starts the wall clock at `t` when it has none).
    double master(double t, const Sound& sound);

private:
    void restart(double t);
    double wall_now() const;
    bool sound_live(const Sound& sound);

    TimeSource now_;
    int fps_ = 0;
    bool on_sound_ = false;
    bool wall_started_ = false;
    double wall_start_t_ = 0.0;
    int64_t wall_start_ns_ = 0;
    bool restart_pending_ = false;
    int64_t late_since_ns_ = 0;
    bool jump_pending_ = false;
    double jump_time_ = 0.0;
    bool sound_seen_ = false;
    double sound_last_ = 0.0;
    int64_t sound_moved_ns_ = 0;
    // Steady time of the last picture shown, or of the first frame admitted before any.
    int64_t last_picture_ns_ = 0;
};
