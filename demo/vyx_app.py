"""What an application of this system does, with nothing but the vyx module: list the cameras
and speakers, play a live stream into "VYX HD Webcam" and the default speaker, and capture a
camera into "VYX HD Camera".

    python3 vyx_app.py --url URL [--camera LINK] [--size WIDTHxHEIGHT] [--seconds N]

It runs until its standard input closes (or for --seconds), then stops both pipelines. It prints
"ready" once both are started.
"""
import argparse
import select
import sys
import time

import vyx


def parse_size(text):
    width, _, height = text.partition("x")
    return int(width), int(height)


def choose_format(camera, width, height):
    """The camera's format of the requested size, or its first listed one; and why that one."""
    formats = camera.formats
    for f in formats:
        if (f.width, f.height) == (width, height):
            return f, f"its format of the requested {width}x{height}"
    if not formats:
        return None, "it lists no format"
    return formats[0], f"it has no {width}x{height} format, so its first listed one"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--url", required=True, help="the live FLV stream to play")
    parser.add_argument("--camera", help="symbolic link of the camera to capture (default: the first one listed)")
    parser.add_argument("--size", default="1280x720", type=parse_size, help="picture size, WIDTHxHEIGHT")
    parser.add_argument("--seconds", type=float, help="stop after this long instead of at the end of input")
    args = parser.parse_args()
    width, height = args.size

    capture = vyx.VideoCapture()
    cameras = capture.enumerate_cameras()
    print(f"cameras ({len(cameras)}):")
    for camera in cameras:
        print(f"  {camera}")
        for f in camera.formats:
            print(f"    {f}")
    speakers = vyx.FlvPlayer.enumerate_speakers()
    print(f"speakers ({len(speakers)}):")
    for speaker in speakers:
        print(f"  {speaker}  id={speaker.id}")

    player = vyx.FlvPlayer()
    if not player.start(args.url, width=width, height=height, fps=30, type=vyx.YUY2):
        print(f"player: not started: {player.get_error()}")
        return 1
    # The stream opens in the background; a stream that does not open shows in get_error().
    print(f"player: started on {args.url} at {width}x{height} for \"VYX HD Webcam\" and the default speaker "
          "(it opens the stream in the background and retries every 2 s while it cannot)")

    if args.camera:
        camera = next((c for c in cameras if c.device_id == args.camera), None)
        link = args.camera  # a link that enumeration did not list may still open
    else:
        camera = cameras[0] if cameras else None
        link = camera.device_id if camera else None
    chosen, why = choose_format(camera, width, height) if camera else (None, "")
    if link is None:
        print("capture: no camera")
    else:
        w, h, fps, subtype = (chosen.width, chosen.height, chosen.fps or 30, chosen.subtype_name) if chosen \
            else (width, height, 30, "MJPEG")
        name = camera.name if camera else link
        if capture.start(link, "", w, h, fps, subtype, vyx.YUY2):
            reason = f" ({why})" if why else ""
            print(f"capture: {name} at {w}x{h} {subtype} {fps} fps into \"VYX HD Camera\"{reason}")
        else:
            print(f"capture: {name} did not start")
    print("ready", flush=True)

    end = time.monotonic() + args.seconds if args.seconds else None
    last_error = ""
    while end is None or time.monotonic() < end:
        if end is None:
            readable, _, _ = select.select([sys.stdin], [], [], 0.5)
            if readable and not sys.stdin.readline():
                break
        else:
            time.sleep(0.5)
        error = player.get_error()
        if error and error != last_error:
            print(f"player: {error}", flush=True)
            last_error = error
    error = player.get_error()
    if error:
        print(f"player: last error: {error}", flush=True)
    player.stop()
    capture.stop()
    print(f"stopped (player running: {player.is_running()}, capture running: {capture.is_running()})", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
