"""Argument conversion at the Python boundary: bad calls raise the exception the conversion or the
`type` parser names and change nothing; values that convert reach the engine."""
import fractions
import decimal

import pytest

import _vyx_testing as testing
import vyx

INCOMPATIBLE = "incompatible function arguments"
BAD_VALUE = "type must be ColorType.RGB24(0) or ColorType.YUY2(1)"
BAD_TYPE = "type must be a ColorType or int(0/1)"
CAST = "Unable to cast Python instance of type "

# A device that no machine has: the engine refuses it with False after conversion.
CAPTURE_ARGS = dict(device_1="no such device", device_2="", width=640, height=480, fps=30, subtype_name="MJPEG",
                    type=vyx.YUY2)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


def capture_call(**changes):
    args = dict(CAPTURE_ARGS)
    args.update(changes)
    return args


@pytest.mark.parametrize("changes, exception, text", [
    (dict(width=-1), TypeError, INCOMPATIBLE),
    (dict(width=4294967296), TypeError, INCOMPATIBLE),
    (dict(height=640.0), TypeError, INCOMPATIBLE),
    (dict(fps="30"), TypeError, INCOMPATIBLE),
    (dict(fps=None), TypeError, INCOMPATIBLE),
    (dict(width=Index(-5)), TypeError, INCOMPATIBLE),
    (dict(width=decimal.Decimal("-0.5") - 1), TypeError, INCOMPATIBLE),
    (dict(device_1=b"bytes"), TypeError, INCOMPATIBLE),
    (dict(device_1=bytearray(b"x")), TypeError, INCOMPATIBLE),
    (dict(device_2=None), TypeError, INCOMPATIBLE),
    (dict(subtype_name=7), TypeError, INCOMPATIBLE),
    (dict(device_1="cam\ud800"), TypeError, INCOMPATIBLE),
    (dict(type=2), ValueError, BAD_VALUE),
    (dict(type=-1), ValueError, BAD_VALUE),
    (dict(type=vyx.ColorType(2)), ValueError, BAD_VALUE),
    (dict(type=2 ** 40), RuntimeError, CAST),
    (dict(type=1.0), TypeError, BAD_TYPE),
    (dict(type="1"), TypeError, BAD_TYPE),
    (dict(type=None), TypeError, BAD_TYPE),
    (dict(type=[1]), TypeError, BAD_TYPE),
    (dict(type=Index(1)), TypeError, BAD_TYPE),
], ids=repr)
def test_capture_start_refusals(changes, exception, text):
    capture = vyx.VideoCapture()
    with pytest.raises(exception) as e:
        capture.start(**capture_call(**changes))
    assert text in str(e.value)
    assert capture.is_running() is False


@pytest.mark.parametrize("changes", [
    dict(width=4294967295), dict(width=True), dict(height=False), dict(fps=Index(25)),
    dict(width=fractions.Fraction(1281, 2)), dict(width=decimal.Decimal("640.9")),
    dict(device_1="cam \U0001F4F7 with NUL \0 inside"), dict(subtype_name=""),
    dict(type=0), dict(type=True), dict(type=False), dict(type=vyx.RGB24), dict(type=vyx.ColorType(1)),
], ids=repr)
def test_capture_start_conversions_reach_the_engine(changes):
    capture = vyx.VideoCapture()
    assert capture.start(**capture_call(**changes)) is False
    assert capture.is_running() is False


def test_capture_start_argument_matching():
    capture = vyx.VideoCapture()
    values = list(CAPTURE_ARGS.values())
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        capture.start(*values[:6])  # type has no default
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        capture.start(*values, extra=1)
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        capture.start(*values, width=640)  # given twice
    assert capture.start(**dict(reversed(list(CAPTURE_ARGS.items())))) is False
    assert capture.start(*values[:3], fps=30, type=vyx.YUY2, height=480, subtype_name="NV12") is False


