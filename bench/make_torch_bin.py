#!/usr/bin/python3
"""Benchmark helper: writes a copy of a model directory whose weights are a
pytorch_model.bin (zip format, or legacy with --legacy) made from its
model.safetensors. Run with Debian's python3-torch:
    /usr/bin/python3 bench/make_torch_bin.py SRC_DIR DST_DIR [--legacy]
"""
import json
import os
import shutil
import struct
import sys
from collections import OrderedDict

import numpy as np
import torch

src, dst = sys.argv[1], sys.argv[2]
legacy = "--legacy" in sys.argv
os.makedirs(dst, exist_ok=True)
for name in ("config.json", "vocab.txt"):
    shutil.copy(os.path.join(src, name), os.path.join(dst, name))
with open(os.path.join(src, "model.safetensors"), "rb") as f:
    (n,) = struct.unpack("<Q", f.read(8))
    header = json.loads(f.read(n))
    data = f.read()
kinds = {"F32": np.float32, "F16": np.float16}
state = OrderedDict()
for name, info in header.items():
    if name == "__metadata__":
        continue
    begin, end = info["data_offsets"]
    array = np.frombuffer(data[begin:end], dtype=kinds[info["dtype"]]).reshape(info["shape"])
    state["transformer." + name] = torch.from_numpy(array.copy())
state["lm_head.weight"] = state["transformer.wte.weight"]
torch.save(state, os.path.join(dst, "pytorch_model.bin"), _use_new_zipfile_serialization=not legacy)
print("wrote", dst)
