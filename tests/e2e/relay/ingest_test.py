#!/usr/bin/env python3
"""The relay's MPEG-TS ingest against ffmpeg as the sender.

Every scenario runs its own relay on free ports, at the same time: ffmpeg
encodes a short test clip live and sends it as MPEG-TS over UDP (-re) while a
tee output writes the same muxed stream to a file, whose ffprobe packet
counts are the reference for the relay's first diagnostics line (10 s after
the start). The control API is polled meanwhile: "ready" while media flows,
false 3 s after ffmpeg stopped, "AV1" in "tracks" once AV1 arrived.

Usage: ingest_test.py RELAY_BINARY"""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

from relayrun import Failure, Relay, check, free_ports, stream_state

SECONDS = 4
DIAG = re.compile(r"^relay-diag: dgram=(\d+) tsPkt=(\d+) vAU=(\d+) av1TU=(\d+) ton=(\d+) ccErr=(\d+) qDrop=(\d+)$")


def ffprobe_counts(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries", "stream=id,nb_read_packets",
                          "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    counts = {}
    for line in out.split():
        pid, n = line.split(",")[:2]
        counts[int(pid, 16)] = int(n)
    return counts


def packet_sizes(path):
    """Per PID the sizes of ffprobe's packets, in stream order."""
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=stream_index,size", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    ids = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=index,id", "-of", "csv=p=0", path],
                         capture_output=True, text=True, check=True).stdout
    pid_of = {}
    for line in ids.split():
        index, pid = line.split(",")[:2]
        pid_of[index] = int(pid, 16)
    sizes = {}
    for line in out.split():
        index, size = line.split(",")[:2]
        sizes.setdefault(pid_of[index], []).append(int(size))
    return sizes


def opus_pes_facts(path):
    """(number of Opus PES, control-header flags of the first unit)."""
    data = open(path, "rb").read()
    count, first_flags = 0, None
    for i in range(0, len(data) - 187, 188):
        p = data[i:i + 188]
        pid = ((p[1] & 0x1F) << 8) | p[2]
        if pid != 0x101 or not (p[1] & 0x40):
            continue
        off = 4 + (1 + p[4] if p[3] & 0x20 else 0)
        pes = p[off:]
        count += 1
        if first_flags is None:
            first_flags = pes[9 + pes[8] + 1]
    return count, first_flags


class DropProxy:
    """Forwards datagrams to the relay and drops every nth one."""

    def __init__(self, target_port, every):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.target = ("127.0.0.1", target_port)
        self.every = every
        self.forwarded = 0
        self.dropped = 0
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        n = 0
        while self.running:
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            n += 1
            if n % self.every == 0:
                self.dropped += 1
                continue
            out.sendto(data, self.target)
            self.forwarded += 1

    def stop(self):
        self.running = False
        self.thread.join()
        self.sock.close()


