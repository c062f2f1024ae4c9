#!/usr/bin/python3
"""Writes the tiny model fixtures under tests/fixtures/models and their golden logits.

Run with Debian's python3-torch: /usr/bin/python3 scripts/make_fixtures.py
The golden logits come from a float64 forward written here in numpy, independent
of the C++ model. Nothing at build, test or run time runs this script.
"""
import json
import os
import shutil
import struct

import numpy as np
import torch

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "models")

VOCAB = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "，", "。", "！", "#",
         "星", "辰", "中", "我", "们", "再", "次", "哭", "泣", "天", "地", "人", "你", "好", "的", "是",
         "hello", "world", "hell", "##o", "play", "##ing", "game", "a", "b", "1", "2"]
N_EMBD, N_LAYER, N_HEAD, N_CTX, N_VOCAB = 16, 2, 2, 12, 40  # n_vocab covers more ids than vocab.txt has

rng = np.random.default_rng(1234)


def rand(*shape, scale=0.3):
    return (rng.standard_normal(shape) * scale).astype(np.float32)


def make_weights():
    w = {"wte.weight": rand(N_VOCAB, N_EMBD, scale=1.0), "wpe.weight": rand(N_CTX, N_EMBD, scale=0.5)}
    for i in range(N_LAYER):
        p = f"h.{i}."
        w[p + "ln_1.weight"] = 1.0 + rand(N_EMBD, scale=0.1)
        w[p + "ln_1.bias"] = rand(N_EMBD, scale=0.1)
        w[p + "attn.c_attn.weight"] = rand(N_EMBD, 3 * N_EMBD)
        w[p + "attn.c_attn.bias"] = rand(3 * N_EMBD, scale=0.1)
        w[p + "attn.c_proj.weight"] = rand(N_EMBD, N_EMBD)
        w[p + "attn.c_proj.bias"] = rand(N_EMBD, scale=0.1)
        w[p + "ln_2.weight"] = 1.0 + rand(N_EMBD, scale=0.1)
        w[p + "ln_2.bias"] = rand(N_EMBD, scale=0.1)
        w[p + "mlp.c_fc.weight"] = rand(N_EMBD, 4 * N_EMBD)
        w[p + "mlp.c_fc.bias"] = rand(4 * N_EMBD, scale=0.1)
        w[p + "mlp.c_proj.weight"] = rand(4 * N_EMBD, N_EMBD)
        w[p + "mlp.c_proj.bias"] = rand(N_EMBD, scale=0.1)
    w["ln_f.weight"] = 1.0 + rand(N_EMBD, scale=0.1)
    w["ln_f.bias"] = rand(N_EMBD, scale=0.1)
    return w


def layer_norm(x, g, b, eps=1e-5):
    mu = x.mean(-1, keepdims=True)
    var = ((x - mu) ** 2).mean(-1, keepdims=True)
    return (x - mu) / np.sqrt(var + eps) * g + b


