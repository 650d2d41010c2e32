"""The services that the main job starts for itself when the machine lacks them: a private
streaming server (nginx with its RTMP module) with a generated live stream published into it,
and a private PulseAudio server with a null sink. The tests start the same services.

Every service lives in a folder of its own, listens on loopback or a socket in that folder, and
is stopped (and reaped) by stop() or when its `with` block ends.
"""
import ctypes
import glob
import os
import shutil
import signal
import socket
import subprocess
import time

# The stamp bar of the generated stream: the wall-clock millisecond at which a frame was made,
# as black and white boxes across the top (demo/consumer/frame_stamp.h reads it back).
STAMP_BOXES = 26
STAMP_BITS = STAMP_BOXES - 4
STAMP_BAR_HEIGHT_DIVISOR = 20

# Debian's nginx and its RTMP module; called by path, as /usr/sbin is not on an ordinary user's PATH.
NGINX = "/usr/sbin/nginx"
RTMP_MODULE = "/usr/lib/nginx/modules/ngx_rtmp_module.so"


def tool_env(base=None):
    """The environment for the outside programs (nginx, ffmpeg, PulseAudio): the sanitizer
    runtime that a sanitizer build preloads for our own code is not theirs to carry."""
    env = dict(os.environ if base is None else base)
    for key in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"):
        env.pop(key, None)
    return env


