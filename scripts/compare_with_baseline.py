#!/usr/bin/env python3
"""Runs two kolvant binaries over the committed images, .MAP and .RMAP seeds
and compares exit codes, standard output and error, and every file written.
The export directory's time stamp and the .MAP header's date are masked.

usage: scripts/compare_with_baseline.py OLD_KOLVANT NEW_KOLVANT [DIR...]
Prints one line per difference and a summary; exits 1 when any differ."""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def files_under(*dirs):
    out = []
    for d in dirs:
        for base, _, names in os.walk(os.path.join(ROOT, d)):
            out += [os.path.join(base, n) for n in sorted(names) if not n.startswith(".") and not n.endswith(".md")]
    return out


def mask_image(data):
    """Zeroes the export directory's TimeDateStamp, found through entry 0."""
    b = bytearray(data)
    try:
        nt = struct.unpack_from("<I", b, 0x3C)[0]
        magic = struct.unpack_from("<H", b, nt + 24)[0]
        count = struct.unpack_from("<H", b, nt + 6)[0]
        opt = struct.unpack_from("<H", b, nt + 20)[0]
        dd = nt + (136 if magic == 0x20B else 120)
        rva = struct.unpack_from("<I", b, dd)[0]
        table = nt + 24 + opt
        for s in range(count):
            h = table + 40 * s
            vsize, va, raw_size, raw = struct.unpack_from("<IIII", b, h + 8)
            if va <= rva < va + max(vsize, raw_size):
                at = raw + (rva - va) + 4
                if at + 4 <= len(b):
                    b[at:at + 4] = b"\0\0\0\0"
                break
    except struct.error:
        pass
    return bytes(b)


DATE = re.compile(rb"(Mon|Tue|Wed|Thu|Fri|Sat|Sun) \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}")


def run(binary, work, args):
    p = subprocess.run([binary] + args, cwd=work, capture_output=True, timeout=60)
    files = {}
    for name in sorted(os.listdir(work)):
        with open(os.path.join(work, name), "rb") as f:
            data = f.read()
        files[name] = mask_image(data) if name.endswith((".dll", ".exe", ".out")) else DATE.sub(b"<date>", data)
    return p.returncode, DATE.sub(b"<date>", p.stdout), p.stderr, files


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    old, new = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    dirs = sys.argv[3:] or ["fuzz/corpus", "tests/data"]
    every = files_under(*dirs)
    images = [f for f in every if f.endswith((".dll", ".exe"))]
    maps = [f for f in every if f.endswith(".map")]
    rmaps = [f for f in every if f.endswith(".rmap")]
    simple_map = b"  0001:00000010       first\n  0001:00000020       second\n"
    runs = []
    for image in images:
        inputs = {"lib.dll": image}
        runs.append((inputs, None, ["-x", "-r", "lib.rmap", "lib.dll"]))
        runs.append((inputs, simple_map, ["lib.dll", "-o", "out.out"]))
        runs.append((inputs, simple_map, ["-v", "-n", "mod.dll", "lib.dll", "-o", "out.out"]))
        for m in maps:
            runs.append(({"lib.dll": image, "lib.map": m}, None, ["lib.dll", "-o", "out.out"]))
        for r in rmaps:
            runs.append(({"lib.dll": image, "lib.rmap": r}, simple_map, ["-v", "-r", "lib.rmap", "lib.dll",
                                                                          "-o", "out.out"]))
    same = differ = 0
    for inputs, map_text, args in runs:
        results = []
        for binary in (old, new):
            work = tempfile.mkdtemp(prefix="kolvant-compare-")
            try:
                for name, path in inputs.items():
                    shutil.copyfile(path, os.path.join(work, name))
                if map_text is not None:
                    with open(os.path.join(work, "lib.map"), "wb") as f:
                        f.write(map_text)
                results.append(run(binary, work, args))
            finally:
                shutil.rmtree(work)
        label = " ".join(os.path.relpath(p, ROOT) for p in inputs.values()) + " | " + " ".join(args)
        if results[0] == results[1]:
            same += 1
        else:
            differ += 1
            what = [k for k, a, b in zip(("exit", "stdout", "stderr", "files"), results[0], results[1]) if a != b]
            print("DIFFERS (%s, old exit %d, new exit %d): %s" % (",".join(what), results[0][0], results[1][0],
                                                                  label))
    print("%d runs identical, %d differ" % (same, differ))
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
