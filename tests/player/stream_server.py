"""A live stream for tests and demos: nginx with its RTMP module, started as this user with its own
prefix, config and free loopback port, and the ffmpeg CLI publishing a generated test picture and
tone into it. Both are stopped (and reaped) on exit, also when the parent dies.

As a module:
    with NginxRtmp() as server, Publisher(server.url("demo")):
        server.wait_published("demo")
        ... play server.url("demo") ...

As a program (prints the stream's URL, serves until stdin closes or SIGTERM/SIGINT):
    /usr/bin/python3 tests/player/stream_server.py [--stream NAME] [--size 640x360] [--rate 30]
                                                  [--no-audio]
"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"
NGINX = "/usr/sbin/nginx"
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # The child goes when the process that started it goes, also after a crash.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)
    except OSError:
        pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _port_open(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.settimeout(0.2)
        return s.connect_ex(("127.0.0.1", port)) == 0


def _stop(process, grace=2.0):
    if process is None or process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class NginxRtmp:
    """nginx serving RTMP application "live" on a free loopback port.

    A player is refused a stream nobody publishes (idle_streams off), and is disconnected when the
    publisher goes, so wait_published() before starting a player.
    """

    def __init__(self):
        self._dir = tempfile.TemporaryDirectory(prefix="vyx-rtmp-")
        self.process = None
        self.port = None

    def start(self, attempts=5):
        for _ in range(attempts):
            self.port = free_port()
            prefix = self._dir.name
            conf = os.path.join(prefix, "nginx.conf")
            with open(conf, "w") as f:
                # Every path nginx writes is set, inside the prefix: its built-in defaults are
                # system folders that an ordinary user cannot write (and root should not).
                f.write(
                    f"load_module {RTMP_MODULE};\n"
                    "daemon off;\nmaster_process off;\nworker_processes 1;\n"
                    f"error_log {prefix}/error.log info;\npid {prefix}/nginx.pid;\n"
                    "events { worker_connections 256; }\n"
                    f"http {{ access_log {prefix}/http-access.log;\n"
                    f"  client_body_temp_path {prefix}/client_body; proxy_temp_path {prefix}/proxy;\n"
                    f"  fastcgi_temp_path {prefix}/fastcgi; uwsgi_temp_path {prefix}/uwsgi;\n"
                    f"  scgi_temp_path {prefix}/scgi; }}\n"
                    f"rtmp {{ access_log {prefix}/rtmp-access.log;\n"
                    "server {\n"
                    f"  listen 127.0.0.1:{self.port};\n  chunk_size 4096;\n"
                    "  application live { live on; record off; wait_key on; wait_video on; idle_streams off; }\n"
                    "} }\n")
            log = open(os.path.join(prefix, "nginx.out"), "ab")
            self.process = subprocess.Popen(
                [NGINX, "-p", prefix, "-e", os.path.join(prefix, "error.log"), "-c", conf],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=_die_with_parent)
            log.close()
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and self.process.poll() is None:
                if _port_open(self.port):
                    return self
                time.sleep(0.01)
            _stop(self.process)
        raise RuntimeError("nginx did not come up:\n" + self.error_log())

    def url(self, stream):
        return f"rtmp://127.0.0.1:{self.port}/live/{stream}"

    def error_log(self):
        try:
            with open(os.path.join(self._dir.name, "error.log")) as f:
                return f.read()
        except OSError:
            return ""

    def publishes(self, stream):
        return self.error_log().count(f"publish: name='{stream}'")

    def wait_published(self, stream, timeout=20.0, times=1):
        deadline = time.monotonic() + timeout
        while self.publishes(stream) < times:
            if time.monotonic() > deadline:
                raise TimeoutError(f"nobody published {stream!r}:\n" + self.error_log())
            time.sleep(0.01)

    def stop(self):
        _stop(self.process)
        self.process = None
        self._dir.cleanup()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


class Publisher:
    """The ffmpeg CLI publishing live (-re) a moving test picture and a tone, H.264 with zero-latency
    tuning and AAC, until stopped."""

    def __init__(self, url, width=320, height=240, rate=30, audio=True, log=None):
        args = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "warning",
                "-re", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={rate}"]
        if audio:
            args += ["-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        args += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", str(rate),
                 "-pix_fmt", "yuv420p"]
        args += ["-c:a", "aac", "-ar", "48000", "-ac", "2"] if audio else ["-an"]
        args += ["-f", "flv", url]
        out = open(log, "ab") if log else subprocess.DEVNULL
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=out,
                                        preexec_fn=_die_with_parent)
        if log:
            out.close()

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def stop(self):
        _stop(self.process)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def main():
    parser = argparse.ArgumentParser(description="Serve a live test stream over RTMP.")
    parser.add_argument("--stream", default="test")
    parser.add_argument("--size", default="640x360")
    parser.add_argument("--rate", type=int, default=30)
    parser.add_argument("--no-audio", action="store_true")
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    with NginxRtmp() as server, Publisher(server.url(args.stream), width, height, args.rate,
                                          not args.no_audio):
        server.wait_published(args.stream)
        print(server.url(args.stream), flush=True)
        threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
        done.wait()


if __name__ == "__main__":
    main()