def _die_with_parent():
    # A service goes with the demo, also when the demo is killed.
    try:
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except OSError:
        pass


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(predicate, timeout, interval=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(interval)
    return predicate()


def _stop_process(process, timeout=5):
    if process is None or process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Service:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class RtmpServer(Service):
    """nginx with the RTMP module on a free loopback port; application "live"."""

    def __init__(self, folder):
        self.folder = folder
        self.port = free_port()
        os.makedirs(os.path.join(folder, "logs"), exist_ok=True)
        conf = os.path.join(folder, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""load_module {RTMP_MODULE};
daemon off;
master_process off;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/logs/error.log warn;
events {{ worker_connections 64; }}
rtmp {{
    access_log off;
    server {{
        listen 127.0.0.1:{self.port};
        chunk_size 4096;
        application live {{
            live on;
            record off;
            allow publish 127.0.0.1;
            deny publish all;
            allow play all;
        }}
    }}
}}
""")
        # -e: no attempt at the system's error log before the configuration is read (a user
        # other than root may not write it).
        self.process = subprocess.Popen([NGINX, "-p", folder, "-e", f"{folder}/logs/error.log", "-c", conf],
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=tool_env(), preexec_fn=_die_with_parent)
        if not wait_until(self._listening, 10):
            self.stop()
            raise RuntimeError(f"nginx did not come up (see {folder}/logs/error.log)")

    def _listening(self):
        if self.process.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=0.2):
                return True
        except OSError:
            return False

    def url(self, name):
        return f"rtmp://127.0.0.1:{self.port}/live/{name}"

    def stop(self):
        _stop_process(self.process)


def stamp_filter(fps):
    """An FFmpeg filter chain drawing the stamp bar on a picture at the moment it passes."""
    chain = ["settb=1/1000", "setpts=RTCTIME/1000",
             f"drawbox=x=0:y=0:w=iw:h=ih/{STAMP_BAR_HEIGHT_DIVISOR}:color=black:t=fill"]

    def box(index, enable=None):
        text = (f"drawbox=x=iw*{index}/{STAMP_BOXES}:y=0:w=iw/{STAMP_BOXES}+1"
                f":h=ih/{STAMP_BAR_HEIGHT_DIVISOR}:color=white:t=fill")
        return text + (f":enable='{enable}'" if enable else "")

    chain += [box(0), box(STAMP_BOXES - 1)]
    chain += [box(2 + bit, f"mod(floor(t*1000/{2 ** bit}),2)") for bit in range(STAMP_BITS)]
    # Back to a plain frame count at the stream's rate.
    chain += [f"settb=1/{fps}", "setpts=N"]
    return ",".join(chain)


class Publisher(Service):
    """ffmpeg publishing a generated live stream with sound (a 440 Hz tone) as FLV over RTMP.

    The stamp is drawn on the output side, after ffmpeg's input queues, so it is the moment the
    frame goes to the encoder and the publisher adds only its encoding to the latency measured
    from it. Only the picture is paced (-re): a paced second input would hold the picture back
    while ffmpeg waits for its next packet; unpaced, the tone is read as the picture needs it and
    stays within a packet of it."""

    def __init__(self, url, width=1280, height=720, fps=30, log_path=None, tone=True):
        self.url = url
        command = ["ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error",
                   "-re", "-f", "lavfi", "-i", f"testsrc2=size={width}x{height}:rate={fps}"]
        if tone:
            command += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        command += ["-vf", stamp_filter(fps),
                    "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                    "-g", str(fps), "-r", str(fps)]
        if tone:
            command += ["-c:a", "aac", "-b:a", "128k", "-ar", "48000", "-ac", "2"]
        command += ["-f", "flv", url]
        self.log = open(log_path, "wb") if log_path else subprocess.DEVNULL
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=self.log, env=tool_env(), preexec_fn=_die_with_parent)

    def wait_live(self, timeout=20):
        """True once a player can open the stream."""
        def playable():
            if self.process.poll() is not None:
                return False
            probe = subprocess.run(["ffprobe", "-v", "error", "-rw_timeout", "2000000", "-show_entries",
                                    "stream=codec_type", "-of", "csv=p=0", self.url],
                                   capture_output=True, text=True, timeout=15, env=tool_env())
            return "video" in probe.stdout
        return wait_until(playable, timeout, interval=0.3)

    def stop(self):
        _stop_process(self.process)
        if self.log is not subprocess.DEVNULL:
            self.log.close()


def user_sound_server(env, config_home):
    """The address of the user's running PulseAudio (or PipeWire's PulseAudio) server, or None.

    Looked for where a client looks by default ($PULSE_SERVER, else the runtime folder's socket:
    $PULSE_RUNTIME_PATH, $XDG_RUNTIME_DIR/pulse, or the link in the configuration folder that a
    server without $XDG_RUNTIME_DIR leaves there), but only where a socket exists: a client that
    looks by itself creates that runtime folder (in /tmp, without $XDG_RUNTIME_DIR) when it is
    missing."""
    if shutil.which("pactl") is None:
        return None
    if env.get("PULSE_SERVER"):
        candidates = [env["PULSE_SERVER"]]
    else:
        if env.get("PULSE_RUNTIME_PATH"):
            sockets = [os.path.join(env["PULSE_RUNTIME_PATH"], "native")]
        elif env.get("XDG_RUNTIME_DIR"):
            sockets = [os.path.join(env["XDG_RUNTIME_DIR"], "pulse", "native")]
        else:
            links = os.path.join(config_home, "pulse", "*-runtime", "native") if config_home else None
            sockets = sorted(glob.glob(links)) if links else []
        candidates = ["unix:" + path for path in sockets if os.path.exists(path)]
    for server in candidates:
        try:
            answered = subprocess.run(["pactl", "info"], env=dict(tool_env(env), PULSE_SERVER=server),
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5).returncode == 0
        except subprocess.TimeoutExpired:
            answered = False
        if answered:
            return server
    return None


class PulseServer(Service):
    """A private PulseAudio server with null sinks (name, description) in `folder`; the first sink
    is the default. `env` holds what a client needs to use it."""

    def __init__(self, folder, sinks=(("vyx_speaker", "VYX demo speaker"),)):
        self.folder = folder
        for sub in ("home", "runtime", "config", "state"):
            os.makedirs(os.path.join(folder, sub), exist_ok=True)
        self.socket = os.path.join(folder, "native")
        server_env = {k: v for k, v in tool_env().items()
                      if k not in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "PULSE_SERVER", "PULSE_COOKIE")}
        server_env.update(HOME=f"{folder}/home", XDG_RUNTIME_DIR=f"{folder}/runtime",
                          XDG_CONFIG_HOME=f"{folder}/config", XDG_STATE_HOME=f"{folder}/state",
                          PULSE_RUNTIME_PATH=f"{folder}/runtime", PULSE_STATE_PATH=f"{folder}/state",
                          PULSE_CONFIG_PATH=f"{folder}/config")
        self.log = open(os.path.join(folder, "server.log"), "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disable-shm=yes",
             "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
             "--log-level=warning", "-L", f"module-native-protocol-unix socket={self.socket} auth-anonymous=1"],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log, env=server_env, preexec_fn=_die_with_parent)
        # Clients need no cookie (anonymous access on the socket); point them at a file of ours so
        # they neither read nor create one elsewhere.
        self.env = {"PULSE_SERVER": f"unix:{self.socket}", "PULSE_COOKIE": f"{folder}/cookie"}
        if not wait_until(lambda: self.process.poll() is None and self.pactl("info").returncode == 0, 20, 0.1):
            self.stop()
            raise RuntimeError(f"PulseAudio did not come up (see {folder}/server.log)")
        for name, description in sinks:
            self.load_null_sink(name, description)
        if sinks:
            self.pactl("set-default-sink", sinks[0][0], check=True)

    def pactl(self, *args, check=False):
        env = tool_env()
        env.update(self.env)
        return subprocess.run(["pactl", *args], env=env, capture_output=True, text=True, timeout=10, check=check)

    def load_null_sink(self, name, description, rate=48000, channels=2):
        self.pactl("load-module", "module-null-sink", f"sink_name={name}",
                   f"sink_properties='device.description=\"{description}\"'", f"rate={rate}",
                   f"channels={channels}", check=True)

    def stop(self):
        _stop_process(self.process)
        self.log.close()
