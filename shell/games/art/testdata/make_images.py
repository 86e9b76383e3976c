#!/usr/bin/env python3
"""Test images for the art downloads, made with ffmpeg.

  make_images.py build DIR   writes the images below into DIR, with an empty
                             catalogue of the web-services stand-in beside them
  make_images.py clean DIR   removes DIR

Each image is a real JPEG, PNG or WebP picture that ffmpeg encodes, padded with
zero bytes after its end to the exact size in its name, so that the size limits
of the downloads are met or missed by one byte. Decoders ignore the padding.
"""

import os
import shutil
import subprocess
import sys
import tempfile

# name -> (ffmpeg source, width x height, size in bytes)
IMAGES = {
    "cover-5000.jpg": ("testsrc2", "60x90", 5000),
    "cover-5001.jpg": ("testsrc2", "60x90", 5001),
    "cover-5001.png": ("testsrc2", "30x45", 5001),
    "cover-big.jpg": ("testsrc2", "300x450", None),
    "hero-big.jpg": ("testsrc2", "960x310", None),
    "hero-other.jpg": ("testsrc", "960x310", None),
    "grid-1499.webp": ("color=c=teal", "60x90", 1499),
    "grid-1500.webp": ("color=c=teal", "60x90", 1500),
    "grid-1500.png": ("color=c=orange", "60x90", 1500),
    "grid-1500.jpg": ("color=c=purple", "60x90", 1500),
    "page-1000.jpg": ("color=c=navy", "16x16", 1000),
    "page-1001.jpg": ("color=c=navy", "16x16", 1001),
    "page-1001.png": ("color=c=olive", "16x16", 1001),
    "page-1001.webp": ("color=c=olive", "16x16", 1001),
}


def encode(source, size, ext, out):
    args = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
            source + (":" if "=" in source else "=") + "s=" + size,
            "-frames:v", "1"]
    if ext == "jpg":
        args += ["-q:v", "8"]
    elif ext == "webp":
        args += ["-c:v", "libwebp", "-quality", "40"]
    subprocess.run(args + [out], check=True)


def build(folder):
    os.makedirs(folder, exist_ok=True)
    with tempfile.TemporaryDirectory() as scratch:
        for name, (source, size, wanted) in IMAGES.items():
            ext = name.rsplit(".", 1)[1]
            raw = os.path.join(scratch, name)
            encode(source, size, ext, raw)
            with open(raw, "rb") as f:
                data = f.read()
            if wanted is not None:
                if len(data) > wanted:
                    sys.exit(f"{name}: ffmpeg made {len(data)} bytes, more than {wanted}")
                data += b"\0" * (wanted - len(data))
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    with open(os.path.join(folder, "catalogue.json"), "w") as f:
        f.write("{}\n")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("build", "clean"):
        sys.exit(__doc__)
    if sys.argv[1] == "build":
        build(sys.argv[2])
    else:
        shutil.rmtree(sys.argv[2], ignore_errors=True)


if __name__ == "__main__":
    main()
