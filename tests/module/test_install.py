"""The install step puts the module where /usr/bin/python3 imports it from, with both camera
libraries beside it, and its registration program registers both cameras."""
import os
import re
import subprocess
import sys


def test_installed_module_imports(tmp_path, run_python):
    prefix = tmp_path / "prefix"
    subprocess.run([os.environ["VYX_CMAKE"], "--install", os.environ["VYX_BUILD_DIR"], "--prefix", str(prefix)],
                   check=True, capture_output=True, timeout=120)
    target = prefix / os.environ["VYX_PYTHON_INSTALL_DIR"]
    libdir = prefix / os.environ["VYX_INSTALL_LIBDIR"]
    installed = list(target.glob("vyx.cpython-*.so"))
    assert len(installed) == 1
    for library in ("libvyxflvcam.so", "libvyxhdcam.so", "libvyxplatform.so"):
        assert (libdir / library).is_file(), library

    # Imported from anywhere, it loads the camera libraries of its own prefix.
    maps = run_python(f"""
        import os
        os.chdir("/")
        import vyx
        assert vyx.__file__ == {str(installed[0])!r}, vyx.__file__
        assert [c.__name__ for c in (vyx.ColorType, vyx.CameraFormat, vyx.CameraInfo, vyx.VideoCapture,
                                     vyx.SpeakerInfo, vyx.FlvPlayer)]
        print(open("/proc/self/maps").read())
    """, pythonpath=str(target))
    for library in ("libvyxflvcam.so", "libvyxhdcam.so"):
        assert str(libdir / library) in maps, library

    # Our shared libraries are found in the prefix's library directory.
    dynamic = subprocess.run(["readelf", "-d", str(installed[0])], check=True,
                             capture_output=True, text=True).stdout
    assert "[libvyxflvcam.so]" in dynamic and "[libvyxhdcam.so]" in dynamic
    paths = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic)
    assert paths, dynamic
    resolved = {os.path.normpath(p.replace("$ORIGIN", str(target))) for p in paths.group(1).split(":")}
    assert str(libdir) in resolved

    env = dict(os.environ, XDG_CONFIG_HOME=str(tmp_path / "config"))
    for library in ("libvyxflvcam.so", "libvyxhdcam.so"):
        subprocess.run([str(prefix / "bin" / "regsvr"), str(libdir / library)], env=env, check=True,
                       capture_output=True, timeout=60)
    registry = subprocess.run(["grep", "-rh", "VYX HD", str(tmp_path / "config")], capture_output=True,
                              text=True).stdout
    assert "VYX HD Webcam" in registry and "VYX HD Camera" in registry

    # Without a camera library the loader refuses the module before it runs.
    (libdir / "libvyxhdcam.so").unlink()
    result = subprocess.run([sys.executable, "-c", "import vyx"], env=dict(os.environ, PYTHONPATH=str(target)),
                            capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "ImportError: libvyxhdcam.so: cannot open shared object file" in result.stderr
