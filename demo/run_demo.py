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
import pwd
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading

import services
import camera_declaration

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
# A test camera declared by the demo goes up to this size (the test cameras' own limit).
TEST_CAMERA_MAX_SIZE = 8192
# The two virtual cameras, by their friendly names.
WEBCAM, HDCAM = "VYX HD Webcam", "VYX HD Camera"


def parse_size(text):
    """WIDTHxHEIGHT in whole numbers; whether the cameras take that size is the module's to say."""
    width, sep, height = text.partition("x")
    if not (sep and width.isdigit() and height.isdigit()):
        raise argparse.ArgumentTypeError("size must be WIDTHxHEIGHT, e.g. 1280x720")
    return int(width), int(height)


def parse_duration(text):
    seconds = float(text)
    if not 1 <= seconds <= 3600:
        raise argparse.ArgumentTypeError("duration must be between 1 and 3600 seconds")
    return seconds


def option_parser():
    parser = argparse.ArgumentParser(
        prog="scripts/demo.sh", description="Shows both virtual cameras working, with sound, and ends by itself.")
    parser.add_argument("--url", help="play this stream instead of the generated one: any input that FFmpeg "
                                      "opens, e.g. rtmp://host/live/key or http://host/live.flv (a wrong one "
                                      "ends the run without a picture from " + WEBCAM + ", saying why)")
    parser.add_argument("--camera", metavar="LINK", help="capture the camera with this symbolic link, as the "
                                                         "cameras' listing shows it (default: the first camera; "
                                                         "a test camera when there is none)")
    parser.add_argument("--size", type=parse_size, default=(1280, 720), metavar="WIDTHxHEIGHT",
                        help="picture size of " + WEBCAM + " (and of the generated stream and of a test camera "
                             "the demo declares); the cameras take multiples of 4 from 4 to 16384 "
                             "(default 1280x720). " + HDCAM + " gets the captured camera's format of this size, "
                             "or its first listed format when it has none; the run says which")
    parser.add_argument("--duration", type=parse_duration, default=10.0, metavar="SECONDS",
                        help="how long the consumer watches the cameras (default 10)")
    return parser


def config_folder(environ):
    """The user's configuration folder, by the platform's rule: $XDG_CONFIG_HOME when absolute,
    else .config in $HOME when absolute, else in the home from the password database."""
    config = environ.get("XDG_CONFIG_HOME", "")
    if config.startswith("/"):
        return os.path.normpath(config)
    home = environ.get("HOME", "")
    if not home.startswith("/"):
        try:
            home = pwd.getpwuid(os.getuid()).pw_dir
        except KeyError:
            return None
        if not home.startswith("/"):
            return None
    return os.path.join(os.path.normpath(home), ".config")


def say(text):
    print(f"demo: {text}", flush=True)


class AppOutput:
    """Copies the application's output to ours, line by line; notes its "ready" line and the
    player's last error, which it prints when it stops."""

    LAST_ERROR = "player: last error: "

    def __init__(self, stream, prefix):
        self.ready = threading.Event()
        self.player_error = ""
        self.thread = threading.Thread(target=self._echo, args=(stream, prefix), daemon=True)
        self.thread.start()

    def _echo(self, stream, prefix):
        for line in iter(stream.readline, ""):
            line = line.rstrip("\n")
            if line == "ready":
                self.ready.set()
                continue
            if line.startswith(self.LAST_ERROR):
                self.player_error = line[len(self.LAST_ERROR):]
            print(f"{prefix}{line}", flush=True)


# Run by the module itself: the cameras' links, and whether the player takes the size (it starts
# on a stream that is never opened, and stops at once).
PROBE = """
import sys
import vyx
for camera in vyx.VideoCapture().enumerate_cameras():
    print("camera", camera.device_id)
player = vyx.FlvPlayer()
if player.start("vyx-size-check:", width=int(sys.argv[1]), height=int(sys.argv[2]), auto_reconnect=False):
    player.stop()
else:
    print("refused", player.get_error())
"""


def ask_module(env, width, height):
    """The links of the cameras that the capture engine lists, and the player's refusal of the
    size (None when it takes it)."""
    probe = subprocess.run([PYTHON, "-c", PROBE, str(width), str(height)], env=env, capture_output=True,
                           text=True, timeout=60)
    if probe.returncode != 0:
        raise RuntimeError(f"the vyx module does not load: {probe.stderr.strip()}")
    lines = probe.stdout.splitlines()
    links = [line[len("camera "):] for line in lines if line.startswith("camera ")]
    refusal = next((line[len("refused "):] for line in lines if line.startswith("refused ")), None)
    return links, refusal


