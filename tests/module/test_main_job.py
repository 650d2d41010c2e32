"""The README's main job, run as the README runs it but on a short duration: both cameras deliver
moving pictures, the sound plays, and the snapshots are PNG images of the chosen size."""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
import time
import zlib

import pytest

SOURCE = os.environ["VYX_SOURCE_DIR"]


def png_size(path):
    """Width and height of a valid PNG file (signature, IHDR first, every chunk's CRC right)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    offset, chunks = 8, []
    while offset < len(data):
        length, kind = struct.unpack(">I4s", data[offset:offset + 8])
        body = data[offset + 8:offset + 8 + length]
        (crc,) = struct.unpack(">I", data[offset + 8 + length:offset + 12 + length])
        assert zlib.crc32(kind + body) == crc, kind
        chunks.append((kind, body))
        offset += 12 + length
    assert chunks[0][0] == b"IHDR" and chunks[-1][0] == b"IEND"
    width, height, depth, colour = struct.unpack(">IIBB", chunks[0][1][:10])
    assert (depth, colour) == (8, 2)  # 8-bit RGB
    pixels = zlib.decompress(b"".join(body for kind, body in chunks if kind == b"IDAT"))
    assert len(pixels) == height * (1 + width * 3)
    return width, height


def test_help_lists_the_options():
    # The shell is no program of ours: it runs without the sanitizer runtime preloaded for the module.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "TSAN_OPTIONS", "ASAN_OPTIONS")}
    result = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "demo.sh"), "--help"], capture_output=True,
                            text=True, timeout=60, env=env)
    assert result.returncode == 0
    for option in ("--url", "--camera", "--size", "--duration", "--help"):
        assert option in result.stdout
    assert "multiples of 4 from 4 to 16384" in " ".join(result.stdout.split())


def ordinary_path(path):
    """PATH as an ordinary user's login shell has it: without the sbin folders."""
    return os.pathsep.join(p for p in path.split(os.pathsep) if not p.rstrip("/").endswith("sbin"))


# The camera the job captures: a test camera it declares itself when the machine has none, or one
# that the user declared (and names with --camera), which the job's own configuration must not hide.
USER_CAMERA = {"name": "Front test camera", "link": "vyx-test-camera:front", "pattern": 3,
               "formats": [{"subtype": "MJPG", "width": 640, "height": 360, "fps": [30, 1]}]}


def job_env(tmp_path):
    """The environment of a user who runs the job: a home and runtime folder of their own."""
    env = dict(os.environ, TMPDIR=str(tmp_path))
    # The tests' own registry store and sound server must not leak in: the job starts its own.
    for key in ("XDG_CONFIG_HOME", "PULSE_SERVER", "PULSE_COOKIE"):
        env.pop(key, None)
    env["HOME"] = str(tmp_path)
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    env["PATH"] = ordinary_path(env.get("PATH", "/usr/bin:/bin"))
    return env


def declare_user_camera(tmp_path):
    declarations = tmp_path / ".config" / "vyx" / "test-cameras"
    declarations.mkdir(parents=True)
    (declarations / "front.json").write_text(json.dumps(USER_CAMERA))
    return declarations


@pytest.mark.parametrize("size,user_camera", [("640x360", False), ("640x360", True)],
                         ids=["declared-by-the-job", "users-own-test-camera"])
def test_main_job(tmp_path, size, user_camera):
    env = job_env(tmp_path)
    command = ["/usr/bin/python3", os.path.join(SOURCE, "demo", "run_demo.py"), "--size", size, "--duration", "3"]
    user_config = tmp_path / ".config"
    if user_camera:
        declarations = declare_user_camera(tmp_path)
        command += ["--camera", USER_CAMERA["link"]]
    result = subprocess.run(command, env=env, capture_output=True, text=True, timeout=300)
    out = result.stdout
    assert result.returncode == 0, out + result.stderr
    assert "started a private PulseAudio with a null sink" in out
    if user_camera:
        assert "declared a test camera" not in out, out
        assert re.search(rf"^app \| capture: {USER_CAMERA['name']} at {size} MJPEG", out, re.M), out
        # The registration stayed the run's own; the user's declaration is as it was.
        assert sorted(os.listdir(user_config / "vyx")) == ["test-cameras"]
        assert json.loads((declarations / "front.json").read_text()) == USER_CAMERA
    else:
        assert "declared a test camera" in out
        assert not user_config.exists()
    width, height = map(int, size.split("x"))
    for camera in ("VYX HD Webcam", "VYX HD Camera"):
        summary = re.search(rf"^{camera}: (\d+) frames received \((\d+) new pictures\)", out, re.M)
        assert summary and int(summary.group(2)) >= 10, out
        path = re.search(rf"^{camera}: snapshot (\S+)$", out, re.M).group(1)
        assert os.path.dirname(path).startswith(str(tmp_path))
        assert png_size(path) == (width, height)
    assert re.search(r"^audio: playing", out, re.M), out
    assert re.search(r"^VYX HD Webcam: .*latency median \d+ ms", out, re.M), out
    # Nothing of the run stays behind but the snapshots.
    leftovers = [name for name in os.listdir(tmp_path) if name.startswith("vyx-demo-")]
    assert len(leftovers) == 1 and sorted(os.listdir(tmp_path / leftovers[0])) == ["vyx-hd-camera.png",
                                                                                 "vyx-hd-webcam.png"]


