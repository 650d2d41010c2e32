"""The install step puts the module where /usr/bin/python3 imports it from."""
import os
import re
import subprocess


def test_installed_module_imports(tmp_path, run_python):
    subprocess.run([os.environ["VYX_CMAKE"], "--install", os.environ["VYX_BUILD_DIR"],
                    "--prefix", str(tmp_path), "--component", "python"],
                   check=True, capture_output=True, timeout=120)
    target = tmp_path / os.environ["VYX_PYTHON_INSTALL_DIR"]
    installed = list(target.glob("vyx.cpython-*.so"))
    assert len(installed) == 1

    run_python(f"""
        import vyx
        assert vyx.__file__ == {str(installed[0])!r}, vyx.__file__
        assert vyx.YUY2.value == 1
    """, pythonpath=str(target))

    # Our shared libraries are found in the prefix's library directory.
    dynamic = subprocess.run(["readelf", "-d", str(installed[0])], check=True,
                             capture_output=True, text=True).stdout
    paths = re.search(r"\((?:RUNPATH|RPATH)\)\s+Library (?:runpath|rpath): \[(.*)\]", dynamic)
    assert paths, dynamic
    resolved = {os.path.normpath(p.replace("$ORIGIN", str(target))) for p in paths.group(1).split(":")}
    assert str(tmp_path / os.environ["VYX_INSTALL_LIBDIR"]) in resolved
