#!/usr/bin/python3
"""Writes HMAC-SHA-256 cases computed by the openssl command line: random
keys (1 to 100 bytes, no NUL: the key is an argument) over random bodies
(0 to 5000 bytes). One case per line: key hex, body hex ("-" when empty)
and the digest that openssl printed.
Usage: crypto_vectors.py OUTPUT [COUNT]"""
import os
import random
import re
import subprocess
import sys


def main():
    out, count = sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 40
    lines = []
    for i in range(count):
        key = bytes(random.randint(1, 255) for _ in range(random.choice([1, 3, 31, 32, 63, 64, 65, 100])))
        body = os.urandom(random.choice([0, 1, 55, 64, 65, 1000, 5000]) if i else 0)
        done = subprocess.run(["openssl", "dgst", "-sha256", "-hmac", key], input=body, capture_output=True,
                              check=True)
        digest = re.search(rb"([0-9a-f]{64})", done.stdout)
        if not digest:
            sys.exit("openssl printed no digest: %r" % done.stdout)
        lines.append("%s %s %s" % (key.hex(), body.hex() or "-", digest.group(1).decode()))
    tmp = out + ".neu"
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(tmp, out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
