#!/usr/bin/env python3
"""Writes the ZIP archives the listing tests read into the folder given as the only argument.

Each archive is made at test time: with Info-ZIP's zip, with python's zipfile, or cut by hand from one of
those. Nothing binary is kept in the repository.
"""
import io
import pathlib
import struct
import subprocess
import sys
import zipfile

out = pathlib.Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)


def path(name):
    return str(out / name)


class Cp437Info(zipfile.ZipInfo):
    """A name stored as code page 437 bytes without the UTF-8 flag, as old DOS tools wrote it."""

    def _encodeFilenameFlags(self):
        return self.filename.encode(self._raw_encoding), self.flag_bits

    _raw_encoding = "cp437"


class RawNameInfo(Cp437Info):
    _raw_encoding = "utf-8"


def small(name, comment=b""):
    with zipfile.ZipFile(path(name), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("docs/readme.txt", (2020, 5, 17, 10, 30, 8)), b"hello " * 200, zipfile.ZIP_DEFLATED)
        z.writestr(zipfile.ZipInfo("empty.txt", (2020, 5, 17, 10, 30, 8)), b"")
        z.comment = comment


small("small.zip")
small("long_comment.zip", b"c" * 65535)

# A comment holding what looks like an end record whose comment runs past the file: the search passes it.
fake_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 9, 9, 100, 0, 1000)
small("fake_end_in_comment.zip", b"note:" + fake_end)

with zipfile.ZipFile(path("utf8_flag.zip"), "w") as z:
    z.writestr("naïve/čaj.txt", b"x")

with zipfile.ZipFile(path("legacy_names.zip"), "w") as z:
    z.writestr(Cp437Info("\u00fc.txt"), b"a")  # byte 0x81
    z.writestr(RawNameInfo("caf\u00e9.txt"), b"b")  # UTF-8 bytes, no flag

raw = "\u00fc.txt".encode("cp437")


def unicode_path(crc):
    text = "\u00fcber.txt".encode("utf-8")
    return struct.pack("<HHBI", 0x7075, 5 + len(text), 1, crc) + text


with zipfile.ZipFile(path("unicode_path.zip"), "w") as z:
    good = Cp437Info("\u00fc.txt")
    good.extra = unicode_path(zipfile.crc32(raw))
    z.writestr(good, b"a")
    bad = Cp437Info("\u00fc.txt")
    bad.extra = unicode_path(zipfile.crc32(raw) ^ 1)
    z.writestr(bad, b"b")

with zipfile.ZipFile(path("timestamps.zip"), "w") as z:
    stamped = zipfile.ZipInfo("stamped.txt", (2020, 1, 1, 0, 0, 0))
    stamped.extra = struct.pack("<HHBi", 0x5455, 5, 1, 1_700_000_000)
    z.writestr(stamped, b"s")
    z.writestr(zipfile.ZipInfo("month0.txt", (2020, 0, 10, 12, 0, 0)), b"m")
    z.writestr(zipfile.ZipInfo("feb31.txt", (2021, 2, 31, 12, 0, 0)), b"f")

with zipfile.ZipFile(path("folders.zip"), "w") as z:
    dos = zipfile.ZipInfo("dosdir", (2020, 1, 1, 0, 0, 0))
    dos.create_system = 0
    dos.external_attr = 0x10
    z.writestr(dos, b"")
    unix = zipfile.ZipInfo("unixfile", (2020, 1, 1, 0, 0, 0))
    unix.create_system = 3
    unix.external_attr = 0x10
    z.writestr(unix, b"u")
    plain = zipfile.ZipInfo("plain/", (2020, 1, 1, 0, 0, 0))
    plain.create_system = 3
    plain.external_attr = 0
    z.writestr(plain, b"")
    back = zipfile.ZipInfo("win\\", (2020, 1, 1, 0, 0, 0))
    back.create_system = 3
    z.writestr(back, b"")

with zipfile.ZipFile(path("many.zip"), "w", zipfile.ZIP_STORED) as z:
    for i in range(70_000):
        z.writestr(zipfile.ZipInfo(f"f{i}", (2020, 1, 1, 0, 0, 0)), b"")

with zipfile.ZipFile(path("forced64.zip"), "w") as z:
    with z.open("big.bin", "w", force_zip64=True) as f:
        f.write(b"z" * 1000)


class Unseekable(io.RawIOBase):
    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def write(self, b):
        self.sink.write(b)
        return len(b)


