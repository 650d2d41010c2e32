"""The text forms of the value records."""
import pytest

import _vyx_testing as testing
from records import units

GUID_NAME = "{3231564E-0000-0010-8000-00AA00389B71}"
LINK = r"\\?\usb#vid_046d&pid_0825#6&1a2b3c4d&0&2#{e5323777-f976-4f5b-9b55-b94699c46e44}\global"


def camera(name, device_id, formats=()):
    return testing.camera_info(units(name), units(device_id),
                               [(w, h, fps, units(subtype)) for w, h, fps, subtype in formats])


@pytest.mark.parametrize("fields, text", [
    ((1280, 720, 30, "MJPEG"), "CameraFormat(width=1280, height=720, fps=30, subtype=MJPEG)"),
    ((0, 0, 0, ""), "CameraFormat(width=0, height=0, fps=0, subtype=)"),
    ((4294967295, 1, 29, "P10"), "CameraFormat(width=4294967295, height=1, fps=29, subtype=P10)"),
    ((640, 480, 15, GUID_NAME), f"CameraFormat(width=640, height=480, fps=15, subtype={GUID_NAME})"),
])
def test_camera_format(fields, text):
    record = camera("c", "d", [fields]).formats[0]
    assert repr(record) == str(record) == text


@pytest.mark.parametrize("name, device_id, count, text", [
    ("HD Webcam C270", LINK, 3, f"CameraInfo(name=HD Webcam C270, device_id={LINK}, formats=3)"),
    ("", "", 0, "CameraInfo(name=, device_id=, formats=0)"),
    ("Cámara {0} \"x\", (y)\nz", "id#?\\", 1, "CameraInfo(name=Cámara {0} \"x\", (y)\nz, device_id=id#?\\, formats=1)"),
    ("\u6444\u50cf\u5934 \U0001F4F7", "\ufeffid", 2, "CameraInfo(name=\u6444\u50cf\u5934 \U0001F4F7, device_id=\ufeffid, formats=2)"),
])
def test_camera_info(name, device_id, count, text):
    record = camera(name, device_id, [(640, 480, 30, "NV12")] * count)
    assert repr(record) == str(record) == text
    assert record.name == name and record.device_id == device_id


@pytest.mark.parametrize("speaker_id, name, is_default, text", [
    ("alsa_output.pci", "Speakers (Realtek)", True, "SpeakerInfo(name=Speakers (Realtek), is_default=True)"),
    ("x", "", False, "SpeakerInfo(name=, is_default=False)"),
    ("y", "Haut-parleur {} «Büro»", False, "SpeakerInfo(name=Haut-parleur {} «Büro», is_default=False)"),
    ("z", "\ufffeswapped?", True, "SpeakerInfo(name=\ufffeswapped?, is_default=True)"),
])
def test_speaker_info(speaker_id, name, is_default, text):
    record = testing.speaker_info(units(speaker_id), units(name), is_default)
    assert repr(record) == str(record) == text
    assert (record.id, record.name, record.is_default) == (speaker_id, name, is_default)


def test_speakers_differing_only_in_id_read_the_same():
    a = testing.speaker_info(units("a"), units("Speaker"), False)
    b = testing.speaker_info(units("b"), units("Speaker"), False)
    assert repr(a) == repr(b) and a.id != b.id


def test_printed_lists_show_each_record():
    info = camera("Cam", "id", [(640, 480, 30, "MJPEG"), (1280, 720, 30, "NV12")])
    assert str(info.formats) == ("[CameraFormat(width=640, height=480, fps=30, subtype=MJPEG), "
                                 "CameraFormat(width=1280, height=720, fps=30, subtype=NV12)]")
    assert str([info]) == "[CameraInfo(name=Cam, device_id=id, formats=2)]"


# An unpaired surrogate cannot be decoded: neither the attribute nor the text form is given.
@pytest.mark.parametrize("make, attribute, shown", [
    (lambda: testing.speaker_info(units("s"), [0xD800, 0x41], False), "name", True),
    (lambda: testing.speaker_info([0xDC00], units("n"), False), "id", False),
    (lambda: testing.camera_info(units("n"), [0x41, 0xDBFF], []), "device_id", True),
    (lambda: testing.camera_info([0xDFFF], units("d"), []), "name", True),
    (lambda: testing.camera_info(units("n"), units("d"), [(1, 1, 1, [0xD800])]).formats[0], "subtype_name", True),
])
def test_unpaired_surrogates(make, attribute, shown):
    record = make()
    with pytest.raises(UnicodeDecodeError):
        getattr(record, attribute)
    if shown:
        with pytest.raises(UnicodeDecodeError):
            repr(record)
    else:
        assert repr(record) == "SpeakerInfo(name=n, is_default=False)"


def test_camera_info_decodes_device_id_before_name():
    # Both fields broken: the error names the device id's position.
    record = testing.camera_info([0x41, 0xD800], [0xDC00], [])
    with pytest.raises(UnicodeDecodeError) as e:
        repr(record)
    assert (e.value.start, e.value.end) == (0, 2)
