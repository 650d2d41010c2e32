"""Declares test cameras for the platform's test-camera provider: one JSON file per camera in
$XDG_CONFIG_HOME/vyx/test-cameras/, seen by every process that uses that folder."""
import json
import os


def declare(config_home, width, height, fps=30, stem="demo", name="VYX demo test camera", pattern=0,
            subtypes=("MJPG",), faults=None):
    """Declares a camera delivering a moving test pattern at width x height in each of `subtypes`
    (file names: MJPG, NV12, YUY2, I420, RGB24, P010); returns its symbolic link."""
    folder = os.path.join(config_home, "vyx", "test-cameras")
    os.makedirs(folder, exist_ok=True)
    link = f"vyx-test-camera:{stem}"
    camera = {"name": name, "link": link, "pattern": pattern,
              "formats": [{"subtype": s, "width": width, "height": height, "fps": fps} for s in subtypes]}
    if faults:
        camera["faults"] = faults
    path = os.path.join(folder, f"{stem}.json")
    with open(path + ".part", "w") as f:
        json.dump(camera, f)
    os.replace(path + ".part", path)
    return link


def remove(config_home, stem="demo"):
    try:
        os.remove(os.path.join(config_home, "vyx", "test-cameras", f"{stem}.json"))
    except FileNotFoundError:
        pass
