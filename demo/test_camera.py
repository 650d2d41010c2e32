"""Declares a test camera for the platform's test-camera provider, for machines without one."""


def declare(config_home, width, height):
    """Declares a camera that delivers MJPEG at width x height, 30 fps; returns its symbolic link."""
    raise RuntimeError("no camera present and test cameras cannot be declared yet")