class Scenario:
    def __init__(self, name, codec, pkt_size, pes_payload_size=None, drop_every=None):
        self.name = name
        self.codec = codec
        self.pkt_size = pkt_size
        self.pes_payload_size = pes_payload_size
        self.drop_every = drop_every
        self.error = None
        self.report = ""

    def ffmpeg_args(self, udp_port, file_path):
        # The tee's outputs do not inherit ffmpeg's muxing delay (0.7 s), which
        # lets the muxer pack several Opus units into one PES by default.
        mux = "f=mpegts:max_delay=700000"
        if self.codec == "h264":
            mux += ":mpegts_start_pid=0x100"
        if self.pes_payload_size is not None:
            mux += ":pes_payload_size=%d" % self.pes_payload_size
        args = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                "-f", "lavfi", "-i", "testsrc=size=320x240:rate=30",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000",
                "-t", str(SECONDS), "-map", "0:v", "-map", "1:a"]
        if self.codec == "h264":
            args += ["-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-g", "30", "-bf", "0"]
        else:
            args += ["-c:v", "libsvtav1", "-preset", "12", "-g", "30", "-svtav1-params", "lp=2",
                     "-streamid", "0:0x102", "-streamid", "1:0x101"]
        args += ["-c:a", "libopus", "-b:a", "64k", "-f", "tee",
                 "[%s]udp://127.0.0.1:%d?pkt_size=%d|[%s]%s" % (mux, udp_port, self.pkt_size, mux, file_path)]
        return args

    def run(self, binary, workdir):
        try:
            self._run(binary, workdir)
        except Failure as e:
            self.error = str(e)
        except Exception as e:  # a broken scenario must not hide the others
            self.error = "%s: %r" % (type(e).__name__, e)

    def _run(self, binary, workdir):
        ingest, whep, ctrl, ice = free_ports(4)
        relay = Relay(binary, ["--ingest-port", ingest, "--whep-port", whep, "--ctrl-port", ctrl, "--ice-port", ice])
        proxy = None
        try:
            relay.wait_ready(5)
            state = stream_state(ctrl)
            check(state["ready"] is False and state["bytesReceived"] == 0, "fresh state %r" % state)
            send_port = ingest
            if self.drop_every:
                proxy = DropProxy(ingest, self.drop_every)
                send_port = proxy.port
            path = os.path.join(workdir, self.name + ".ts")
            ff = subprocess.Popen(self.ffmpeg_args(send_port, path), stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
            ready_seen = False
            first_av1 = None
            t_send = time.monotonic()
            while ff.poll() is None:
                state = stream_state(ctrl)
                ready_seen = ready_seen or state["ready"]
                if "AV1" in state["tracks"] and first_av1 is None:
                    first_av1 = time.monotonic() - t_send
                check(first_av1 is None or "AV1" in state["tracks"], "AV1 left the tracks again")
                check(state["tracks"] in (["H264", "Opus"], ["AV1", "H264", "Opus"]), "tracks %r" % state["tracks"])
                time.sleep(0.2)
            t_end = time.monotonic()
            err = ff.stderr.read().decode("utf-8", "replace")
            ff.stderr.close()
            check(ff.returncode == 0, "ffmpeg failed: %s" % err[-500:])
            check(ready_seen, "never ready while ffmpeg was sending")
            if proxy:
                time.sleep(0.3)
                proxy.stop()
            time.sleep(max(0.0, t_end + 1.5 - time.monotonic()))
            state_after_1s = stream_state(ctrl)
            time.sleep(max(0.0, t_end + 3.4 - time.monotonic()))
            state_after_3s = stream_state(ctrl)
            check(state_after_1s["ready"] is True, "not ready 1.5 s after the end")
            check(state_after_3s["ready"] is False, "still ready 3.4 s after the end")
            check(state_after_3s["bytesReceived"] > 10000, "bytesReceived %r" % state_after_3s["bytesReceived"])
            if self.codec == "av1":
                # The encoder's start-up delays the first unit; it shows while
                # ffmpeg still sends and stays.
                check(first_av1 is not None, "AV1 never appeared in tracks while sending")
                check(state_after_3s["tracks"] == ["AV1", "H264", "Opus"], "tracks %r" % state_after_3s["tracks"])
            else:
                check(first_av1 is None and state_after_3s["tracks"] == ["H264", "Opus"], "AV1 appeared")

            found = relay.wait_line(lambda t: t.startswith("relay-diag:"), 14 - (time.monotonic() - relay.started))
            check(found, "no diagnostics line; output %r" % relay.texts())
            at, line = found
            check(9.9 <= at <= 11.5, "diagnostics line after %.2f s" % at)
            m = DIAG.match(line)
            check(m, "diagnostics line %r" % line)
            dgram, ts_pkt, v_au, av1_tu, ton, cc_err, q_drop = map(int, m.groups())

            size = os.path.getsize(path)
            counts = ffprobe_counts(path)
            video_pid = 0x100 if self.codec == "h264" else 0x102
            n_video, n_opus = counts[video_pid], counts[0x101]
            pes_count, first_flags = opus_pes_facts(path)
            self.report = ("%s: %s | file %d bytes = %d packets, ffprobe video %d opus %d, opus PES %d"
                           % (self.name, line, size, size // 188, n_video, n_opus, pes_count))
            check(q_drop == 0, "qDrop %d" % q_drop)
            if self.drop_every:
                check(dgram == proxy.forwarded, "dgram %d, forwarded %d" % (dgram, proxy.forwarded))
                check(proxy.dropped > 0 and cc_err > 0, "ccErr %d with %d dropped datagrams" % (cc_err, proxy.dropped))
                return
            check(size % 188 == 0 and ts_pkt == size // 188, "tsPkt %d, file %d bytes" % (ts_pkt, size))
            check(dgram * self.pkt_size >= size, "dgram %d for %d bytes" % (dgram, size))
            check(cc_err == 0, "ccErr %d on a clean stream" % cc_err)
            # A video unit is complete when the next one begins: the last one
            # stays pending.
            if self.codec == "h264":
                check(v_au == n_video - 1 and av1_tu == 0, "vAU %d av1TU %d, ffprobe %d" % (v_au, av1_tu, n_video))
            else:
                check(av1_tu == n_video - 1 and v_au == 0, "av1TU %d vAU %d, ffprobe %d" % (av1_tu, v_au, n_video))
            check(ton == n_opus, "ton %d, ffprobe %d Opus packets" % (ton, n_opus))
            # Every byte of the delivered units reached the core: the video
            # units but the pending last one, and the bare Opus packets.
            sizes = packet_sizes(path)
            expected_bytes = sum(sizes[video_pid][:-1]) + sum(sizes[0x101])
            check(state_after_3s["bytesReceived"] == expected_bytes,
                  "bytesReceived %d, ffprobe sizes give %d" % (state_after_3s["bytesReceived"], expected_bytes))
            # ffmpeg's first Opus unit carries a start trim.
            check(first_flags is not None and first_flags & 0x10, "first Opus flags %r" % first_flags)
            if self.pes_payload_size == 0:
                check(pes_count == n_opus, "one Opus unit per PES expected: %d PES" % pes_count)
            else:
                check(pes_count < n_opus / 2, "several Opus units per PES expected: %d PES" % pes_count)
        finally:
            if proxy and proxy.running:
                proxy.stop()
            relay.stop()


def main():
    binary = sys.argv[1]
    if not shutil.which("ffmpeg") or not shutil.which("ffprobe"):
        print("FAIL ffmpeg and ffprobe are needed")
        return 1
    scenarios = [
        Scenario("h264-pes0-1316", "h264", 1316, pes_payload_size=0),
        Scenario("h264-default-1316", "h264", 1316),
        Scenario("h264-pes0-1472", "h264", 1472, pes_payload_size=0),
        Scenario("h264-default-1472", "h264", 1472),
        Scenario("av1-1316", "av1", 1316),
        Scenario("h264-drop-1472", "h264", 1472, drop_every=25),
    ]
    workdir = tempfile.mkdtemp(prefix="varnix-relay-ingest-")
    try:
        threads = [threading.Thread(target=s.run, args=(binary, workdir)) for s in scenarios]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    failed = 0
    for s in scenarios:
        if s.report:
            print(s.report)
        if s.error:
            failed += 1
            print("FAIL %s: %s" % (s.name, s.error))
        else:
            print("ok   %s" % s.name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
