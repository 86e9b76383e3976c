"""coturn as a STUN-only server in a named namespace, for the NAT probe's
tests."""
import os
import subprocess
import sys


def cmd(ns, argv):
    return ["ip", "netns", "exec", ns] + list(argv)


def start_coturn(ns, ip, port, workdir, probe_from):
    """turnserver on ip:port in `ns`; returns once a Binding request sent
    from the namespace `probe_from` is answered (the process is the caller's
    to kill)."""
    log = open(os.path.join(workdir, "coturn-%d.log" % port), "w")
    argv = ["turnserver", "-n", "--stun-only", "--listening-ip=" + ip,
            "--listening-port=%d" % port, "--no-tls", "--no-dtls", "--no-cli", "--simple-log", "--log-file=stdout",
            "--pidfile=" + os.path.join(workdir, "turnserver-%d.pid" % port),
            "--db=" + os.path.join(workdir, "turndb-%d" % port)]
    proc = subprocess.Popen(cmd(ns, argv), stdout=log, stderr=subprocess.STDOUT)
    probe = ("import socket,os;s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM);s.settimeout(0.3)\n"
             "for i in range(30):\n"
             " s.sendto(bytes.fromhex('000100002112a442')+os.urandom(12),('%s',%d))\n"
             " try: s.recv(100); raise SystemExit(0)\n except socket.timeout: pass\n"
             "raise SystemExit(1)" % (ip, port))
    if subprocess.run(cmd(probe_from, [sys.executable, "-c", probe])).returncode != 0:
        proc.kill()
        proc.wait()
        raise AssertionError("coturn not answering on %s:%d" % (ip, port))
    return proc
