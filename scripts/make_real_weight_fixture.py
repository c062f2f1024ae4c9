#!/usr/bin/python3
"""Writes tests/fixtures/real_weights/golden.json: what GPT-2's real weights give, from a reference of its own.

Run by hand: taskset -c CORE /usr/bin/python3 scripts/make_real_weight_fixture.py MODELS
where MODELS holds distilbert_distilgpt2 and openai-community_gpt2, each a
model directory as the hub serves it (config.json, model.safetensors,
vocab.json, merges.txt). It needs Debian's python3-torch and python3-regex.

For each model and each text of the table the fixture holds the token ids
(GPT-2's byte-level BPE from scripts/make_bpe_fixture.py, written there from
the published algorithm, reading the model's own vocab.json and merges.txt),
the log-probability of every token after the first given the ones before it,
and, for the prompts, 30 greedy ids with the gap between the first and the
second logit at each step (where the gap is small, a rounding error may
change the choice). The forward is GPT-2's, written here in float64 from
the published architecture: token and position embeddings, pre-norm blocks of
causal self-attention and a tanh-GELU MLP, a final layer norm, and the output
matrix tied to the token embedding. It reads model.safetensors with its own
parser, so neither the weights' loader nor the forward is the C++ one. The
weights are never written to the fixture.
"""
import json
import math
import os
import struct
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_bpe_fixture import TEXTS, ReferenceBpe  # noqa: E402

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "fixtures", "real_weights")
MODELS = ["distilbert_distilgpt2", "openai-community_gpt2"]
# Texts of the tokenizer table scored token by token: English prose, code,
# whitespace runs, contractions, numbers, Chinese and emoji.
SCORED = ["prose", "code", "space_runs", "contractions", "numbers", "chinese", "emoji"]
# Prompts the greedy continuations start from.
PROMPTS = ["prose", "code", "chinese"]
GREEDY_TOKENS = 30
DTYPES = {"F32": torch.float32, "F16": torch.float16, "BF16": torch.bfloat16}


def read_safetensors(path):
    """The tensors of a safetensors file as float64, keyed without a "transformer." prefix."""
    with open(path, "rb") as f:
        (length,) = struct.unpack("<Q", f.read(8))
        header = json.loads(f.read(length))
        data = f.read()
    tensors = {}
    for key, entry in header.items():
        if key == "__metadata__":
            continue
        begin, end = entry["data_offsets"]
        tensor = torch.frombuffer(bytearray(data[begin:end]), dtype=DTYPES[entry["dtype"]]).reshape(entry["shape"])
        tensors[key.removeprefix("transformer.")] = tensor.to(torch.float64)
    return tensors


