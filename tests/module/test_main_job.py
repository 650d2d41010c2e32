"""The README's main job, run as the README runs it but on a short duration: both cameras deliver
moving pictures, the sound plays, and the snapshots are PNG images of the chosen size."""
import argparse
import json
import os
import re
import struct
import subprocess
import sys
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


@pytest.mark.parametrize("size,user_camera", [("640x360", False), ("640x360", True)],
                         ids=["declared-by-the-job", "users-own-test-camera"])
def test_main_job(tmp_path, size, user_camera):
    env = dict(os.environ, TMPDIR=str(tmp_path))
    # The tests' own registry store and sound server must not leak in: the job starts its own.
    for key in ("XDG_CONFIG_HOME", "PULSE_SERVER", "PULSE_COOKIE"):
        env.pop(key, None)
    env["HOME"] = str(tmp_path)
    env["XDG_RUNTIME_DIR"] = str(tmp_path)
    env["PATH"] = ordinary_path(env.get("PATH", "/usr/bin:/bin"))
    command = ["/usr/bin/python3", os.path.join(SOURCE, "demo", "run_demo.py"), "--size", size, "--duration", "3"]
    user_config = tmp_path / ".config"
    if user_camera:
        declarations = user_config / "vyx" / "test-cameras"
        declarations.mkdir(parents=True)
        (declarations / "front.json").write_text(json.dumps(USER_CAMERA))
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
    for size, accepted in [("4x4", (4, 4)), ("16384x16384", (16384, 16384)), ("16388x720", None),
                           ("0x720", None), ("1282x720", None), ("1280", None)]:
        if accepted:
            assert run_demo.parse_size(size) == accepted
        else:
            with pytest.raises(argparse.ArgumentTypeError, match="multiples of 4 from 4 to 16384"):
                run_demo.parse_size(size)
