"""The parser of the `type` argument, reached through the test-only module."""
from decimal import Decimal
from fractions import Fraction

import pytest

from _vyx_testing import parse_color_type
from vyx import ColorType, RGB24, YUY2
import vyx

BAD_VALUE = "type must be ColorType.RGB24(0) or ColorType.YUY2(1)"
BAD_TYPE = "type must be a ColorType or int(0/1)"


class Int(int):
    pass


class DerivedColorType(ColorType):
    pass


class WithIndex:
    def __index__(self):
        return 1

    def __int__(self):
        return 1


class ClaimsColorType:
    """Passes isinstance through __class__ without holding a value."""
    __class__ = ColorType


class BrokenClass:
    @property
    def __class__(self):
        raise KeyError("broken __class__")


def new_without_init():
    return ColorType.__new__(ColorType)


@pytest.mark.parametrize("obj, expected", [
    (ColorType.RGB24, 0), (vyx.RGB24, 0), (ColorType(0), 0), (0, 0), (False, 0), (Int(0), 0),
    (ColorType.YUY2, 1), (vyx.YUY2, 1), (ColorType(1), 1), (1, 1), (True, 1), (Int(1), 1),
    (DerivedColorType(1), 1),
])
def test_accepted(obj, expected):
    assert parse_color_type(obj) == expected


@pytest.mark.parametrize("make, error, text", [
    (lambda: 2, ValueError, BAD_VALUE),
    (lambda: -1, ValueError, BAD_VALUE),
    (lambda: 2**31 - 1, ValueError, BAD_VALUE),
    (lambda: -2**31, ValueError, BAD_VALUE),
    (lambda: Int(5), ValueError, BAD_VALUE),
    (lambda: ColorType(2), ValueError, BAD_VALUE),
    (lambda: ColorType(-1), ValueError, BAD_VALUE),
    (lambda: DerivedColorType(7), ValueError, BAD_VALUE),
    (new_without_init, ValueError, BAD_VALUE),
    (ClaimsColorType, ValueError, BAD_VALUE),
    (lambda: 1.0, TypeError, BAD_TYPE),
    (lambda: 0.0, TypeError, BAD_TYPE),
    (lambda: "1", TypeError, BAD_TYPE),
    (lambda: b"1", TypeError, BAD_TYPE),
    (lambda: None, TypeError, BAD_TYPE),
    (lambda: [], TypeError, BAD_TYPE),
    (lambda: [1], TypeError, BAD_TYPE),
    (lambda: 1j, TypeError, BAD_TYPE),
    (lambda: Decimal(1), TypeError, BAD_TYPE),
    (lambda: Fraction(1), TypeError, BAD_TYPE),
    (WithIndex, TypeError, BAD_TYPE),
    (BrokenClass, KeyError, "'broken __class__'"),
])
def test_refused(make, error, text):
    with pytest.raises(error) as caught:
        parse_color_type(make())
    assert type(caught.value) is error
    assert str(caught.value) == text


@pytest.mark.parametrize("value", [2**31, -2**31 - 1, 2**40, -2**40, Int(2**40)])
def test_int_outside_32_bits(value):
    with pytest.raises(RuntimeError) as caught:
        parse_color_type(value)
    assert type(caught.value) is RuntimeError
    assert str(caught.value).startswith("Unable to cast Python instance of type ")
