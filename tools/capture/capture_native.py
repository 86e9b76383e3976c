#!/usr/bin/python3
"""Stand-in for the capture program varnix-capture-native on Linux.

It captures the X11 display it runs on (or a test picture), encodes it with
ffmpeg and sends MPEG-TS over UDP to the relay's ingest:

  H.264 (libx264, constrained baseline)  PID 0x100, stream id 0xE0
  AV1 (libsvtav1)                        PID 0x102, stream id 0xE0
  Opus                                   PID 0x101, private stream 1, one
                                         Opus packet per PES

Every video stream has a keyframe at least every 2 seconds; H.264 carries
SPS and PPS in band before every IDR.

Command line (the shell's; "--encoder" is checked and otherwise unused, the
stand-in always encodes in software):
  --encoder nvenc|amf|qsv|auto --fps N --bitrate MBIT --mtx-host IP
  --mtx-port PORT [--audio] [--scale HEIGHT] --codec auto|h264|av1
  (--window --hwnd HANDLE | --monitor INDEX)
  --list       prints the capturable top-level windows, one a line:
               window id (decimal), a tab, the title (UTF-8)

Control files, read from the shell's private temporary folder
($XDG_RUNTIME_DIR/varnix, else /tmp/varnix-<uid>) and watched while it runs:
  varnix-bitrate.txt  kbit/s; applied without a gap in the stream: a second
                      encoder takes over at its first keyframe
  varnix-codec.txt    "h264", "av1" or "h264+av1"; restarts the encoder
  varnix-source.txt   "monitor N" or "hwnd N"; restarts the encoder
  varnix-hdr.txt      "MODE EXPOSURE"; taken note of (an X11 screen is SDR)

Output lines: first "codec=h264" or "codec=h264,av1" (the codecs it can
encode), then one line per applied value ("bitrate=5600", "video=h264+av1",
"source=hwnd 4194311", "hdr=0 0.3937"), one per encoder start ("encoder
pid=... ..."), and "FEHLER: ..." lines. No other line begins with "codec=".

Environment: VARNIX_CAPTURE_SOURCE=test takes a lavfi test picture and tone in
place of the screen and the sound; VARNIX_FFMPEG names the ffmpeg binary.

Exit codes: 0 after SIGTERM, SIGINT or SIGHUP; 1 when an encoder ended on its
own or could not be started; 2 for a bad command line. A killed stand-in
takes its ffmpeg with it (PR_SET_PDEATHSIG); no ffmpeg outlives it.
"""

import ctypes
import ctypes.util
import ipaddress
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import threading
import time

TS = 188
DATAGRAM_PACKETS = 7  # 1316 bytes, as ffmpeg's own UDP output sends
PID_H264, PID_OPUS, PID_AV1 = 0x100, 0x101, 0x102
KEYFRAME_SECONDS = 2
POLL_SECONDS = 0.2
HANDOVER_GIVE_UP = 1.0  # an old encoder that shows no frame start is cut off after this
START_GIVE_UP = 15.0  # an encoder without any picture by then counts as failed
PENDING_LIMIT = 32 << 20
CONTROL_MAX_BYTES = 64

PR_SET_PDEATHSIG = 1


def say(line):
    try:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()
    except (BrokenPipeError, OSError):
        pass


class UsageError(Exception):
    pass


# ---------------------------------------------------------------- command line

def _int(text, lo, hi, what):
    if not re.fullmatch(r"-?[0-9]{1,10}", text or ""):
        raise UsageError("%s: keine Zahl: %r" % (what, text))
    v = int(text)
    if not lo <= v <= hi:
        raise UsageError("%s ausserhalb %d..%d: %d" % (what, lo, hi, v))
    return v