with open(path("unseekable.zip"), "wb") as sink:
    with zipfile.ZipFile(Unseekable(sink), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("streamed.txt", b"stream " * 100)
        z.writestr("two.txt", b"2")

# Info-ZIP: a folder tree, ZIP64 end records, a comment, and an archive streamed from stdin.
tree = out / "tree"
(tree / "a" / "b").mkdir(parents=True, exist_ok=True)
(tree / "a" / "one.txt").write_bytes(b"1" * 5000)
(tree / "a" / "b" / "two.txt").write_bytes(b"22")


def run(args, **kw):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, **kw)


run(["zip", "-q", "-r", "-X", path("infozip_tree.zip"), "a"], cwd=tree)
run(["zip", "-q", "-r", "-X", "-fz", path("infozip_zip64.zip"), "a"], cwd=tree)
run(["zip", "-q", "-X", "-z", path("infozip_comment.zip"), "a/one.txt"], cwd=tree, input=b"made by zip\n")
with open(path("infozip_stdin.zip"), "wb") as f:
    subprocess.run(["zip", "-q", "-", "-"], check=True, stdout=f, input=b"piped data " * 50)

# A self-extractor: a program stub in front of an archive whose offsets do not count the stub.
stub = b"MZ" + b"\x90" * 4094
(out / "sfx.exe").write_bytes(stub + (out / "infozip_tree.zip").read_bytes())

# Hand-cut damage.
base = (out / "small.zip").read_bytes()
end = base.rfind(struct.pack("<I", 0x06054B50))
cd_size, cd_offset = struct.unpack_from("<II", base, end + 12)


def patched(name, data, at, fmt, *values):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, *values)
    (out / name).write_bytes(bytes(data))


patched("cd_larger_than_file.zip", base, end + 12, "<I", len(base) + 100)
patched("cd_too_large.zip", base, end + 12, "<I", 64 * 1024 * 1024 + 1)
patched("header_name_too_long.zip", base, cd_offset + 28, "<H", 0xFFFF)
patched("header_signature.zip", base, cd_offset, "<I", 0x12345678)
patched("comment_past_end.zip", base, end + 20, "<H", 5)

z64 = (out / "infozip_zip64.zip").read_bytes()
loc = z64.rfind(struct.pack("<I", 0x07064B50))
patched("locator_past_file.zip", z64, loc + 8, "<Q", len(z64) + 10)
patched("locator_overflow.zip", z64, loc + 8, "<Q", 0xFFFFFFFFFFFFFFF0)
patched("locator_to_nothing.zip", z64, loc + 8, "<Q", 0)

# An entry whose sizes are both marked for ZIP64 while its field holds the uncompressed size alone.
with zipfile.ZipFile(path("half_zip64.zip"), "w") as z:
    z.writestr(zipfile.ZipInfo("half.bin", (2020, 1, 1, 0, 0, 0)), b"h")
half = bytearray((out / "half_zip64.zip").read_bytes())
hend = half.rfind(struct.pack("<I", 0x06054B50))
hsize, hoff = struct.unpack_from("<II", half, hend + 12)
name_len, extra_len = struct.unpack_from("<HH", half, hoff + 28)
assert extra_len == 0
field = struct.pack("<HHQ", 0x0001, 8, 5_000_000_000)
struct.pack_into("<II", half, hoff + 20, 0xFFFFFFFF, 0xFFFFFFFF)
struct.pack_into("<H", half, hoff + 30, len(field))
at = hoff + 46 + name_len
half[at:at] = field
struct.pack_into("<I", half, hend + len(field) + 12, hsize + len(field))
(out / "half_zip64.zip").write_bytes(bytes(half))

(out / "size21.bin").write_bytes(b"\0" * 21)
(out / "empty_end.zip").write_bytes(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0))
(out / "not_zip.bin").write_bytes(bytes(range(256)) * 40)

# More than a listing answers with: one entry past the count, and names that fill the name budget to the
# byte (128 of 65,535 bytes and one of 128) before one more of a single byte.
with zipfile.ZipFile(path("over_entries.zip"), "w", zipfile.ZIP_STORED) as z:
    for i in range(100_001):
        z.writestr(zipfile.ZipInfo("f%d" % i), b"")
with zipfile.ZipFile(path("long_names.zip"), "w", zipfile.ZIP_STORED) as z:
    for i in range(128):
        z.writestr(zipfile.ZipInfo("%03d" % i + "n" * 65_532), b"x")
    z.writestr(zipfile.ZipInfo("m" * 128), b"x")
    z.writestr(zipfile.ZipInfo("z"), b"x")
# Names within the budget as stored that the answer writes six times as long: control characters each
# written as an escape.
with zipfile.ZipFile(path("escaped_names.zip"), "w", zipfile.ZIP_STORED) as z:
    for i in range(128):
        z.writestr(zipfile.ZipInfo("%03d" % i + "\x01" * 65_532), b"x")