PLAYER_REFUSED = [
    (dict(width=2147483648), TypeError, INCOMPATIBLE),
    (dict(height=-2147483649), TypeError, INCOMPATIBLE),
    (dict(fps=30.0), TypeError, INCOMPATIBLE),
    (dict(url=None), TypeError, INCOMPATIBLE),
    (dict(url=b"rtmp://x"), TypeError, INCOMPATIBLE),
    (dict(speaker_id="\udfff"), TypeError, INCOMPATIBLE),
    (dict(auto_reconnect="yes"), TypeError, INCOMPATIBLE),
    (dict(auto_reconnect=""), TypeError, INCOMPATIBLE),
    (dict(auto_reconnect=[]), TypeError, INCOMPATIBLE),
    (dict(auto_reconnect=Truth(ValueError("no truth"))), TypeError, INCOMPATIBLE),
    (dict(type=5), ValueError, BAD_VALUE),
    (dict(type=2 ** 31), RuntimeError, CAST),
    (dict(type=None), TypeError, BAD_TYPE),
    (dict(type=0.0), TypeError, BAD_TYPE),
]


@pytest.mark.parametrize("changes, exception, text", PLAYER_REFUSED, ids=repr)
def test_player_start_refusals(changes, exception, text):
    player = vyx.FlvPlayer()
    assert player.start("") is False  # leaves a known error text
    args = dict(url="", fps=25)
    args.update(changes)
    with pytest.raises(exception) as e:
        player.start(**args)
    assert text in str(e.value)
    assert player.is_running() is False
    assert player.get_error() == "empty stream url"


@pytest.mark.parametrize("changes, error", [
    (dict(width=-4), "width/height must be positive multiples of 4"),
    (dict(height=1082), "width/height must be positive multiples of 4"),
    (dict(width=True), "width/height must be positive multiples of 4"),
    (dict(url="", auto_reconnect=None), "empty stream url"),
    (dict(url="", auto_reconnect=2), "empty stream url"),
    (dict(url="", auto_reconnect=0.5), "empty stream url"),
    (dict(url="", auto_reconnect=Truth(False)), "empty stream url"),
    (dict(url="", type=True, speaker_id="speaker \U0001F50A"), "empty stream url"),
    (dict(url="", width=Index(640), fps=decimal.Decimal("-1.5")), "empty stream url"),
], ids=repr)
def test_player_start_conversions_reach_the_engine(changes, error):
    player = vyx.FlvPlayer()
    args = dict(url="rtmp://127.0.0.1:1/live/none")
    args.update(changes)
    assert player.start(**args) is False
    assert player.get_error() == error
    assert player.is_running() is False


def test_player_type_is_checked_before_the_url():
    player = vyx.FlvPlayer()
    with pytest.raises(ValueError, match=BAD_VALUE.replace("(", r"\(").replace(")", r"\)")):
        player.start("", type=5)
    assert player.get_error() == ""


def test_player_keywords_in_any_order():
    player = vyx.FlvPlayer()
    assert player.start(auto_reconnect=False, fps=25, url="", width=640) is False
    assert player.start(url="", speaker_id="x", width=640, height=480, fps=25, type=0, auto_reconnect=True) is False
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        player.start()
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        player.start("", "", 1920, 1080, 30, 1, True, "one too many")
    assert player.get_error() == "empty stream url"


@pytest.mark.parametrize("text, expected", [
    (b"", ""),
    ("stream ended (EOF) \u00e9\u4e2d\U0001F600".encode(), "stream ended (EOF) \u00e9\u4e2d\U0001F600"),
    (b"bad \xff byte", UnicodeDecodeError),
    (b"cut \xe4\xb8", UnicodeDecodeError),
])
def test_get_error_decodes_strictly(text, expected):
    player = vyx.FlvPlayer()
    testing.set_player_error(player, text)
    if isinstance(expected, str):
        assert player.get_error() == expected
    else:
        with pytest.raises(expected):
            player.get_error()
        assert player.is_running() is False


def test_receivers_must_be_their_class():
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        vyx.FlvPlayer.get_error(vyx.VideoCapture())
    with pytest.raises(TypeError, match=INCOMPATIBLE):
        vyx.VideoCapture.is_running(None)
