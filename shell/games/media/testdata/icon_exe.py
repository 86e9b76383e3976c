#!/usr/bin/env python3
"""Builds the icon fixtures of the media tests into a folder.

  main.ico     an icon of four images: 16x16 with 16 palette colours, 32x32 with
               an alpha channel, 48x48 of 24 bits with a mask, 256x256 PNG
  second.ico   a 64x64 icon of 32 bits
  icons.exe    a Windows program built with the cross compiler and windres from
               an .rc that names main.ico "MAINICON" and second.ico 2, so that
               the named group comes first in the resource directory
  wrestool.ico the first icon group as `wrestool -x` (icoutils) extracts it
  layout.txt   the resources that wrestool lists in icons.exe: one line
               "<type> <name> <file offset> <size>" each
  dib16.ico, dib32.ico, dib48.ico
               one image of main.ico each, with the RGBA pixels that it shows
               in dib16.rgba, dib32.rgba, dib48.rgba (rows top-down)
  dib32x24.ico the 32x32 image again with 24 bits and a mask
  note.txt, cover.png, folder/
               files of other types for the desktop icons

With --wine (the Windows tests) the tests' Wine prefix gets the file type of
.exe files that every Windows installation has and a prefix made without
Wine's browser component lacks; without it the shell shows no program's own
icon.

Usage: icon_exe.py build <folder> [--wine WINE_RUN] | clean <folder>
"""
import os
import shutil
import struct
import subprocess
import sys
import zlib


