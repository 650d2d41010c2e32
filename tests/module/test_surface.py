"""The Python surface of the module: classes, members in order, kinds, signatures with their
parameter names, annotations and defaults, docstrings, read-only attributes and which classes
Python can construct."""
import gc

import pytest

import _vyx_testing as testing
import vyx
from records import units

# pybind11 renders each method's __doc__ as its signature line, then the docstring if any.
SIG = {
    ("VideoCapture", "__init__"): ("__init__(self: vyx.VideoCapture) -> None", None),
    ("VideoCapture", "enumerate_cameras"): ("enumerate_cameras(self: vyx.VideoCapture) -> List[vyx.CameraInfo]",
                                            "Enumerate all available cameras"),
    ("VideoCapture", "start"): ("start(self: vyx.VideoCapture, device_1: str, device_2: str, width: int, "
                                "height: int, fps: int, subtype_name: str, type: object) -> bool",
                                "Start video capture"),
    ("VideoCapture", "stop"): ("stop(self: vyx.VideoCapture) -> None", "Stop video capture"),
    ("VideoCapture", "switch_camera"): ("switch_camera(self: vyx.VideoCapture) -> None", "Switch Capture Device"),
    ("VideoCapture", "is_running"): ("is_running(self: vyx.VideoCapture) -> bool", "Check if capture is running"),
    ("FlvPlayer", "__init__"): ("__init__(self: vyx.FlvPlayer) -> None", None),
    ("FlvPlayer", "enumerate_speakers"): ("enumerate_speakers() -> List[vyx.SpeakerInfo]",
                                          "Enumerate active audio render devices (speakers) on the system"),
    ("FlvPlayer", "start"): ("start(self: vyx.FlvPlayer, url: str, speaker_id: str = '', width: int = 1920, "
                             "height: int = 1080, fps: int = 30, type: object = <ColorType.YUY2: 1>, "
                             "auto_reconnect: bool = True) -> bool",
                             "Start playing an FLV stream: video goes to the dedicated FLV virtual camera, audio "
                             "goes to the selected speaker (empty speaker_id = system default)"),
    ("FlvPlayer", "stop"): ("stop(self: vyx.FlvPlayer) -> None",
                            "Stop playback and release virtual camera / audio device"),
    ("FlvPlayer", "is_running"): ("is_running(self: vyx.FlvPlayer) -> bool", "Check if the player worker is running"),
    ("FlvPlayer", "get_error"): ("get_error(self: vyx.FlvPlayer) -> str", "Last error message (empty if none)"),
    ("CameraFormat", "__repr__"): ("__repr__(self: vyx.CameraFormat) -> str", None),
    ("CameraInfo", "__repr__"): ("__repr__(self: vyx.CameraInfo) -> str", None),
    ("SpeakerInfo", "__repr__"): ("__repr__(self: vyx.SpeakerInfo) -> str", None),
}

# Members each class defines itself, in registration order ("property" for read-only attributes).
MEMBERS = {
    "CameraFormat": [("width", "property"), ("height", "property"), ("fps", "property"),
                     ("subtype_name", "property"), ("__repr__", "method")],
    "CameraInfo": [("name", "property"), ("device_id", "property"), ("formats", "property"),
                   ("__repr__", "method")],
    "VideoCapture": [("__init__", "method"), ("enumerate_cameras", "method"), ("start", "method"),
                     ("stop", "method"), ("switch_camera", "method"), ("is_running", "method")],
    "SpeakerInfo": [("id", "property"), ("name", "property"), ("is_default", "property"), ("__repr__", "method")],
    "FlvPlayer": [("__init__", "method"), ("enumerate_speakers", "static"), ("start", "method"), ("stop", "method"),
                  ("is_running", "method"), ("get_error", "method")],
}

VALUE_CLASSES = ["CameraFormat", "CameraInfo", "SpeakerInfo"]


def kind(member):
    if isinstance(member, staticmethod):
        return "static"
    if isinstance(member, property):
        return "property"
    return "method"


@pytest.mark.parametrize("class_name", list(MEMBERS))
def test_members_in_order(class_name):
    own = [(name, kind(value)) for name, value in vars(getattr(vyx, class_name)).items()
           if name not in ("__doc__", "__module__") and not (name == "__init__" and class_name in VALUE_CLASSES)]
    assert own == MEMBERS[class_name]


