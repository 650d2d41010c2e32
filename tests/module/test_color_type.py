"""What the ColorType class offers Python."""
import copy
import operator
import pickle

import pytest

import vyx
from vyx import ColorType, RGB24, YUY2

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1


@pytest.mark.parametrize("value", [0, 1, 2, 7, -1, INT32_MIN, INT32_MAX])
def test_construction_with_any_32_bit_value(value):
    made = ColorType(value)
    assert type(made) is ColorType
    assert made.value == int(made) == operator.index(made) == value
    assert ColorType(value=value).value == value


@pytest.mark.parametrize("value", [INT32_MAX + 1, INT32_MIN - 1, 1.0, "1", None])
def test_construction_refuses_other_objects(value):
    with pytest.raises(TypeError):
        ColorType(value)


@pytest.mark.parametrize("obj, name, value", [
    (RGB24, "RGB24", 0),
    (YUY2, "YUY2", 1),
    (ColorType(1), "YUY2", 1),
    (ColorType(7), "???", 7),
    (ColorType(-1), "???", -1),
])
def test_name_value_str_repr(obj, name, value):
    assert obj.name == name and obj.value == value
    assert str(obj) == f"ColorType.{name}"
    assert repr(obj) == f"<ColorType.{name}: {value}>"


def test_members_serve_as_index():
    assert ["rgb", "nv12"][YUY2] == "nv12"


def test_new_instance_is_not_the_member():
    made = ColorType(1)
    assert made is not YUY2 and made == YUY2


@pytest.mark.parametrize("left, right, equal", [
    (YUY2, ColorType(1), True),
    (RGB24, ColorType(0), True),
    (ColorType(7), ColorType(7), True),
    (YUY2, RGB24, False),
    (YUY2, 1, False),
    (RGB24, 0, False),
    (RGB24, False, False),
    (RGB24, None, False),
    (YUY2, "YUY2", False),
])
def test_comparison(left, right, equal):
    assert (left == right) is equal and (right == left) is equal
    assert (left != right) is (not equal) and (right != left) is (not equal)


@pytest.mark.parametrize("obj, expected", [(RGB24, 0), (YUY2, 1), (ColorType(7), 7)])
def test_hash_is_value(obj, expected):
    assert hash(obj) == expected
    assert {YUY2: "nv12", RGB24: "rgb"}.get(ColorType(obj.value)) == {0: "rgb", 1: "nv12"}.get(expected)


def test_members_dict():
    members = ColorType.__members__
    assert list(members) == ["RGB24", "YUY2"]
    assert members["RGB24"] is RGB24 and members["YUY2"] is YUY2
    members.clear()
    assert list(ColorType.__members__) == ["RGB24", "YUY2"]


def test_docstring():
    assert ColorType.__doc__ == "Members:\n\n  RGB24\n\n  YUY2"


@pytest.mark.parametrize("target, attribute", [
    (YUY2, "value"), (YUY2, "name"), (ColorType, "__members__")])
def test_read_only(target, attribute):
    with pytest.raises(AttributeError):
        setattr(target, attribute, 3)


@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
@pytest.mark.parametrize("obj", [RGB24, YUY2, ColorType(7), ColorType(INT32_MIN)])
def test_pickle(obj, protocol):
    back = pickle.loads(pickle.dumps(obj, protocol))
    assert type(back) is ColorType and back == obj and back.name == obj.name


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy])
def test_copy(copier):
    made = copier(ColorType(7))
    assert type(made) is ColorType and made.value == 7
    assert copier(YUY2) == YUY2


def test_getstate_setstate():
    assert YUY2.__getstate__() == 1
    made = ColorType.__new__(ColorType)
    made.__setstate__(7)
    assert made.value == 7
