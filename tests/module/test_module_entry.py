"""Import-time behaviour of the vyx module: entry, create and exec slots, module cache."""
import os

import pytest

import vyx

# Module-level names besides dunders, in the order the body defines them.
EXPECTED_NAMES = ["ColorType", "RGB24", "YUY2", "CameraFormat", "CameraInfo", "VideoCapture", "SpeakerInfo",
                  "FlvPlayer"]
CLASSES = ["ColorType", "CameraFormat", "CameraInfo", "VideoCapture", "SpeakerInfo", "FlvPlayer"]


def test_docstring_and_names():
    assert vyx.__doc__ == "Simplified video capture module (no frame reading)"
    names = [n for n in vars(vyx) if not (n.startswith("__") and n.endswith("__"))]
    assert names == EXPECTED_NAMES
    assert vyx.RGB24 is vyx.ColorType.RGB24
    assert vyx.YUY2 is vyx.ColorType.YUY2


@pytest.mark.parametrize("name", CLASSES)
def test_classes_belong_to_vyx(name):
    assert getattr(vyx, name).__module__ == "vyx"


def test_reimport_and_reload_give_same_objects(run_python):
    run_python("""
        import importlib, sys
        import vyx
        first, cls, made = vyx, vyx.ColorType, vyx.ColorType(1)
        capture_class, capture = vyx.VideoCapture, vyx.VideoCapture()
        del sys.modules["vyx"]
        import vyx
        assert vyx is first and vyx.ColorType is cls and vyx.YUY2 is cls.YUY2
        assert vyx.VideoCapture is capture_class and capture.is_running() is False
        assert made == vyx.YUY2 and made.name == "YUY2"
        assert importlib.reload(vyx) is first and vyx.ColorType is cls
        assert sys.modules["vyx"] is first
    """)


# Reaches the module's definition and slots the way the interpreter does.
SLOTS = """
    import ctypes, sys, types
    import vyx

    class Slot(ctypes.Structure):
        _fields_ = [("slot", ctypes.c_int), ("value", ctypes.c_void_p)]

    class Definition(ctypes.Structure):
        _fields_ = [("ob_refcnt", ctypes.c_ssize_t), ("ob_type", ctypes.c_void_p),
                    ("m_init", ctypes.c_void_p), ("m_index", ctypes.c_ssize_t),
                    ("m_copy", ctypes.c_void_p), ("m_name", ctypes.c_char_p),
                    ("m_doc", ctypes.c_char_p), ("m_size", ctypes.c_ssize_t),
                    ("m_methods", ctypes.c_void_p), ("m_slots", ctypes.POINTER(Slot)),
                    ("m_traverse", ctypes.c_void_p), ("m_clear", ctypes.c_void_p),
                    ("m_free", ctypes.c_void_p)]

    entry = ctypes.PyDLL(vyx.__file__).PyInit_vyx
    entry.restype = ctypes.c_void_p
    address = entry()
    definition = Definition.from_address(address)
    slots = []
    while definition.m_slots[len(slots)].slot:
        slots.append(definition.m_slots[len(slots)])
    create_slot = ctypes.PYFUNCTYPE(ctypes.py_object, ctypes.py_object, ctypes.c_void_p)(
        slots[0].value)

    def create(spec):
        return create_slot(spec, address)

    api = ctypes.pythonapi
    api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
    api.PyModule_ExecDef.restype = ctypes.c_int

    def execute(module):
        api.PyModule_ExecDef(module, address)

    def import_error(call, *args):
        try:
            call(*args)
        except ImportError as e:
            return e
        raise AssertionError("no ImportError")
"""


def test_definition(run_python):
    run_python(SLOTS, """
        assert entry() == address
        assert definition.m_name == b"vyx" and definition.m_doc is None
        assert definition.m_size == 0 and not definition.m_methods
        assert not (definition.m_traverse or definition.m_clear or definition.m_free)
        # create, exec, and "not supported" for multiple interpreters where Python has it
        expected = [1, 2] + ([3] if sys.version_info >= (3, 12) else [])
        assert [s.slot for s in slots] == expected
        if sys.version_info >= (3, 12):
            assert not slots[2].value
    """)


def test_create_slot(run_python):
    run_python(SLOTS, """
        for spec in (types.SimpleNamespace(), types.SimpleNamespace(name=None)):
            assert str(import_error(create, spec)) == "module spec is missing a name"

        class NamedVyx:
            def __str__(self):
                return "vyx"
        assert create(types.SimpleNamespace(name="vyx")) is vyx
        assert create(types.SimpleNamespace(name=NamedVyx())) is vyx

        fresh = create(types.SimpleNamespace(name="vyx_other"))
        assert fresh is not vyx and fresh.__name__ == "vyx_other"
        assert not hasattr(fresh, "ColorType")
    """)


def test_exec_step(run_python):
    run_python(SLOTS, """
        cls = vyx.ColorType
        execute(vyx)  # cached: the body does not run again
        assert vyx.ColorType is cls

        # A Python error while reading the spec, or inside the body, is chained.
        no_spec = create(types.SimpleNamespace(name="vyx_no_spec"))
        e = import_error(execute, no_spec)
        assert str(e) == "initialization failed"
        assert isinstance(e.__cause__, AttributeError) and e.__context__ is e.__cause__

        class Refusing(types.ModuleType):
            def __setattr__(self, name, value):
                raise ValueError("read-only module")
        refusing = Refusing("vyx_refusing")
        refusing.__dict__["__spec__"] = types.SimpleNamespace(name="vyx_refusing")
        e = import_error(execute, refusing)
        assert str(e) == "initialization failed"
        assert isinstance(e.__cause__, ValueError) and e.__context__ is e.__cause__
        assert str(e.__cause__) == "read-only module"

        # Any other exception gives its own text; the module is not cached either way.
        twin = create(types.SimpleNamespace(name="vyx_twin"))
        twin.__spec__ = types.SimpleNamespace(name="vyx_twin")
        e = import_error(execute, twin)
        assert str(e) == 'generic_type: type "ColorType" is already registered!'
        assert e.__cause__ is None
        for name, module in (("vyx_refusing", refusing), ("vyx_twin", twin)):
            assert create(types.SimpleNamespace(name=name)) is not module
    """)


def test_refuses_other_python(run_python):
    run_python("""
        import builtins, sys
        try:
            import vyx
        except ImportError as e:
            text = str(e)
        else:
            raise AssertionError("imported")
        assert text == ("Python version mismatch: module was compiled for Python 3.1, but the "
                        "interpreter version is incompatible: " + sys.version + "."), text
        assert "vyx" not in sys.modules
        assert not [k for k in vars(builtins) if k.startswith("__pybind11_internals")]
    """, pythonpath=os.environ["VYX_MISMATCH_DIR"])


@pytest.mark.parametrize("main_first", [False, True])
def test_subinterpreter_refused(run_python, main_first):
    run_python(f"""
        import _xxsubinterpreters as interpreters
        if {main_first}:
            import vyx
        sub = interpreters.create()
        try:
            interpreters.run_string(sub, "import vyx")
        except interpreters.RunFailedError as e:
            text = str(e)
        else:
            raise AssertionError("imported in a sub-interpreter")
        finally:
            interpreters.destroy(sub)
        assert text.endswith("module vyx does not support loading in subinterpreters"), text
        assert "ImportError" in text, text
        import vyx
        assert vyx.YUY2.value == 1
    """)
