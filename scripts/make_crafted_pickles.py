#!/usr/bin/python3
"""Writes the crafted pytorch_model.bin files under tests/fixtures/crafted_pickles.

Each is a legacy torch.save stream (magic, version and system pickles, the
state dict, the storage keys, then the storage's element count and bytes)
holding one float32 storage of four elements and one tensor whose storage
offset, size and stride are chosen to test the reader's bounds arithmetic.
Standard library only: /usr/bin/python3 scripts/make_crafted_pickles.py
Nothing at build, test or run time runs this script.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "crafted_pickles")
NAME = "transformer.h.0.ln_1.bias"
STORAGE = [1.0, 2.0, 3.0, 4.0]

# name: (storage offset, size, stride)
CASES = {
    # offset + (2 - 1) * 2^40 is 2^63: wrapped, it passed the bounds check and
    # the view pointed 4 TiB before its storage.
    "offset_overflows": (9223370937343148032, [2], [1099511627776]),
    # offset + 1 wraps; the view began 4 bytes before its storage and loaded.
    "offset_wraps_before_storage": (2 ** 63 - 1, [2], [1]),
    # (2^40 - 1) * 2^40 wraps to -2^40.
    "stride_product_overflows": (0, [2 ** 40], [2 ** 40]),
    # the last element is element 4 of four.
    "beyond_storage": (1, [2, 2], [2, 1]),
    # 2^30 elements over one: made contiguous, 4 GiB the file never held.
    "repeats_elements": (0, [2 ** 30], [0]),
    # an empty view far past the storage's end.
    "empty_beyond_storage": (2 ** 62, [0], [1]),
    # valid: an empty view at the storage's end and a full one are accepted.
    "empty_at_end": (4, [0], [1]),
}


def unicode(s):
    b = s.encode()
    return b"X" + struct.pack("<I", len(b)) + b


def long1(v):
    return b"\x8a\x08" + struct.pack("<q", v)


def ints(values):
    return b"(" + b"".join(long1(v) for v in values) + b"t"


def legacy_file(offset, size, stride):
    magic = b"\x80\x02\x8a\x0a" + bytes.fromhex("6cfc9c46f9206aa85019") + b"."
    version = b"\x80\x02M\xe9\x03."
    sys_info = b"\x80\x02}."
    storage = (b"(" + unicode("storage") + b"ctorch\nFloatStorage\n" + unicode("0") + unicode("cpu") +
               long1(len(STORAGE)) + b"tQ")
    tensor = (b"ctorch._utils\n_rebuild_tensor_v2\n(" + storage + long1(offset) + ints(size) + ints(stride) +
              b"\x89" + b"ccollections\nOrderedDict\n)R" + b"tR")
    main = b"\x80\x02}" + unicode(NAME) + tensor + b"s."
    keys = b"\x80\x02]" + unicode("0") + b"a."
    data = struct.pack("<q", len(STORAGE)) + struct.pack("<%df" % len(STORAGE), *STORAGE)
    return magic + version + sys_info + main + keys + data


def main():
    os.makedirs(ROOT, exist_ok=True)
    for name, (offset, size, stride) in CASES.items():
        with open(os.path.join(ROOT, name + ".bin"), "wb") as f:
            f.write(legacy_file(offset, size, stride))


if __name__ == "__main__":
    main()