def gelu_new(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


def forward(w, ids):
    """Float64 GPT-2 forward over ids; returns logits [len(ids), N_VOCAB]."""
    w = {k: v.astype(np.float64) for k, v in w.items()}
    t = len(ids)
    x = w["wte.weight"][ids] + w["wpe.weight"][:t]
    hd = N_EMBD // N_HEAD
    mask = np.tril(np.ones((t, t), dtype=bool))
    for i in range(N_LAYER):
        p = f"h.{i}."
        a = layer_norm(x, w[p + "ln_1.weight"], w[p + "ln_1.bias"])
        qkv = a @ w[p + "attn.c_attn.weight"] + w[p + "attn.c_attn.bias"]
        q, k, v = np.split(qkv, 3, axis=-1)
        heads = []
        for h in range(N_HEAD):
            s = slice(h * hd, (h + 1) * hd)
            att = q[:, s] @ k[:, s].T / np.sqrt(hd)
            att = np.where(mask, att, -np.inf)
            att = np.exp(att - att.max(-1, keepdims=True))
            att /= att.sum(-1, keepdims=True)
            heads.append(att @ v[:, s])
        y = np.concatenate(heads, -1) @ w[p + "attn.c_proj.weight"] + w[p + "attn.c_proj.bias"]
        x = x + y
        m = layer_norm(x, w[p + "ln_2.weight"], w[p + "ln_2.bias"])
        m = gelu_new(m @ w[p + "mlp.c_fc.weight"] + w[p + "mlp.c_fc.bias"])
        x = x + m @ w[p + "mlp.c_proj.weight"] + w[p + "mlp.c_proj.bias"]
    x = layer_norm(x, w["ln_f.weight"], w["ln_f.bias"])
    return x @ w["wte.weight"].T


def write_safetensors(path, tensors, dtype):
    header, blobs, offset = {}, [], 0
    for name, arr in tensors.items():
        if dtype == "F32":
            raw = arr.astype("<f4").tobytes()
        elif dtype == "F16":
            raw = arr.astype("<f2").tobytes()
        else:  # BF16: the top half of each float32
            raw = torch.from_numpy(arr).to(torch.bfloat16).view(torch.int16).numpy().astype("<i2").tobytes()
        header[name] = {"dtype": dtype, "shape": list(arr.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for raw in blobs:
            f.write(raw)


def rounded(w, dtype):
    if dtype == "F16":
        return {k: v.astype(np.float16).astype(np.float32) for k, v in w.items()}
    if dtype == "BF16":
        return {k: torch.from_numpy(v).to(torch.bfloat16).to(torch.float32).numpy() for k, v in w.items()}
    return w


def write_dir(name, tensors, dtype="F32", config_extra=None, torch_format=None):
    d = os.path.join(ROOT, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    config = {"model_type": "gpt2", "activation_function": "gelu_new", "n_embd": N_EMBD, "n_layer": N_LAYER,
              "n_head": N_HEAD, "n_ctx": N_CTX, "n_positions": N_CTX, "vocab_size": N_VOCAB,
              "layer_norm_epsilon": 1e-5}
    config.update(config_extra or {})
    config = {k: v for k, v in config.items() if v is not None}
    with open(os.path.join(d, "config.json"), "w") as f:
        json.dump(config, f, indent=2)
    with open(os.path.join(d, "vocab.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write("\n".join(VOCAB) + "\n")
    if torch_format is None:
        write_safetensors(os.path.join(d, "model.safetensors"), tensors, dtype)
    else:
        from collections import OrderedDict
        state = OrderedDict((k, torch.from_numpy(v.copy())) for k, v in tensors.items())
        # Tie the head to the embedding the way a trained model's state dict does: one shared storage.
        state["lm_head.weight"] = state["transformer.wte.weight"]
        torch.save(state, os.path.join(d, "pytorch_model.bin"),
                   _use_new_zipfile_serialization=(torch_format == "zip"))


def write_deflated_copy(source, name):
    """The zip-format checkpoint of `source` with its records compressed, as
    some tools rewrite archives; readers must not take its bytes in place."""
    import zipfile
    d = os.path.join(ROOT, name)
    shutil.rmtree(d, ignore_errors=True)
    shutil.copytree(os.path.join(ROOT, source), d)
    src = os.path.join(ROOT, source, "pytorch_model.bin")
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(os.path.join(d, "pytorch_model.bin"), "w",
                                                        zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            zout.writestr(info.filename, zin.read(info.filename))


def main():
    w = make_weights()
    prefixed = {"transformer." + k: v for k, v in w.items()}
    write_dir("tiny", prefixed)
    write_dir("tiny_noprefix_lmhead", dict(w, **{"lm_head.weight": w["wte.weight"]}))
    write_dir("tiny_f16", rounded(w, "F16"), dtype="F16")
    write_dir("tiny_bf16", rounded(w, "BF16"), dtype="BF16")
    write_dir("tiny_npositions", prefixed, config_extra={"n_ctx": None})
    write_dir("tiny_zip", prefixed, torch_format="zip")
    write_dir("tiny_legacy", prefixed, torch_format="legacy")
    write_deflated_copy("tiny_zip", "tiny_zip_deflated")

    sequences = [[9, 10, 11, 12, 13, 14, 15, 16, 17], [25], [5, 6, 7, 8, 30, 31, 32, 33, 34, 35, 36]]
    golden = {"sequences": []}
    for ids in sequences:
        golden["sequences"].append({
            "ids": ids,
            "logits": forward(w, ids).tolist(),
            "logits_f16": forward(rounded(w, "F16"), ids).tolist(),
            "logits_bf16": forward(rounded(w, "BF16"), ids).tolist(),
        })
    with open(os.path.join(ROOT, "golden_logits.json"), "w") as f:
        json.dump(golden, f)


if __name__ == "__main__":
    main()
