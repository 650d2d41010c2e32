"""Both pipelines driven from Python as an application drives them, against real components:
declared test cameras, a private PulseAudio, nginx-rtmp with an ffmpeg publisher, and a consumer
process that opens the cameras through the DirectShow layer."""
import os
import shutil
import tempfile

import pytest

import pipeline_support as support
from pipeline_support import camera_declaration, services
from stream_server import NginxRtmp, Publisher

SIZE = (640, 360)


@pytest.fixture(scope="module", autouse=True)
def environment():
    """One registry store, test-camera folder and sound server for the whole file, set before the
    engines first look at them."""
    folder = tempfile.mkdtemp(prefix="vyx-module-pipelines-")
    saved = {k: os.environ.get(k) for k in ("XDG_CONFIG_HOME", "PULSE_SERVER", "PULSE_COOKIE")}
    os.environ["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
    pulse = services.PulseServer(os.path.join(folder, "pulse"),
                                 sinks=(("vyx_first", "First speaker"),
                                        ("vyx_second", "\ufeffZweiter Lautsprecher \u00ab\U0001F50A\u00bb"),
                                        ("vyx_third", "First speaker")))
    os.environ.update(pulse.env)
    support.register_cameras(os.environ)
    camera_declaration.declare(os.environ["XDG_CONFIG_HOME"], *SIZE, stem="a", name="Test camera A", pattern=0,
                        subtypes=("YUY2", "NV12"))
    camera_declaration.declare(os.environ["XDG_CONFIG_HOME"], *SIZE, stem="b", name="Test camera B", pattern=1,
                        subtypes=("YUY2", "NV12"))
    yield folder
    pulse.stop()
    shutil.rmtree(folder, ignore_errors=True)
    for key, value in saved.items():
        if value is None:
            os.environ.pop(key, None)
        else:
            os.environ[key] = value


@pytest.fixture(scope="module")
def stream(environment):
    with NginxRtmp() as server, Publisher(server.url("test"), *SIZE, log=os.path.join(environment, "publisher.log")):
        server.wait_published("test")
        yield server.url("test")


def test_speakers_of_the_sound_server(environment, run_python):
    out = run_python("""
        import vyx
        pulse = vyx.FlvPlayer.enumerate_speakers()
        print(repr([(s.id, s.name, s.is_default) for s in pulse]))
        print(pulse)
        again = vyx.FlvPlayer().enumerate_speakers()
        assert again is not pulse and again[0] is not pulse[0]
        pulse.clear()
        assert len(vyx.FlvPlayer.enumerate_speakers()) == len(again)
    """)
    listed, printed = out.splitlines()[:2]
    # The first sink is the default; names may repeat, the id decides.
    assert eval(listed) == [("vyx_first", "First speaker", True),
                            ("vyx_second", "\ufeffZweiter Lautsprecher \u00ab\U0001F50A\u00bb", False),
                            ("vyx_third", "First speaker", False)]
    assert printed == ("[SpeakerInfo(name=First speaker, is_default=True), "
                       "SpeakerInfo(name=\ufeffZweiter Lautsprecher \u00ab\U0001F50A\u00bb, is_default=False), "
                       "SpeakerInfo(name=First speaker, is_default=False)]")


def test_capture_two_cameras(environment, run_python, tmp_path):
    out = run_python(f"""
        import subprocess, sys
        import vyx
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import pipeline_support as support

        capture = vyx.VideoCapture()
        cameras = capture.enumerate_cameras()
        print(cameras)
        links = [c.device_id for c in cameras]
        assert capture.start(links[0], links[1], {SIZE[0]}, {SIZE[1]}, 30, "YUY2", vyx.YUY2) is True
        assert capture.is_running()
        # Enumeration while capturing gives new lists of new records.
        again = capture.enumerate_cameras()
        assert [c.device_id for c in again] == links and again[0] is not cameras[0]

        found, text = support.consume(["VYX HD Camera"], seconds=2, out={str(tmp_path)!r})
        print("first", found)
        capture.switch_camera()
        found, text = support.consume(["VYX HD Camera"], seconds=2, out={str(tmp_path)!r})
        print("second", found)
        capture.switch_camera()

        # A refused type leaves the run going.
        try:
            capture.start(links[0], "", {SIZE[0]}, {SIZE[1]}, 30, "YUY2", 7)
        except ValueError:
            pass
        assert capture.is_running()
        assert capture.__init__() is None  # the engine is neither replaced nor reset
        assert capture.is_running()
        capture.stop()
        assert not capture.is_running()
        capture.stop()
        print("free after stop", support.camera_is_free("hd"))
        sys.stdout.flush()
    """)
    lines = out.splitlines()
    assert lines[0] == ("[CameraInfo(name=Test camera A, device_id=vyx-test-camera:a, formats=2), "
                        "CameraInfo(name=Test camera B, device_id=vyx-test-camera:b, formats=2)]")
    for tag in ("first", "second"):
        found = eval(next(line for line in lines if line.startswith(tag))[len(tag) + 1:])
        hd = found["VYX HD Camera"]
        assert (int(hd["width"]), int(hd["height"]), hd["layout"]) == (SIZE[0], SIZE[1], "NV12")
        assert int(hd["new"]) >= 10, found
    assert "free after stop True" in lines
    # The engine's own lines, in order.
    assert [line for line in lines if line.startswith("Switch to device")] == ["Switch to device 1",
                                                                                "Switch to device 0"]


def test_single_camera_and_missing_devices(environment, run_python):
    out = run_python(f"""
        import vyx
        capture = vyx.VideoCapture()
        assert capture.start("no such camera", "", {SIZE[0]}, {SIZE[1]}, 30, "YUY2", 0) is False
        assert not capture.is_running()
        # A second device that is not there: the run goes on with the first.
        assert capture.start("vyx-test-camera:a", "no such camera", {SIZE[0]}, {SIZE[1]}, 30, "NV12", 0) is True
        capture.switch_camera()  # one device: nothing happens
        assert capture.is_running()
        del capture
    """)
    assert out.splitlines() == ["source is null", "source is null",
                                "Second device init failed, fallback to single cam"]


def test_player_plays_the_stream(environment, stream, run_python, tmp_path):
    out = run_python(f"""
        import sys, time
        import vyx
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import pipeline_support as support

        player = vyx.FlvPlayer()
        assert player.get_error() == ""
        assert player.start({stream!r}) is True  # defaults: 1920x1080, NV12, default speaker
        assert player.is_running()
        found, text = support.consume(["VYX HD Webcam"], seconds=3, out={str(tmp_path)!r})
        print("defaults", found)
        print([l for l in text.splitlines() if l.startswith("audio:")])

        # Keywords mixed with the position; a running player starts over.
        assert player.start({stream!r}, fps=25, auto_reconnect=False, width={SIZE[0]}, height={SIZE[1]},
                            type=vyx.RGB24)
        assert player.get_error() == ""
        found, text = support.consume(["VYX HD Webcam"], seconds=2, out={str(tmp_path)!r})
        print("keywords", found)
        player.stop()
        assert not player.is_running()
        player.stop()
        print("free after stop", support.camera_is_free("flv"))

        # A stream that cannot be opened: started, then given up without reconnection.
        assert player.start("rtmp://127.0.0.1:1/live/none", auto_reconnect=False) is True
        assert support.wait_for(lambda: not player.is_running())
        print("error", repr(player.get_error()))
        sys.stdout.flush()
    """)
    lines = out.splitlines()
    defaults = eval(next(l for l in lines if l.startswith("defaults "))[9:])["VYX HD Webcam"]
    assert (defaults["width"], defaults["height"], defaults["layout"]) == ("1920", "1080", "NV12")
    assert int(defaults["new"]) >= 10
    assert any("audio: playing" in l for l in lines), out
    keywords = eval(next(l for l in lines if l.startswith("keywords "))[9:])["VYX HD Webcam"]
    # RGB24 frames reach the consumer in the layout it takes first (RGB24 for an RGB24 camera).
    assert (keywords["width"], keywords["height"], keywords["layout"]) == (str(SIZE[0]), str(SIZE[1]), "RGB24")
    assert int(keywords["new"]) >= 10
    assert "free after stop True" in lines
    error = eval(next(l for l in lines if l.startswith("error "))[6:])
    assert error, out


@pytest.mark.parametrize("ending", ["del capture, player", "sys.exit(0)"])
def test_dropping_running_engines_stops_them(environment, stream, run_python, ending):
    run_python(f"""
        import sys
        import vyx
        capture = vyx.VideoCapture()
        player = vyx.FlvPlayer()
        assert capture.start("vyx-test-camera:a", "", {SIZE[0]}, {SIZE[1]}, 30, "YUY2", vyx.YUY2)
        assert player.start({stream!r}, width={SIZE[0]}, height={SIZE[1]})
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import pipeline_support as support
        assert support.wait_for(lambda: not support.camera_is_free("flv"))
        assert not support.camera_is_free("hd")
        {ending}
        assert support.camera_is_free("hd") and support.camera_is_free("flv")
    """)
    assert support.camera_is_free("hd") and support.camera_is_free("flv")


@pytest.mark.parametrize("flag, reconnects", [(None, False), (0, False), (0.5, True), (2, True)])
def test_auto_reconnect_takes_the_truth_value(environment, run_python, flag, reconnects):
    # A stream nobody serves: without reconnection the worker gives up, with it it keeps trying.
    out = run_python(f"""
        import sys, time
        import vyx
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import pipeline_support as support
        player = vyx.FlvPlayer()
        assert player.start("rtmp://127.0.0.1:1/live/none", auto_reconnect={flag!r})
        ended = support.wait_for(lambda: not player.is_running(), timeout=5)
        print("ended", ended, "error", bool(player.get_error()))
        player.stop()
    """)
    assert f"ended {not reconnects} error True" in out.splitlines()


def test_dropping_a_player_whose_speaker_takes_nothing_returns_promptly(environment, stream, run_python):
    # A suspended sink takes no sound: the finalizer still stops the player within its bound.
    out = run_python(f"""
        import subprocess, sys, time
        import vyx
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        import pipeline_support as support
        player = vyx.FlvPlayer()
        assert player.start({stream!r}, "vyx_first", {SIZE[0]}, {SIZE[1]})
        assert support.wait_for(lambda: not support.camera_is_free("flv"))
        time.sleep(1)
        # pactl without the sanitizer runtime a sanitizer build preloads for our own code.
        pactl = lambda *args: subprocess.run(["pactl", *args], env=support.services.tool_env(), check=True)
        pactl("suspend-sink", "vyx_first", "1")
        try:
            time.sleep(1)
            began = time.monotonic()
            del player
            print("dropped in", time.monotonic() - began)
        finally:
            pactl("suspend-sink", "vyx_first", "0")
        assert support.camera_is_free("flv")
    """)
    elapsed = float(next(l for l in out.splitlines() if l.startswith("dropped in"))[len("dropped in "):])
    assert elapsed < 2, out