@pytest.mark.parametrize("key", list(SIG), ids=lambda k: ".".join(k))
def test_signature_and_docstring(key):
    signature, docstring = SIG[key]
    member = getattr(getattr(vyx, key[0]), key[1])
    assert member.__doc__ == signature + "\n" + (f"\n{docstring}\n" if docstring else "")


@pytest.mark.parametrize("class_name, attribute", [
    (c, name) for c, members in MEMBERS.items() for name, k in members if k == "property"])
def test_attributes_have_no_setter_and_no_docstring(class_name, attribute):
    prop = vars(getattr(vyx, class_name))[attribute]
    assert prop.fset is None and prop.fdel is None and not prop.__doc__


def records():
    info = testing.camera_info(units("Cam"), units("id"), [(640, 480, 30, units("MJPEG"))])
    return {"CameraInfo": info, "CameraFormat": info.formats[0],
            "SpeakerInfo": testing.speaker_info(units("sink"), units("Speaker"), True)}




@pytest.mark.parametrize("class_name, attribute", [
    ("CameraFormat", "width"), ("CameraFormat", "subtype_name"), ("CameraInfo", "formats"),
    ("CameraInfo", "name"), ("SpeakerInfo", "is_default"), ("SpeakerInfo", "id"),
    ("CameraFormat", "something_new"), ("SpeakerInfo", "__dict__")])
def test_value_objects_refuse_assignment(class_name, attribute):
    record = records()[class_name]
    with pytest.raises(AttributeError):
        setattr(record, attribute, 1)


@pytest.mark.parametrize("class_name", ["VideoCapture", "FlvPlayer"])
@pytest.mark.parametrize("attribute", ["start", "is_running", "something_new"])
def test_engine_objects_refuse_assignment(class_name, attribute):
    engine = getattr(vyx, class_name)()
    with pytest.raises(AttributeError):
        setattr(engine, attribute, 1)
    assert not hasattr(engine, "__dict__")


def test_camera_format_hides_the_subtype_guid():
    with pytest.raises(AttributeError):
        records()["CameraFormat"].subtype


@pytest.mark.parametrize("class_name", VALUE_CLASSES)
def test_value_classes_cannot_be_constructed(class_name):
    with pytest.raises(TypeError) as e:
        getattr(vyx, class_name)()
    assert str(e.value) == f"vyx.{class_name}: No constructor defined!"


@pytest.mark.parametrize("class_name", ["VideoCapture", "FlvPlayer"])
def test_engine_classes_take_no_arguments(class_name):
    cls = getattr(vyx, class_name)
    assert type(cls()) is cls
    with pytest.raises(TypeError, match="__init__"):
        cls(1)


@pytest.mark.parametrize("class_name", ["VideoCapture", "FlvPlayer"])
def test_derived_classes_must_initialise_the_base(class_name):
    base = getattr(vyx, class_name)

    class Forgetful(base):
        def __init__(self):
            pass

    class Dutiful(base):
        def __init__(self):
            super().__init__()

    with pytest.raises(TypeError, match="__init__"):
        Forgetful()
    assert Dutiful().is_running() is False


def test_second_init_changes_nothing():
    player = vyx.FlvPlayer()
    assert player.start("") is False
    assert player.__init__() is None
    assert player.get_error() == "empty stream url"


def test_enumerate_speakers_on_class_and_instance_enumerate_cameras_needs_instance():
    assert isinstance(vyx.FlvPlayer.enumerate_speakers(), list)
    assert isinstance(vyx.FlvPlayer().enumerate_speakers(), list)
    assert isinstance(vyx.VideoCapture().enumerate_cameras(), list)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        vyx.VideoCapture.enumerate_cameras()


def test_formats_refer_into_their_camera_info():
    info = testing.camera_info(units("Cam"), units("id"), [(640, 480, 30, units("MJPEG")),
                                                          (1280, 720, 25, units("NV12"))])
    first, second = info.formats, info.formats
    assert first is not second
    assert first[0] is second[0] and first[1] is second[1]  # the same entry while one is alive
    kept = first[1]
    del info, first, second
    gc.collect()
    assert (kept.width, kept.height, kept.fps, kept.subtype_name) == (1280, 720, 25, "NV12")
    assert repr(kept) == "CameraFormat(width=1280, height=720, fps=25, subtype=NV12)"