def parse_args(argv):
    opts = {"list": False, "encoder": "auto", "fps": 60, "bitrate": 8, "host": None, "port": None,
            "audio": False, "scale": 0, "codec": "auto", "window": False, "hwnd": None, "monitor": None}
    i = 0

    def value():
        nonlocal i
        if i + 1 >= len(argv):
            raise UsageError("%s ohne Wert" % argv[i])
        i += 1
        return argv[i]

    while i < len(argv):
        a = argv[i]
        if a == "--list":
            opts["list"] = True
        elif a == "--encoder":
            opts["encoder"] = value()
            if opts["encoder"] not in ("nvenc", "amf", "qsv", "auto"):
                raise UsageError("unbekannter Encoder: %r" % opts["encoder"])
        elif a == "--fps":
            opts["fps"] = _int(value(), 1, 240, "--fps")
        elif a == "--bitrate":
            opts["bitrate"] = _int(value(), 1, 500, "--bitrate")
        elif a == "--mtx-host":
            host = value()
            try:
                opts["host"] = str(ipaddress.ip_address(host))
            except ValueError:
                raise UsageError("--mtx-host ist keine IP-Adresse: %r" % host)
        elif a == "--mtx-port":
            opts["port"] = _int(value(), 1, 65535, "--mtx-port")
        elif a == "--audio":
            opts["audio"] = True
        elif a == "--scale":
            opts["scale"] = _int(value(), 0, 4320, "--scale")
        elif a == "--codec":
            opts["codec"] = value()
            if opts["codec"] not in ("auto", "h264", "av1"):
                raise UsageError("unbekannter Codec: %r" % opts["codec"])
        elif a == "--window":
            opts["window"] = True
        elif a == "--hwnd":
            opts["hwnd"] = _int(value(), -(1 << 31), (1 << 31) - 1, "--hwnd")
        elif a == "--monitor":
            opts["monitor"] = _int(value(), 0, 63, "--monitor")
        else:
            raise UsageError("unbekannte Option: %r" % a)
        i += 1
    if opts["list"]:
        return opts
    if opts["host"] is None or opts["port"] is None:
        raise UsageError("--mtx-host und --mtx-port fehlen")
    if opts["window"] != (opts["hwnd"] is not None):
        raise UsageError("--window und --hwnd gehen nur zusammen")
    if opts["window"] and opts["monitor"] is not None:
        raise UsageError("--window und --monitor schliessen sich aus")
    if opts["window"] and opts["hwnd"] <= 0:
        raise UsageError("--hwnd ist kein X11-Fenster: %d" % opts["hwnd"])
    return opts


# --------------------------------------------------------------- control files

def control_dir():
    """The shell's private temporary folder, by the shell's own rule, or None
    when it is missing or not private to this user."""
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    if runtime.startswith("/") and os.path.isdir(runtime):
        candidate = os.path.join(runtime, "varnix")
    else:
        candidate = "/tmp/varnix-%d" % os.getuid()
    try:
        st = os.lstat(candidate)
    except OSError:
        return None
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o077:
        say("FEHLER: Steuerordner %s ist nicht privat; Steuerdateien werden nicht gelesen" % candidate)
        return None
    return candidate


def parse_bitrate(text):
    if re.fullmatch(r"[0-9]{1,7}", text) and 100 <= int(text) <= 500000:
        return int(text)
    return None


def parse_codec(text):
    return text if text in ("h264", "av1", "h264+av1") else None


def parse_source(text):
    m = re.fullmatch(r"(monitor|hwnd) (-?[0-9]{1,10})", text)
    if not m:
        return None
    kind, n = m.group(1), int(m.group(2))
    if kind == "monitor" and 0 <= n <= 63:
        return ("monitor", n)
    if kind == "hwnd" and 0 < n < (1 << 31):
        return ("hwnd", n)
    return None


def parse_hdr(text):
    m = re.fullmatch(r"(-?[0-9]{1,3}) ([0-9]{1,3}\.[0-9]{1,6})", text)
    if not m:
        return None
    mode, exposure = int(m.group(1)), float(m.group(2))
    if 0 <= mode <= 3 and 0.05 <= exposure <= 3.0:
        return (mode, exposure)
    return None