def test_sizes_are_those_the_cameras_take():
    sys.path.insert(0, os.path.join(SOURCE, "demo"))
    try:
        import run_demo
    finally:
        sys.path.pop(0)
    # The demo reads the size; whether the cameras take it is the module's answer.
    for size, accepted, refusal in [("4x4", (4, 4), None), ("16384x16384", (16384, 16384), None),
                                    ("16388x720", (16388, 720), "from 4 to 16384"),
                                    ("0x720", (0, 720), "multiples of 4"),
                                    ("1282x720", (1282, 720), "multiples of 4"), ("1280", None, None)]:
        if not accepted:
            with pytest.raises(argparse.ArgumentTypeError, match="WIDTHxHEIGHT"):
                run_demo.parse_size(size)
            continue
        assert run_demo.parse_size(size) == accepted
        links, refused = run_demo.ask_module(dict(os.environ), *accepted)
        if refusal:
            assert refused and refusal in refused, (size, refused)
        else:
            assert refused is None, (size, refused)


# Mistakes a user makes: what the job says, and that it ends soon (generous bounds). A wrong
# stream still runs its course without the stream's picture; a wrong camera or size starts nothing.
MISTAKES = [
    (["--url", "rtmp://127.0.0.1:1/live/nothing"],
     [r'^demo: no picture from "VYX HD Webcam": the player says: avformat_open_input failed: Connection refused; '
      r"check that rtmp://127\.0\.0\.1:1/live/nothing is live and that FFmpeg opens it",
      r"^VYX HD Camera: snapshot "], 120),
    (["--camera", "/dev/video7"],
     [r"^demo: failed: no camera has the link '/dev/video7'; the cameras' links are: vyx-test-camera:front$"], 60),
    (["--size", "1282x720"],
     [r"^demo: failed: the player does not take --size 1282x720: width/height must be positive multiples of 4$"],
     60),
]


@pytest.mark.parametrize("arguments,said,bound", MISTAKES, ids=["wrong-url", "missing-camera", "bad-size"])
def test_mistakes_answer_soon(tmp_path, arguments, said, bound):
    env = job_env(tmp_path)
    declare_user_camera(tmp_path)
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/python3", os.path.join(SOURCE, "demo", "run_demo.py"), "--duration", "2",
                             "--size", "640x360", *arguments], env=env, capture_output=True, text=True,
                            timeout=bound + 60)
    took = time.monotonic() - started
    out = result.stdout + result.stderr
    assert result.returncode != 0, out
    for pattern in said:
        assert re.search(pattern, out, re.M), (pattern, out)
    assert took < bound, (took, out)
    if "--url" not in arguments:
        assert "registered" not in out, out  # refused before anything started
    # Only a snapshot stays behind, and nothing in the home but the user's own declaration.
    runs = [name for name in os.listdir(tmp_path) if name.startswith("vyx-demo-")]
    assert all(sorted(os.listdir(tmp_path / name)) == ["vyx-hd-camera.png"] for name in runs), runs
    assert sorted(os.listdir(tmp_path / ".config")) == ["vyx"]


def test_a_bad_option_answers_before_the_build(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "TSAN_OPTIONS", "ASAN_OPTIONS")}
    # A build folder that does not exist: any attempt to build would show.
    env["VYX_BUILD_DIR"] = str(tmp_path / "no-build")
    started = time.monotonic()
    result = subprocess.run(["bash", os.path.join(SOURCE, "scripts", "demo.sh"), "--bogus"], capture_output=True,
                            text=True, timeout=60, env=env)
    assert result.returncode == 2
    assert "unrecognized arguments: --bogus" in result.stderr
    assert "building" not in result.stdout + result.stderr
    assert not (tmp_path / "no-build").exists()
    assert time.monotonic() - started < 30
