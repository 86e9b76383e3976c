#!/usr/bin/env python3
"""The gateway client against real routers' software: a LAN namespace "lan"
(192.168.77.2) behind "router" (192.168.77.1 on lan0, 45.67.89.10 on its WAN
veth wan0 towards "isp" 45.67.89.1). In three worlds, each one run of the
test program in "lan": miniupnpd as the gateway (with `upnpc` as the
independent check), the stand-in device of tools/upnpstub that answers
garbage, and no router at all. The namespaces live on a private /run/netns
and end with the test.

Usage: upnp_router_test.py <test program> <source folder>"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import netns  # noqa: E402
import upnprouter  # noqa: E402

NEEDED = ("miniupnpd", "upnpc", "nft", "ip")


def run_world(program, world, env_extra=None, tests="*"):
    env = dict(os.environ, VARNIX_UPNP_WORLD=world, **(env_extra or {}))
    print("--- world: %s" % world, flush=True)
    return subprocess.run(["ip", "netns", "exec", "lan", program, "--gtest_brief=1", "--gtest_filter=" + tests],
                          env=env).returncode


def inside(program, source):
    upnprouter.topology()
    status = 0
    work = tempfile.mkdtemp(prefix="vx-upnp-")
    try:
        # miniupnpd as the gateway (mappings only for the asking address).
        router = upnprouter.Miniupnpd(work)
        with router:
            failed = run_world(program, "miniupnpd", None, "MiniUpnpd.*")
        if failed:
            print(router.text()[-4000:])
        status |= failed

        # The device that answers garbage, in the router's place.
        log = os.path.join(work, "standin.log")
        device = subprocess.Popen(["ip", "netns", "exec", "router", sys.executable,
                                   os.path.join(source, "tools", "upnpstub", "upnp_device.py"), "192.168.77.1", log])
        try:
            upnprouter.wait_for(lambda: os.path.exists(log), 10, "the stand-in device")
            status |= run_world(program, "garbage", {"VARNIX_UPNP_STANDIN_LOG": log}, "GarbageDevice.*")
        finally:
            device.terminate()
            device.wait(10)

        # No router at all.
        status |= run_world(program, "none", None, "NoRouter.*")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return status


def main():
    program, source = sys.argv[1], sys.argv[2]
    if len(sys.argv) > 3 and sys.argv[3] == "--inside":
        sys.exit(1 if inside(program, source) else 0)
    sys.exit(netns.rerun_in_nat_world(NEEDED, [program, source]))


if __name__ == "__main__":
    main()