def source_text(source):
    return "%s %d" % source


CONTROL_FILES = (
    ("bitrate", "varnix-bitrate.txt", parse_bitrate, str),
    ("video", "varnix-codec.txt", parse_codec, str),
    ("source", "varnix-source.txt", parse_source, source_text),
    ("hdr", "varnix-hdr.txt", parse_hdr, lambda v: "%d %.4f" % v),
)


class ControlFiles:
    """Watches the four control files; a file is read again when its identity
    or time stamp changes. Bad contents are reported once and leave the
    previous value in force."""

    def __init__(self, folder):
        self.folder = folder
        self.seen = {}  # name -> (inode, mtime, size) last read
        self.rejected = {}  # name -> text last reported as bad

    def read_changes(self):
        """{key: value} of the files whose valid value may have changed."""
        out = {}
        if not self.folder:
            return out
        for key, name, parse, _ in CONTROL_FILES:
            path = os.path.join(self.folder, name)
            try:
                fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
            except OSError:
                continue
            try:
                st = os.fstat(fd)
                ident = (st.st_ino, st.st_mtime_ns, st.st_size)
                if self.seen.get(name) == ident:
                    continue
                self.seen[name] = ident
                if not stat.S_ISREG(st.st_mode):
                    continue
                raw = os.read(fd, CONTROL_MAX_BYTES + 1)
            except OSError:
                continue
            finally:
                os.close(fd)
            text = raw.decode("ascii", "replace").strip(" \t\r\n") if len(raw) <= CONTROL_MAX_BYTES else None
            value = parse(text) if text is not None else None
            if value is None:
                shown = text if text is not None else "(%d Bytes und mehr)" % len(raw)
                if self.rejected.get(name) != shown:
                    self.rejected[name] = shown
                    say("FEHLER: %s ungueltig: %r" % (name, shown[:CONTROL_MAX_BYTES]))
                continue
            self.rejected.pop(name, None)
            out[key] = value
        return out


# ------------------------------------------------------------------------- X11

class _WindowAttributes(ctypes.Structure):
    # XWindowAttributes up to map_state, with room for the rest of it.
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("rest", ctypes.c_char * 64)]


