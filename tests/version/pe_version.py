#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Prints the version resource (VERSIONINFO) of a Windows PE file as KEY=VALUE lines:
FixedFileVersion and FixedProductVersion (the four numbers of VS_FIXEDFILEINFO),
FileType (1 application, 2 DLL), then every string of the StringFileInfo tables
(CompanyName, FileDescription, FileVersion, ...). Exits with 1, saying why, when the
file is no PE file or has no version resource.

    python3 pe_version.py zel.dll
"""
import struct
import sys

RT_VERSION = 16
FIXED_SIGNATURE = 0xFEEF04BD


class NotFound(Exception):
    pass


def sections(data):
    if data[:2] != b"MZ":
        raise NotFound("no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise NotFound("no PE signature")
    count, = struct.unpack_from("<H", data, pe + 6)
    optional_size, = struct.unpack_from("<H", data, pe + 20)
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    directories = optional + {0x10B: 96, 0x20B: 112}.get(magic, -optional - 1)
    if directories < optional:
        raise NotFound("unknown optional header magic %#x" % magic)
    resource_rva, resource_size = struct.unpack_from("<II", data, directories + 2 * 8)
    table = optional + optional_size
    found = []
    for i in range(count):
        _, vsize, rva, raw_size, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        found.append((rva, max(vsize, raw_size), raw))
    return resource_rva, resource_size, found


def file_offset(rva, section_list):
    for start, size, raw in section_list:
        if start <= rva < start + size:
            return raw + rva - start
    raise NotFound("address %#x lies in no section" % rva)


def version_resource(data):
    resource_rva, resource_size, section_list = sections(data)
    if not resource_rva or not resource_size:
        raise NotFound("no resource directory")
    base = file_offset(resource_rva, section_list)

    def entries(offset):
        named, ids = struct.unpack_from("<HH", data, base + offset + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + offset + 16 + 8 * i)
            yield name, target

    for name, target in entries(0):
        if name != RT_VERSION or not target & 0x80000000:
            continue
        level = target & 0x7FFFFFFF
        # type -> name -> language -> data entry: take the first of each.
        for _, target in entries(level):
            for _, target in entries(target & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + target)
                start = file_offset(rva, section_list)
                return data[start:start + size]
    raise NotFound("no version resource")


def align4(offset):
    return (offset + 3) & ~3


def block(data, offset):
    """One VERSIONINFO block: (key, value, children), and where it ends."""
    length, value_length, kind = struct.unpack_from("<HHH", data, offset)
    end = offset + length
    at = offset + 6
    key_end = at
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at:key_end].decode("utf-16-le")
    at = align4(key_end + 2)
    if kind == 1:  # text: the length counts 16-bit characters
        value = data[at:at + 2 * value_length].decode("utf-16-le").rstrip("\0")
        at += 2 * value_length
    else:
        value = data[at:at + value_length]
        at += value_length
    at = align4(at)
    children = []
    while at < end:
        child, child_end = block(data, at)
        children.append(child)
        at = align4(child_end)
    return (key, value, children), end


def main():
    if len(sys.argv) != 2:
        print("usage: pe_version.py FILE", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1], "rb") as f:
            data = f.read()
        (key, fixed, children), _ = block(version_resource(data), 0)
        if key != "VS_VERSION_INFO" or len(fixed) < 52:
            raise NotFound("malformed VS_VERSION_INFO")
        fields = struct.unpack_from("<13I", fixed)
        if fields[0] != FIXED_SIGNATURE:
            raise NotFound("VS_FIXEDFILEINFO has the wrong signature")
        numbers = lambda ms, ls: "%d.%d.%d.%d" % (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        print("FixedFileVersion=" + numbers(fields[2], fields[3]))
        print("FixedProductVersion=" + numbers(fields[4], fields[5]))
        print("FileType=%d" % fields[9])
        for child_key, _, tables in children:
            if child_key != "StringFileInfo":
                continue
            for _, _, strings in tables:
                for name, value, _ in strings:
                    print("%s=%s" % (name, value))
    except (NotFound, struct.error, UnicodeDecodeError, OSError) as error:
        print("%s: %s" % (sys.argv[1], error), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
