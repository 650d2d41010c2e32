"""The reusable live-stream fixture: a published stream can be probed, and nothing is left behind."""

import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(__file__))

from stream_server import NginxRtmp, Publisher  # noqa: E402


def _gone(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    # A zombie still answers; it is reaped by its parent, which is us.
    return False


def test_published_stream_plays_and_everything_stops():
    with NginxRtmp() as server:
        with Publisher(server.url("probe"), 160, 120) as publisher:
            server.wait_published("probe")
            probe = subprocess.run(
                ["ffprobe", "-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "csv=p=0",
                 server.url("probe")], capture_output=True, text=True, timeout=30)
            lines = sorted(probe.stdout.split())
            assert lines == ["audio", "video,160,120"], probe.stderr
            publisher_pid = publisher.process.pid
        nginx_pid = server.process.pid
    assert _gone(publisher_pid) and _gone(nginx_pid)