class X11:
    """The few Xlib calls the stand-in needs, through ctypes."""

    def __init__(self):
        name = ctypes.util.find_library("X11") or "libX11.so.6"
        self.x = ctypes.CDLL(name)
        x = self.x
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long,
                                         ctypes.c_long, ctypes.c_int, ctypes.c_ulong,
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
                                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
                                         ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        x.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                 ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                                 ctypes.POINTER(ctypes.c_uint)]
        x.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(_WindowAttributes)]
        # Errors on windows that vanish while we look are expected: log none.
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler.argtypes = [ctypes.c_void_p]
        x.XSetErrorHandler(ctypes.cast(self._handler, ctypes.c_void_p))
        self.dpy = x.XOpenDisplay(None)
        if not self.dpy:
            raise OSError("kein X-Display: %r" % os.environ.get("DISPLAY", ""))
        self.root = x.XDefaultRootWindow(self.dpy)

    def close(self):
        self.x.XCloseDisplay(self.dpy)

    def atom(self, name):
        return self.x.XInternAtom(self.dpy, name.encode(), 0)

    def prop(self, window, name, type_name, limit=1 << 16):
        """(format, bytes) of a property, or None."""
        actual, fmt, n, after, data = (ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong(),
                                       ctypes.c_void_p())
        req_type = self.atom(type_name) if type_name else 0  # 0: AnyPropertyType
        if self.x.XGetWindowProperty(self.dpy, window, self.atom(name), 0, limit, 0, req_type, ctypes.byref(actual),
                                     ctypes.byref(fmt), ctypes.byref(n), ctypes.byref(after),
                                     ctypes.byref(data)) != 0:
            return None
        try:
            if not data.value or actual.value == 0:
                return None
            # Xlib hands 32-bit items as C longs.
            size = n.value * {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(ctypes.c_long)}[fmt.value]
            return fmt.value, ctypes.string_at(data.value, size)
        finally:
            if data.value:
                self.x.XFree(data)

    def windows_of(self, window, name):
        got = self.prop(window, name, "WINDOW")
        if not got or got[0] != 32:
            return None
        raw = got[1]
        step = ctypes.sizeof(ctypes.c_long)
        return [int.from_bytes(raw[i:i + step], sys.byteorder) for i in range(0, len(raw), step)]

    def children(self, window):
        root, parent, kids, n = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p(), ctypes.c_uint()
        if not self.x.XQueryTree(self.dpy, window, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(kids),
                                 ctypes.byref(n)):
            return []
        try:
            return list((ctypes.c_ulong * n.value).from_address(kids.value)) if kids.value else []
        finally:
            if kids.value:
                self.x.XFree(kids)

    def viewable(self, window):
        attrs = _WindowAttributes()
        if not self.x.XGetWindowAttributes(self.dpy, window, ctypes.byref(attrs)):
            return False
        return attrs.map_state == 2  # IsViewable

    def title(self, window):
        got = self.prop(window, "_NET_WM_NAME", "UTF8_STRING") or self.prop(window, "WM_NAME", None)
        if not got or got[0] != 8:
            return ""
        return got[1].split(b"\0", 1)[0].decode("utf-8", "replace")

    def top_level_windows(self):
        """(id, title) of the capturable top-level windows: the window
        manager's client list when there is one, else the root's children;
        only windows that are viewable and have a title."""
        ids = self.windows_of(self.root, "_NET_CLIENT_LIST")
        if ids is None:
            ids = self.children(self.root)
        out = []
        for w in ids:
            if not self.viewable(w):
                continue
            t = self.title(w)
            if t:
                out.append((w, t))
        return out

    def monitor_rect(self, index):
        """(x, y, width, height) of the RandR monitor at index (the primary
        one, then the first, when there is none at index), or the whole
        screen when RandR gives no monitors."""
        class Monitor(ctypes.Structure):
            _fields_ = [("name", ctypes.c_ulong), ("primary", ctypes.c_int), ("automatic", ctypes.c_int),
                        ("noutput", ctypes.c_int), ("x", ctypes.c_int), ("y", ctypes.c_int),
                        ("width", ctypes.c_int), ("height", ctypes.c_int), ("mwidth", ctypes.c_int),
                        ("mheight", ctypes.c_int), ("outputs", ctypes.c_void_p)]
        try:
            xr = ctypes.CDLL(ctypes.util.find_library("Xrandr") or "libXrandr.so.2")
            xr.XRRGetMonitors.restype = ctypes.POINTER(Monitor)
            xr.XRRGetMonitors.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]
            xr.XRRFreeMonitors.argtypes = [ctypes.c_void_p]
            n = ctypes.c_int()
            mons = xr.XRRGetMonitors(self.dpy, self.root, 1, ctypes.byref(n))
            if mons and n.value > 0:
                try:
                    all_ = [(mons[i].x, mons[i].y, mons[i].width, mons[i].height, mons[i].primary)
                            for i in range(n.value)]
                finally:
                    xr.XRRFreeMonitors(mons)
                pick = all_[index] if index < len(all_) else next((m for m in all_ if m[4]), all_[0])
                return pick[:4]
        except (OSError, AttributeError):
            pass
        self.x.XDisplayWidth.argtypes = self.x.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]
        return (0, 0, self.x.XDisplayWidth(self.dpy, 0), self.x.XDisplayHeight(self.dpy, 0))


