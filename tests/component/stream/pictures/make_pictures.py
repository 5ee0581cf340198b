#!/usr/bin/env python3
"""Writes the small picture fixtures of the stream tests into this folder.

The raster files are made by ImageMagick (convert); the two metafiles are
built here record by record from their published layouts (a placeable
Windows metafile and an enhanced metafile), since no Debian tool writes
them. The files are committed; run this again only to remake them.
"""
import os
import struct
import subprocess

HERE = os.path.dirname(os.path.abspath(__file__))


def convert(*args):
    subprocess.run(["convert", *args], check=True)


def raster():
    # One image per kind, each with its own size so a swapped width and
    # height or a wrong kind shows.
    convert("-size", "7x5", "gradient:red-blue", "-type", "TrueColor", "BMP3:" + f("picture.bmp"))
    convert("-size", "16x16", "xc:yellow", "-fill", "black", "-draw", "point 3,4", f("picture.ico"))
    convert("-size", "9x4", "gradient:white-green", "-colors", "8", f("picture.gif"))
    convert("-size", "11x6", "plasma:fractal", "-seed", "7", "-quality", "80", "-strip", f("picture.jpg"))
    convert("-size", "13x3", "gradient:black-orange", "-strip", f("picture.png"))


def f(name):
    return os.path.join(HERE, name)


def wmf():
    # Placeable header: key, handle, bounding box (left, top, right, bottom)
    # in logical units, units per inch, reserved, checksum (XOR of the ten
    # words before it).
    head = struct.pack("<IHhhhhHI", 0x9AC6CDD7, 0, 0, 0, 1000, 500, 1440, 0)
    checksum = 0
    for (word,) in struct.iter_unpack("<H", head):
        checksum ^= word
    placeable = head + struct.pack("<H", checksum)

    def record(function, *params):
        return struct.pack("<IH", 3 + len(params), function) + struct.pack("<%dh" % len(params), *params)

    records = (record(0x020B, 0, 0)  # SETWINDOWORG y, x
               + record(0x020C, 500, 1000)  # SETWINDOWEXT y, x
               + record(0x041B, 400, 900, 100, 100)  # RECTANGLE bottom, right, top, left
               + record(0x0000))  # EOF
    words = (18 + len(records)) // 2
    header = struct.pack("<HHHIHIH", 1, 9, 0x0300, words, 0, 7, 0)
    with open(f("picture.wmf"), "wb") as out:
        out.write(placeable + header + records)


def emf():
    rectangle = struct.pack("<II4i", 43, 24, 10, 10, 60, 30)  # EMR_RECTANGLE
    eof = struct.pack("<IIIII", 14, 20, 0, 16, 20)  # EMR_EOF
    total = 88 + len(rectangle) + len(eof)
    header = struct.pack("<II4i4iIIIIHHIIIiiii",
                         1, 88,  # EMR_HEADER, record size
                         0, 0, 75, 37,  # bounds, device units
                         0, 0, 2000, 1000,  # frame, 0.01 mm
                         0x464D4520, 0x10000, total, 3, 1, 0,
                         0, 0, 0,  # no description, no palette
                         1024, 768, 320, 240)  # reference device: pixels, millimetres
    with open(f("picture.emf"), "wb") as out:
        out.write(header + rectangle + eof)


if __name__ == "__main__":
    raster()
    wmf()
    emf()