def pixel(size, x, y):
    """The test pattern: an RGBA colour of each pixel, different per size."""
    return ((x * 255) // max(size - 1, 1), (y * 255) // max(size - 1, 1), (size * 5) & 255, 255)


def png_file(size):
    rows = b"".join(b"\0" + b"".join(bytes(pixel(size, x, y)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def stride(bits):
    return (bits + 31) // 32 * 4


def dib(size, bits, transparent):
    """A DIB icon image and the RGBA pixels that it shows. `transparent(x, y)`
    marks the pixels that the mask (or for 32 bits the alpha channel) hides."""
    shown = []
    palette = b""
    if bits <= 8:
        colours = [(i * 16, 255 - i * 16, (i * 40) & 255) for i in range(1 << bits)]
        palette = b"".join(bytes((b, g, r, 0)) for r, g, b in colours)
    colour_rows, mask_rows = [], []
    for y in range(size):
        row, mask_bits, out = bytearray(), [], []
        for x in range(size):
            hidden = transparent(x, y)
            r, g, b, _ = pixel(size, x, y)
            if bits == 32:
                a = 0 if hidden else 200
                row += bytes((b, g, r, a))
                out.append((r, g, b, a))
            elif bits == 24:
                row += bytes((b, g, r))
                out.append((r, g, b, 0 if hidden else 255))
            else:
                index = (x + y) % (1 << bits)
                out.append(colours[index] + (0 if hidden else 255,))
                row.append(index)
            mask_bits.append(1 if hidden else 0)
        if bits == 4:
            row = bytearray((row[i] << 4) | row[i + 1] for i in range(0, size, 2))
        colour_rows.append(bytes(row).ljust(stride(size * bits), b"\0"))
        mask = bytearray(stride(size))
        for x, bit in enumerate(mask_bits):
            if bit:
                mask[x // 8] |= 0x80 >> (x % 8)
        mask_rows.append(bytes(mask))
        shown.append(out)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bits, 0, 0, 0, 0, 1 << bits if bits <= 8 else 0, 0)
    image = header + palette + b"".join(reversed(colour_rows)) + b"".join(reversed(mask_rows))
    rgba = b"".join(bytes(p) for row in shown for p in row)
    return image, rgba


def ico_file(images):
    """images: (width, colour count, bits, bytes) in directory order."""
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, data = b"", b""
    for size, colours, bits, image in images:
        entries += struct.pack("<BBBBHHII", size & 255, size & 255, colours, 0, 1, bits, len(image), offset)
        offset += len(image)
        data += image
    return head + entries + data


def build(folder):
    os.makedirs(folder, exist_ok=True)
    corner = lambda x, y: x + y < 6  # noqa: E731
    ring = lambda x, y: (x - 24) ** 2 + (y - 24) ** 2 > 22 ** 2  # noqa: E731
    dib16, rgba16 = dib(16, 4, corner)
    dib32, rgba32 = dib(32, 32, corner)
    dib48, rgba48 = dib(48, 24, ring)
    dib32x24 = dib(32, 24, corner)[0]
    png256 = png_file(256)
    main = ico_file([(16, 16, 4, dib16), (32, 0, 32, dib32), (48, 0, 24, dib48), (256, 0, 32, png256)])
    second = ico_file([(64, 0, 32, dib(64, 32, lambda x, y: False)[0])])
    files = {
        "main.ico": main, "second.ico": second, "256.png": png256,
        "dib16.ico": ico_file([(16, 16, 4, dib16)]), "dib16.rgba": rgba16,
        "dib32.ico": ico_file([(32, 0, 32, dib32)]), "dib32.rgba": rgba32,
        "dib48.ico": ico_file([(48, 0, 24, dib48)]), "dib48.rgba": rgba48,
        "dib32x24.ico": ico_file([(32, 0, 24, dib32x24)]),
        "note.txt": b"Notizen zum Spiel\n",
        "cover.png": png_file(8),
    }
    for name, data in files.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(folder, "folder"), exist_ok=True)

    with open(os.path.join(folder, "icons.rc"), "w") as f:
        f.write('2 ICON "second.ico"\nMAINICON ICON "main.ico"\n')
    with open(os.path.join(folder, "main.c"), "w") as f:
        f.write("int main(void) { return 0; }\n")
    run(["x86_64-w64-mingw32-windres", "icons.rc", "-O", "coff", "-o", "icons.res.o"], folder)
    run(["x86_64-w64-mingw32-gcc", "-O1", "main.c", "icons.res.o", "-o", "icons.exe"], folder)
    run(["wrestool", "-x", "--type=14", "--name=MAINICON", "-o", "wrestool.ico", "icons.exe"], folder)
    # The file offset of each resource that wrestool lists, found by its bytes:
    # --type=3 --name=1 --language=1033 [type=icon offset=0xb1a8 size=16936]
    exe = open(os.path.join(folder, "icons.exe"), "rb").read()
    lines = []
    for line in run(["wrestool", "-l", "icons.exe"], folder, text=True).splitlines():
        fields = dict(f.split("=", 1) for f in line.replace("[", " ").replace("]", " ").split() if "=" in f)
        kind, name = fields["--type"], fields["--name"].strip("'")
        raw = run(["wrestool", "-x", "--raw", "--type=" + kind, "--name=" + name, "icons.exe"], folder)
        if exe.count(raw) != 1:
            sys.exit("resource %s/%s not found once in icons.exe" % (kind, name))
        lines.append("%s %s %d %d" % (kind, name, exe.find(raw), len(raw)))
    with open(os.path.join(folder, "layout.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")

def run(command, folder, text=False):
    result = subprocess.run(command, cwd=folder, capture_output=True, text=text)
    if result.returncode != 0:
        sys.exit("%s failed (%d): %s" % (command[0], result.returncode, result.stderr))
    return result.stdout


def main():
    if len(sys.argv) not in (3, 5) or sys.argv[1] not in ("build", "clean"):
        sys.exit(__doc__)
    folder = sys.argv[2]
    wine_run = sys.argv[4] if len(sys.argv) == 5 and sys.argv[3] == "--wine" else None
    shutil.rmtree(folder, ignore_errors=True)
    if sys.argv[1] == "build":
        build(folder)
        if wine_run:
            subprocess.run([wine_run, "reg", "add", "HKCR\\.exe", "/ve", "/d", "exefile", "/f"], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