def list_windows():
    try:
        x = X11()
    except OSError as e:
        say("FEHLER: %s" % e)
        return 1
    try:
        for w, t in x.top_level_windows():
            # A title is one line of the list.
            say("%d\t%s" % (w, re.sub(r"[\t\r\n]", " ", t)))
    finally:
        x.close()
    return 0


# ---------------------------------------------------------------------- ffmpeg

def ffmpeg_binary():
    return os.environ.get("VARNIX_FFMPEG") or "ffmpeg"


def can_encode_av1():
    try:
        out = subprocess.run([ffmpeg_binary(), "-hide_banner", "-encoders"], stdin=subprocess.DEVNULL,
                             capture_output=True, timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return re.search(rb"^\s*V\S*\s+libsvtav1\s", out, re.M) is not None


def pulse_available():
    runtime = os.environ.get("XDG_RUNTIME_DIR", "")
    return bool(os.environ.get("PULSE_SERVER")) or (runtime and os.path.exists(os.path.join(runtime, "pulse", "native")))


def ffmpeg_command(cfg, av1_ok):
    """The ffmpeg argument list for one encoder run; cfg holds fps, kbit,
    scale, audio, video ("h264", "av1", "h264+av1"), source, test."""
    fps, kbit = cfg["fps"], cfg["kbit"]
    args = [ffmpeg_binary(), "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error"]
    if cfg["test"]:
        args += ["-re", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=%d" % fps]
    else:
        args += ["-f", "x11grab", "-framerate", str(fps), "-draw_mouse", "1"]
        kind, n = cfg["source"]
        display = os.environ.get("DISPLAY", ":0")
        if kind == "hwnd":
            args += ["-window_id", str(n), "-i", display]
        else:
            x, y, w, h = cfg["monitor_rect"]
            args += ["-video_size", "%dx%d" % (w, h), "-i", "%s+%d,%d" % (display, x, y)]
    if cfg["audio"]:
        if cfg["test"]:
            args += ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]
        elif pulse_available():
            # The sound the desktop plays: the monitor of the default sink.
            args += ["-f", "pulse", "-i", "@DEFAULT_MONITOR@"]
        else:
            args += ["-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo"]
    want_h264 = "h264" in cfg["video"] or not av1_ok
    want_av1 = "av1" in cfg["video"] and av1_ok
    # "--scale" lowers the height to the one asked for and never raises it
    # (a small window stays as it is); x264 wants even sizes.
    if cfg["scale"]:
        scale = "scale=-2:'trunc(min(ih,%d)/2)*2'" % cfg["scale"]
    else:
        scale = "scale=trunc(iw/2)*2:trunc(ih/2)*2"
    args += ["-filter:v", scale + ",format=yuv420p"]
    gop = str(fps * KEYFRAME_SECONDS)
    out = 0
    maps, codecs, ids = [], [], []
    if want_h264:
        maps += ["-map", "0:v"]
        codecs += ["-c:v:%d" % out, "libx264", "-profile:v:%d" % out, "baseline", "-preset:v:%d" % out,
                   "ultrafast", "-tune:v:%d" % out, "zerolatency", "-g:v:%d" % out, gop,
                   "-x264-params:v:%d" % out, "repeat-headers=1:scenecut=0",
                   "-b:v:%d" % out, "%dk" % kbit, "-maxrate:v:%d" % out, "%dk" % kbit,
                   "-bufsize:v:%d" % out, "%dk" % kbit]
        ids += ["-streamid", "%d:0x%x" % (len(ids) // 2, PID_H264)]
        out += 1
    if want_av1:
        maps += ["-map", "0:v"]
        codecs += ["-c:v:%d" % out, "libsvtav1", "-preset:v:%d" % out, "12", "-g:v:%d" % out, gop,
                   "-svtav1-params:v:%d" % out, "lp=4", "-b:v:%d" % out, "%dk" % kbit]
        ids += ["-streamid", "%d:0x%x" % (len(ids) // 2, PID_AV1)]
        out += 1
    if cfg["audio"]:
        maps += ["-map", "1:a"]
        codecs += ["-c:a", "libopus", "-b:a", "128k", "-ar", "48000", "-ac", "2"]
        ids += ["-streamid", "%d:0x%x" % (len(ids) // 2, PID_OPUS)]
    # pes_payload_size 0: every Opus packet in a PES of its own. The AV1
    # encoder's look-ahead must not hold H.264 and Opus back: interleave
    # within 0.1 s only.
    args += maps + codecs + ids + ["-max_interleave_delta", "100000", "-f", "mpegts", "-pes_payload_size", "0",
                                   "-flush_packets", "1", "pipe:1"]
    return args


def strip_opus_trim(packet):
    """Rewrites, in place, the first TS packet of an Opus PES whose control
    header carries trim or extension fields (ffmpeg puts a start trim on the
    first packet) into one without them: the freed bytes become PES header
    stuffing, so no length changes. True when it rewrote the packet."""
    if packet[3] & 0x20:
        start = 5 + packet[4]
    else:
        start = 4
    if start + 12 > TS or packet[start:start + 3] != b"\0\0\1" or packet[start + 3] != 0xBD:
        return False
    d = packet[start + 8]
    ctl = start + 9 + d
    if ctl + 2 > TS or packet[ctl] != 0x7F or packet[ctl + 1] & 0xE0 != 0xE0:
        return False
    flags = packet[ctl + 1]
    if not flags & 0x1C:
        return False
    i = ctl + 2
    while i < TS and packet[i] == 0xFF:
        i += 1
    i += 1  # the last au_size byte
    size_bytes = packet[ctl + 2:i]
    extra = (2 if flags & 0x10 else 0) + (2 if flags & 0x08 else 0)
    if flags & 0x04:
        if i + extra >= TS:
            return False
        extra += 1 + packet[i + extra]
    if i + extra > TS or d + extra > 255:
        return False
    head = bytes(packet[start:start + 8]) + bytes([d + extra]) + bytes(packet[start + 9:ctl])
    new = head + b"\xff" * extra + b"\x7f\xe0" + bytes(size_bytes) + bytes(packet[i + extra:])
    packet[start:] = new
    return True


# --------------------------------------------------------------------- encoder

PENDING, ACTIVE, RETIRING, DONE = "pending", "active", "retiring", "done"

_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]


def _child_setup(parent):
    # Runs in the child between fork and exec: no allocation, no locks.
    _prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
    if os.getppid() != parent:
        os._exit(1)


class Sender:
    """The UDP socket to the ingest, and the lock that decides which encoder's
    packets go out."""

    def __init__(self, host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_DGRAM)
        self.target = (host, port)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)

    def send(self, packets):
        for i in range(0, len(packets), TS * DATAGRAM_PACKETS):
            try:
                self.sock.sendto(packets[i:i + TS * DATAGRAM_PACKETS], self.target)
            except OSError:
                pass  # nobody listening yet (ECONNREFUSED from an earlier datagram)


class Encoder:
    """One ffmpeg run and the thread that forwards its MPEG-TS."""

    def __init__(self, sender, cfg, av1_ok, predecessor=None):
        self.sender = sender
        self.cfg = dict(cfg)
        self.predecessor = predecessor
        self.successor = None
        self.state = PENDING if predecessor else ACTIVE
        self.pending = bytearray()
        self.started = time.monotonic()
        self.has_picture = False
        self.ended = False
        self.stop_requested = False
        self.opus_seen = False
        if predecessor:
            predecessor.successor = self
        argv = ffmpeg_command(self.cfg, av1_ok)
        env = dict(os.environ, SVT_LOG="1")  # the AV1 encoder's banner is no news
        self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=None, env=env,
                                     process_group=0, preexec_fn=lambda p=os.getpid(): _child_setup(p))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    @property
    def pid(self):
        return self.proc.pid

    def _read(self):
        fd = self.proc.stdout.fileno()
        carry = bytearray()
        while True:
            try:
                chunk = os.read(fd, 1 << 16)
            except InterruptedError:
                continue
            except OSError:
                chunk = b""
            if not chunk:
                break
            carry += chunk
            whole = len(carry) - len(carry) % TS
            if whole:
                self._packets(carry[:whole])
                del carry[:whole]
        with self.sender.lock:
            self.ended = True
            self._finish()
            self.sender.changed.notify_all()

    def _packets(self, data):
        out = bytearray()
        with self.sender.lock:
            for i in range(0, len(data), TS):
                p = data[i:i + TS]
                if p[0] != 0x47:
                    continue
                pid = ((p[1] & 0x1F) << 8) | p[2]
                start = p[1] & 0x40
                if start and pid == PID_OPUS and not self.opus_seen:
                    self.opus_seen = True
                    strip_opus_trim(p)
                video_start = start and pid in (PID_H264, PID_AV1)
                if self.state == RETIRING and video_start:
                    # The last whole frame of this run is out: hand over here.
                    self._finish()
                if video_start and not self.has_picture:
                    self.has_picture = True
                    self._picture_ready()
                if self.state == ACTIVE or self.state == RETIRING:
                    out += p
                elif self.state == PENDING and len(self.pending) < PENDING_LIMIT:
                    self.pending += p
            if out:
                self.sender.send(out)
            self.sender.changed.notify_all()

    # The methods below run under the sender's lock.

    def _picture_ready(self):
        old = self.predecessor
        if self.state != PENDING:
            return
        if old is None or old.state == DONE:
            self._activate()
        elif old.state == ACTIVE:
            old.state = RETIRING
            old.retiring_since = time.monotonic()

    def _activate(self):
        self.state = ACTIVE
        self.predecessor = None
        if self.pending:
            self.sender.send(self.pending)
            self.pending = bytearray()

    def _finish(self):
        was = self.state
        self.state = DONE
        nxt = self.successor
        if was in (ACTIVE, RETIRING) and nxt is not None and nxt.state == PENDING and nxt.has_picture:
            nxt._activate()

    def force_handover(self):
        if self.state == RETIRING:
            self._finish()

    def stop(self, wait=2.0):
        """Ends the ffmpeg process group: SIGTERM, then SIGKILL."""
        self.stop_requested = True
        # The group is signalled only while its leader is not reaped, so that
        # its id cannot belong to another group by then.
        for sig, grace in ((signal.SIGTERM, wait), (signal.SIGKILL, None)):
            if self.proc.poll() is not None:
                break
            try:
                os.killpg(self.proc.pid, sig)
            except OSError:
                pass
            try:
                self.proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                pass
        self.reader.join(timeout=2)
        self.proc.stdout.close()


# ------------------------------------------------------------------------ main

class Capture:
    def __init__(self, opts):
        self.opts = opts
        self.test = os.environ.get("VARNIX_CAPTURE_SOURCE") == "test"
        self.av1_ok = can_encode_av1()
        self.sender = Sender(opts["host"], opts["port"])
        self.controls = ControlFiles(control_dir())
        source = ("hwnd", opts["hwnd"]) if opts["window"] else ("monitor", opts["monitor"] or 0)
        self.values = {"bitrate": opts["bitrate"] * 1000, "video": "h264", "source": source, "hdr": (0, 0.3937)}
        self.current = None
        self.pending = None
        self.stopping = False

    def cfg(self):
        cfg = {"fps": self.opts["fps"], "kbit": self.values["bitrate"], "scale": self.opts["scale"],
               "audio": self.opts["audio"], "video": self.values["video"], "source": self.values["source"],
               "test": self.test}
        if self.opts["codec"] == "h264":
            cfg["video"] = "h264"  # AV1 only where the user's codec mode allows it
        if not self.test and cfg["source"][0] == "monitor":
            try:
                x = X11()
                try:
                    cfg["monitor_rect"] = x.monitor_rect(cfg["source"][1])
                finally:
                    x.close()
            except OSError as e:
                raise RuntimeError(str(e))
        return cfg

    def start_encoder(self, handover):
        cfg = self.cfg()
        if handover and self.current is not None:
            if self.pending is not None:
                self.pending.stop()
                self.pending = None
            enc = Encoder(self.sender, cfg, self.av1_ok, predecessor=self.current)
            self.pending = enc
        else:
            self.stop_encoders()
            enc = Encoder(self.sender, cfg, self.av1_ok)
            self.current = enc
        video = cfg["video"] if self.av1_ok else "h264"
        say("encoder pid=%d video=%s bitrate=%d source=%s" % (enc.pid, video, cfg["kbit"], source_text(cfg["source"])))

    def stop_encoders(self):
        for enc in (self.pending, self.current):
            if enc is not None:
                enc.stop()
        self.pending = self.current = None

    def take(self, changes):
        """Takes the changed control values; (restart, handover) needed."""
        restart = handover = False
        for key, _, _, show in CONTROL_FILES:
            if key in changes and changes[key] != self.values[key]:
                self.values[key] = changes[key]
                say("%s=%s" % (key, show(changes[key])))
                restart = restart or key in ("video", "source")
                handover = handover or key == "bitrate"
        return restart, handover

    def run(self):
        say("codec=h264,av1" if self.av1_ok else "codec=h264")
        # The files the shell wrote before the start win over the command
        # line (the bitrate file has the exact kbit); every value is shown.
        self.values.update(self.controls.read_changes())
        for key, _, _, show in CONTROL_FILES:
            say("%s=%s" % (key, show(self.values[key])))
        self.start_encoder(handover=False)
        while not self.stopping:
            with self.sender.lock:
                self.sender.changed.wait(POLL_SECONDS)
                self.check_handover()
                failed = self.failed_encoder()
            if failed:
                say("FEHLER: ffmpeg beendet (%s)" % failed)
                self.stop_encoders()
                return 1
            if self.pending is not None and self.pending.state == ACTIVE:
                old, self.current, self.pending = self.current, self.pending, None
                old.stop()
            restart, handover = self.take(self.controls.read_changes())
            try:
                if restart:
                    self.start_encoder(handover=False)
                elif handover:
                    self.start_encoder(handover=True)
            except (OSError, RuntimeError) as e:
                say("FEHLER: Encoder-Start: %s" % e)
                self.stop_encoders()
                return 1
        self.stop_encoders()
        return 0

    def check_handover(self):
        # Under the sender's lock.
        cur = self.current
        if cur is not None and cur.state == RETIRING and time.monotonic() - cur.retiring_since > HANDOVER_GIVE_UP:
            cur.force_handover()

    def failed_encoder(self):
        # Under the sender's lock: an encoder that ended without being asked
        # to, or that shows no picture long after its start.
        for enc in (self.current, self.pending):
            if enc is None or enc.stop_requested:
                continue
            if enc.ended:
                code = enc.proc.poll()
                return "pid %d, Code %s" % (enc.pid, "?" if code is None else code)
            if not enc.has_picture and time.monotonic() - enc.started > START_GIVE_UP:
                return "pid %d ohne Bild nach %d s" % (enc.pid, START_GIVE_UP)
        return None


def main(argv):
    try:
        opts = parse_args(argv)
    except UsageError as e:
        say("FEHLER: %s" % e)
        return 2
    if opts["list"]:
        return list_windows()
    capture = Capture(opts)

    def on_signal(signum, frame):
        capture.stopping = True

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)
    try:
        return capture.run()
    except (OSError, RuntimeError) as e:
        say("FEHLER: %s" % e)
        capture.stop_encoders()
        return 1
    finally:
        capture.stop_encoders()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