def copy_test_cameras(config_home, run_config_home):
    """Copies the user's test-camera declarations into the run's configuration folder."""
    target = os.path.join(run_config_home, "vyx", "test-cameras")
    os.makedirs(target, exist_ok=True)
    if config_home is None:
        return
    source = os.path.join(config_home, "vyx", "test-cameras")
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


def explain_missing_pictures(output, url, generated, player_error):
    """Says why a camera delivered no picture and what to check; the consumer writes a snapshot of
    each camera that delivered one."""
    def snapshot(camera):
        return os.path.exists(os.path.join(output, camera.lower().replace(" ", "-") + ".png"))

    if not snapshot(WEBCAM):
        why = f"the player says: {player_error}" if player_error else "the player reported no error"
        if generated:
            check = "the generated stream's publisher (ffmpeg) and the private nginx-rtmp server"
        else:
            check = (f"that {url} is live and that FFmpeg opens it (ffprobe {shlex.quote(url)}); --url takes any input "
                     "FFmpeg opens, such as rtmp://host/live/key")
        say(f"no picture from \"{WEBCAM}\": {why}; check {check}")
    if not snapshot(HDCAM):
        say(f"no picture from \"{HDCAM}\": see the application's capture lines above (\"app | capture: ...\", "
            "\"app | [hdcam] ...\"); check the camera's link and that its size is one the camera takes")


def stop_app(app, output):
    if app is None:
        return
    try:
        app.stdin.close()
        app.wait(30)
    except subprocess.TimeoutExpired:
        app.kill()
        app.wait()
    if output is not None:
        output.thread.join(5)


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    parser = option_parser()
    if argv[:1] == ["--check-options"]:
        # scripts/demo.sh asks before it builds: a mistake answers at once.
        parser.parse_args(argv[1:])
        return 0
    args = parser.parse_args(argv)
    build = os.environ.get("VYX_BUILD_DIR") or os.path.join(os.path.dirname(HERE), "build")
    width, height = args.size

    output = tempfile.mkdtemp(prefix="vyx-demo-")
    run = os.path.join(output, "run")  # everything but the snapshots, removed at the end
    os.makedirs(run)
    env = dict(os.environ)
    # A configuration folder of the run's own, so that the cameras' registration stays private;
    # the user's test cameras are copied into it, so that they are still seen.
    config_home = config_folder(env)
    cookie = os.path.join(config_home, "pulse", "cookie") if config_home else None
    if "PULSE_COOKIE" not in env and cookie and os.path.exists(cookie):
        env["PULSE_COOKIE"] = cookie  # the user's sound server still knows us
    env["XDG_CONFIG_HOME"] = os.path.join(run, "config")
    copy_test_cameras(config_home, env["XDG_CONFIG_HOME"])
    if not env.get("XDG_RUNTIME_DIR"):
        # Without one the cameras' channels go to a folder under /dev/shm that outlives the run.
        env["XDG_RUNTIME_DIR"] = os.path.join(run, "runtime")
        os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [os.path.join(build, "python"), env.get("PYTHONPATH")]))
    env["PYTHONUNBUFFERED"] = "1"

    started = []  # services, stopped in reverse
    app = app_output = None
    try:
        links, refusal = ask_module(env, width, height)
        if refusal:
            raise RuntimeError(f"the player does not take --size {width}x{height}: {refusal}")
        camera = args.camera
        if camera is not None and camera not in links:
            listed = ", ".join(links) if links else "none (without --camera the demo declares a test camera)"
            raise RuntimeError(f"no camera has the link {camera!r}; the cameras' links are: {listed}")
        if camera is None and not links and max(width, height) > TEST_CAMERA_MAX_SIZE:
            raise RuntimeError(f"no camera present, and a test camera goes up to {TEST_CAMERA_MAX_SIZE}x"
                               f"{TEST_CAMERA_MAX_SIZE}: choose a smaller --size or a --camera")

        server = services.user_sound_server(os.environ, config_home)
        if server:
            env["PULSE_SERVER"] = server  # found by the user's configuration, which the run's own replaces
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
        say(f"registered \"{WEBCAM}\" and \"{HDCAM}\" for this run")

        if camera is None and not links:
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
        app_output = AppOutput(app.stdout, "app | ")
        if not app_output.ready.wait(60) or app.poll() is not None:
            raise RuntimeError("the application did not start")

        consumer = subprocess.run([os.path.join(build, "bin", "vyx_demo_consumer"), "--duration", str(args.duration),
                                   "--wait", "30", "--out", output], env=env, timeout=args.duration + 120)
        stop_app(app, app_output)
        app = None
        if consumer.returncode != 0:
            explain_missing_pictures(output, url, args.url is None, app_output.player_error)
        return consumer.returncode
    except (RuntimeError, subprocess.SubprocessError, OSError) as e:
        say(f"failed: {e}")
        return 1
    finally:
        stop_app(app, app_output)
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