class ReferenceGpt2:
    """GPT-2 in float64, with a key/value cache of its own."""

    def __init__(self, model_dir):
        with open(os.path.join(model_dir, "config.json"), encoding="utf-8") as f:
            self.config = json.load(f)
        self.w = read_safetensors(os.path.join(model_dir, "model.safetensors"))
        self.n_layer = self.config["n_layer"]
        self.n_head = self.config["n_head"]
        self.eps = self.config.get("layer_norm_epsilon", 1e-5)

    def norm(self, x, name):
        return torch.nn.functional.layer_norm(x, x.shape[-1:], self.w[name + ".weight"], self.w[name + ".bias"], self.eps)

    def linear(self, x, name):
        # GPT-2's projections are stored [in, out].
        return x @ self.w[name + ".weight"] + self.w[name + ".bias"]

    def forward(self, ids, cache):
        """Logits [L, V] of ids continuing the positions in `cache` (a list of (keys, values) per layer)."""
        fresh = not cache
        past = 0 if fresh else cache[0][0].shape[1]
        L = len(ids)
        x = self.w["wte.weight"][torch.tensor(ids)] + self.w["wpe.weight"][past:past + L]
        E = x.shape[-1]
        hd = E // self.n_head
        for i in range(self.n_layer):
            p = f"h.{i}."
            qkv = self.linear(self.norm(x, p + "ln_1"), p + "attn.c_attn")
            q, k, v = (t.reshape(L, self.n_head, hd).transpose(0, 1) for t in qkv.split(E, dim=-1))
            if fresh:
                cache.append((k, v))
            else:
                k = torch.cat([cache[i][0], k], dim=1)
                v = torch.cat([cache[i][1], v], dim=1)
                cache[i] = (k, v)
            att = (q @ k.transpose(1, 2)) / math.sqrt(hd)  # [H, L, past + L]
            hidden = torch.ones(L, past + L, dtype=torch.bool).triu(past + 1)
            att = att.masked_fill(hidden, float("-inf")).softmax(-1)
            y = (att @ v).transpose(0, 1).reshape(L, E)
            x = x + self.linear(y, p + "attn.c_proj")
            m = self.linear(self.norm(x, p + "ln_2"), p + "mlp.c_fc")
            m = 0.5 * m * (1.0 + torch.tanh(math.sqrt(2.0 / math.pi) * (m + 0.044715 * m.pow(3))))
            x = x + self.linear(m, p + "mlp.c_proj")
        return self.norm(x, "ln_f") @ self.w["wte.weight"].T

    def token_logprobs(self, ids):
        logp = self.forward(ids, []).log_softmax(-1)
        return [logp[i - 1, ids[i]].item() for i in range(1, len(ids))]

    def greedy(self, ids, count):
        cache = []
        logits = self.forward(ids, cache)[-1]
        out, gaps = [], []
        for _ in range(count):
            top = logits.topk(2)
            gaps.append(round((top.values[0] - top.values[1]).item(), 6))
            out.append(int(top.indices[0]))
            logits = self.forward([out[-1]], cache)[-1]
        return out, gaps


def main():
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} MODELS (a directory holding {' and '.join(MODELS)})")
    texts = dict(TEXTS)
    torch.set_num_threads(1)
    fixture = {"script": "scripts/make_real_weight_fixture.py", "torch": torch.__version__, "models": {}}
    for name in MODELS:
        model_dir = os.path.join(sys.argv[1], name)
        bpe = ReferenceBpe(os.path.join(model_dir, "vocab.json"), os.path.join(model_dir, "merges.txt"))
        model = ReferenceGpt2(model_dir)
        entry = {"safetensors_bytes": os.path.getsize(os.path.join(model_dir, "model.safetensors")), "texts": []}
        for text_name in SCORED:
            ids = bpe.encode(texts[text_name])
            case = {"name": text_name, "text": texts[text_name], "ids": ids, "logprobs": model.token_logprobs(ids)}
            if text_name in PROMPTS:
                case["greedy"], case["greedy_gaps"] = model.greedy(ids, GREEDY_TOKENS)
            print(f"{name} {text_name}: {len(ids)} tokens, mean log-probability "
                  f"{sum(case['logprobs']) / len(case['logprobs']):.4f}"
                  + (f", smallest greedy gap {min(case['greedy_gaps']):.4f}" if "greedy" in case else ""))
            entry["texts"].append(case)
        fixture["models"][name] = entry
    os.makedirs(ROOT, exist_ok=True)
    path = os.path.join(ROOT, "golden.json")
    with open(path + ".part", "w", encoding="utf-8") as f:
        # One text a line, so that a change shows as the texts it touches.
        f.write(json.dumps({k: v for k, v in fixture.items() if k != "models"}, ensure_ascii=True)[:-1])
        f.write(', "models": {')
        for k, (name, entry) in enumerate(fixture["models"].items()):
            f.write(("," if k else "") + f'\n {json.dumps(name)}: {{"safetensors_bytes": {entry["safetensors_bytes"]}, '
                    '"texts": [\n')
            f.write(",\n".join("  " + json.dumps(case, ensure_ascii=True) for case in entry["texts"]))
            f.write("\n ]}")
        f.write("\n}}\n")
    os.replace(path + ".part", path)
    print(f"wrote {os.path.normpath(path)}")


if __name__ == "__main__":
    main()
