"""The README's main job: the whole system on one machine, on embedded defaults, ending by itself.

A Python application (demo/vyx_app.py, nothing but `import vyx`) plays a live stream into the
stream-fed camera "VYX HD Webcam" and the default speaker and captures a camera into the
capture-fed camera "VYX HD Camera"; a consumer process (vyx_demo_consumer) opens both cameras
through the DirectShow layer, reports what arrives and writes a PNG snapshot of each.

What the machine lacks is started here and stopped at the end: a private streaming server with
a generated live stream (when no --url is given), a declared test camera (when no camera is
present), a private PulseAudio server with a null sink (when no sound server runs). The cameras
are registered in a registry store of the demo's own, so nothing of it stays behind but the
snapshots.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import services
import camera_declaration

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# The sizes that both cameras take (multiples of 4); a test camera declared by the demo goes up to
# TEST_CAMERA_MAX_SIZE.
MIN_SIZE, MAX_SIZE = 4, 16384
TEST_CAMERA_MAX_SIZE = 8192


def parse_size(text):
    width, sep, height = text.partition("x")
    try:
        w, h = int(width), int(height)
    except ValueError:
        w = h = 0
    if not sep or not (MIN_SIZE <= w <= MAX_SIZE and MIN_SIZE <= h <= MAX_SIZE) or w % 4 or h % 4:
        raise argparse.ArgumentTypeError(f"size must be WIDTHxHEIGHT, multiples of 4 from {MIN_SIZE} to {MAX_SIZE}, "
                                         "e.g. 1280x720")
    return w, h


def parse_duration(text):
    seconds = float(text)
    if not 1 <= seconds <= 3600:
        raise argparse.ArgumentTypeError("duration must be between 1 and 3600 seconds")
    return seconds


def say(text):
    print(f"demo: {text}", flush=True)


def echo(stream, prefix, ready=None):
    """Copies a child's output to ours, line by line; sets `ready` at its "ready" line."""
    for line in iter(stream.readline, ""):
        line = line.rstrip("\n")
        if line == "ready" and ready is not None:
            ready.set()
            continue
        print(f"{prefix}{line}", flush=True)


def cameras_present(env):
    """Symbolic links of the cameras that the capture engine lists."""
    probe = subprocess.run([PYTHON, "-c", "import vyx\nfor c in vyx.VideoCapture().enumerate_cameras(): "
                            "print(c.device_id)"], env=env, capture_output=True, text=True, timeout=60)
    if probe.returncode != 0:
        raise RuntimeError(f"the vyx module does not load: {probe.stderr.strip()}")
    return [line for line in probe.stdout.splitlines() if line]


def copy_test_cameras(config_home, run_config_home):
    """Copies the user's test-camera declarations into the run's configuration folder."""
    source = os.path.join(config_home, "vyx", "test-cameras")
    target = os.path.join(run_config_home, "vyx", "test-cameras")
    os.makedirs(target, exist_ok=True)
    try:
        names = os.listdir(source)
    except OSError:
        return
    for name in names:
        if name.endswith(".json") and os.path.isfile(os.path.join(source, name)):
            try:
                shutil.copyfile(os.path.join(source, name), os.path.join(target, name))
            except OSError:
                pass  # a file that cannot be read is skipped, as the cameras' listing skips it


