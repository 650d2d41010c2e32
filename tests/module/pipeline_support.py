"""Real components for the pipeline tests: declared test cameras and a registry store of the
tests' own, a private PulseAudio, the consumer process, and the camera libraries themselves, to
ask whether a camera is held."""
import ctypes
import os
import re
import subprocess
import sys

# The main job's services and test-camera files, and the player's live-stream fixture.
sys.path.insert(0, os.path.join(os.environ["VYX_SOURCE_DIR"], "demo"))
sys.path.insert(0, os.path.join(os.environ["VYX_SOURCE_DIR"], "tests", "player"))

import services  # noqa: E402
import camera_declaration  # noqa: E402

BUILD = os.environ["VYX_BUILD_DIR"]
CONSUMER = os.path.join(BUILD, "bin", "vyx_demo_consumer")
REGSVR = os.path.join(BUILD, "bin", "regsvr")
FLVCAM = os.path.join(BUILD, "lib", "libvyxflvcam.so")
HDCAM = os.path.join(BUILD, "lib", "libvyxhdcam.so")


def register_cameras(env):
    for library in (FLVCAM, HDCAM):
        subprocess.run([REGSVR, library], env=env, check=True, capture_output=True, timeout=60)


SUMMARY = re.compile(r"^(?P<camera>VYX HD \w+): (?P<samples>\d+) frames received \((?P<new>\d+) new pictures\) "
                     r"in [\d.]+ s, (?P<fps>[\d.]+) fps, (?P<width>\d+)x(?P<height>\d+) (?P<layout>\w+), (?P<rest>.*)$",
                     re.M)


def consume(cameras, seconds=2, wait=20, out=None, env=None):
    """Runs the consumer process on the named cameras; returns {camera: summary fields} and its
    whole output."""
    command = [CONSUMER, "--duration", str(seconds), "--wait", str(wait), "--out", out or "/tmp"]
    for camera in cameras:
        command += ["--camera", camera]
    result = subprocess.run(command, capture_output=True, text=True, timeout=seconds + wait + 60, env=env)
    found = {m["camera"]: m.groupdict() for m in SUMMARY.finditer(result.stdout)}
    return found, result.stdout


def camera_is_free(kind):
    """True when this user could create the camera now, i.e. nobody holds it: asked in a process
    of its own so that nothing of ours is involved."""
    library, create, delete = {"hd": (HDCAM, "scCreateCamera", "scDeleteCamera"),
                               "flv": (FLVCAM, "scCreateCameraFlv", "scDeleteCameraFlv")}[kind]
    code = f"""
import ctypes, sys
lib = ctypes.CDLL({library!r})
lib.{create}.restype = ctypes.c_void_p
lib.{create}.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_float, ctypes.c_int]
lib.{delete}.argtypes = [ctypes.c_void_p]
handle = lib.{create}(64, 48, 30.0, 0)
if handle:
    lib.{delete}(handle)
sys.exit(0 if handle else 3)
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, timeout=60)
    assert result.returncode in (0, 3), result.stderr
    return result.returncode == 0


def wait_for(predicate, timeout=20):
    return services.wait_until(predicate, timeout, interval=0.1)