def main():
    parser = argparse.ArgumentParser(
        prog="scripts/demo.sh", description="Shows both virtual cameras working, with sound, and ends by itself.")
    parser.add_argument("--url", help="play this live FLV stream (rtmp://... or http://...) instead of the "
                                      "generated one")
    parser.add_argument("--camera", metavar="LINK", help="capture the camera with this symbolic link (default: the first camera; "
                                         "a test camera when there is none)")
    parser.add_argument("--size", type=parse_size, default=(1280, 720), metavar="WIDTHxHEIGHT",
                        help=f"picture size of both cameras, multiples of 4 from {MIN_SIZE} to {MAX_SIZE} "
                             "(default 1280x720)")
    parser.add_argument("--duration", type=parse_duration, default=10.0, metavar="SECONDS",
                        help="how long the consumer watches the cameras (default 10)")
    args = parser.parse_args()
    build = os.environ.get("VYX_BUILD_DIR") or os.path.join(os.path.dirname(HERE), "build")
    width, height = args.size

    output = tempfile.mkdtemp(prefix="vyx-demo-")
    run = os.path.join(output, "run")  # everything but the snapshots, removed at the end
    os.makedirs(run)
    env = dict(os.environ)
    # A configuration folder of the run's own, so that the cameras' registration stays private;
    # the user's test cameras are copied into it, so that they are still seen.
    config_home = env.get("XDG_CONFIG_HOME") or os.path.expanduser("~/.config")
    cookie = os.path.join(config_home, "pulse", "cookie")
    if "PULSE_COOKIE" not in env and os.path.exists(cookie):
        env["PULSE_COOKIE"] = cookie  # the user's sound server still knows us
    env["XDG_CONFIG_HOME"] = os.path.join(run, "config")
    copy_test_cameras(config_home, env["XDG_CONFIG_HOME"])
    env["PYTHONPATH"] = os.path.join(build, "python") + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONUNBUFFERED"] = "1"

    started = []  # services, stopped in reverse
    app = echoing = None
    try:
        if services.sound_server_running(env):
            say("sound goes to the default speaker of your sound server")
        else:
            pulse = services.PulseServer(os.path.join(run, "pulse"), sinks=(("vyx_demo_speaker", "VYX demo speaker"),))
            started.append(pulse)
            env.update(pulse.env)
            say("no sound server is running: started a private PulseAudio with a null sink \"VYX demo speaker\" "
                "(you will hear nothing; the consumer listens to the sink's monitor)")

        for library in ("libvyxflvcam.so", "libvyxhdcam.so"):
            subprocess.run([os.path.join(build, "bin", "regsvr"), os.path.join(build, "lib", library)], env=env,
                           check=True, stdout=subprocess.DEVNULL, timeout=60)
        say("registered \"VYX HD Webcam\" and \"VYX HD Camera\" for this run")

        camera = args.camera
        if camera is None and not cameras_present(env):
            if max(width, height) > TEST_CAMERA_MAX_SIZE:
                raise RuntimeError(f"no camera present, and a test camera goes up to {TEST_CAMERA_MAX_SIZE}x"
                                   f"{TEST_CAMERA_MAX_SIZE}: choose a smaller --size or a --camera")
            camera = camera_declaration.declare(env["XDG_CONFIG_HOME"], width, height, subtypes=("MJPG", "YUY2"))
            say(f"no camera present: declared a test camera ({camera})")

        url = args.url
        if url is None:
            rtmp = services.RtmpServer(os.path.join(run, "rtmp"))
            started.append(rtmp)
            url = rtmp.url("demo")
            publisher = services.Publisher(url, width, height, log_path=os.path.join(run, "publisher.log"))
            started.append(publisher)
            if not publisher.wait_live():
                raise RuntimeError(f"the generated stream did not go live (see {run}/publisher.log)")
            say(f"publishing a generated {width}x{height} stream with a 440 Hz tone at {url}")

        command = [PYTHON, os.path.join(HERE, "vyx_app.py"), "--url", url, "--size", f"{width}x{height}"]
        if camera:
            command += ["--camera", camera]
        app = subprocess.Popen(command, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        ready = threading.Event()
        echoing = threading.Thread(target=echo, args=(app.stdout, "app | ", ready), daemon=True)
        echoing.start()
        if not ready.wait(60) or app.poll() is not None:
            raise RuntimeError("the application did not start")

        consumer = subprocess.run([os.path.join(build, "bin", "vyx_demo_consumer"), "--duration", str(args.duration),
                                   "--wait", "30", "--out", output], env=env, timeout=args.duration + 120)
        return consumer.returncode
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        say(f"failed: {e}")
        return 1
    finally:
        if app is not None:
            try:
                app.stdin.close()
                app.wait(30)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()
            if echoing is not None:
                echoing.join(5)
        for service in reversed(started):
            service.stop()
        shutil.rmtree(run, ignore_errors=True)
        pngs = sorted(f for f in os.listdir(output) if f.endswith(".png"))
        if pngs:
            say(f"snapshots in {output}: {', '.join(pngs)}")
        else:
            shutil.rmtree(output, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
