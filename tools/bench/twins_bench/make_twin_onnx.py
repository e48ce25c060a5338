#!/usr/bin/python3
"""Writes a model folder for one of the ONNX engines with random weights, in the shape of the
native fixture the twins benchmark times beside it, so that both engines do the same work on
the same audio. The folder holds what the engine's loader looks for (graph file names,
metadata, vocabulary); the graphs compute the family's real layers, not trained ones.

    make_twin_onnx.py --family sensevoice --type int8 --out DIR [--layers N ...]

"int8" replaces every weight product by the dynamic-quantisation pattern (as the published
int8 exports do), "f32" keeps float products.
"""
import argparse
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet_bench"))
from make_encoder_onnx import Builder  # noqa: E402


def save(b, name, inputs, outputs, path, meta=None):
    graph = helper.make_graph(b.nodes, name, inputs, outputs, b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    if meta:
        helper.set_model_props(model, {k: str(v) for k, v in meta.items()})
    onnx.save_model(model, path)


def i64(b, *v):
    return b.const(np.array(v, dtype=np.int64), "i")


# --- SenseVoice: SANM encoder (self-attention with an FSMN memory on the values) ----------

def sanm_layer(b, x, d_in, d, H, f, K, first):
    dk = d // H
    h = b.layer_norm(x, d_in)
    qkv = b.linear(h, d_in, 3 * d)
    q = b.slice(qkv, [0], [d], [2])
    k = b.slice(qkv, [d], [2 * d], [2])
    v = b.slice(qkv, [2 * d], [3 * d], [2])
    # The memory: a depthwise convolution over time on the values, plus the values.
    kernel = (b.rng.standard_normal((d, 1, K), dtype=np.float32) / math.sqrt(K)).astype(np.float32)
    m = b.op("Conv", [b.op("Transpose", [v], perm=[0, 2, 1]), b.const(kernel, "fsmn")], group=d,
             kernel_shape=[K], pads=[(K - 1) // 2, (K - 1) // 2])
    memory = b.op("Add", [b.op("Transpose", [m], perm=[0, 2, 1]), v])
    heads = lambda t: b.op("Reshape", [t, i64(b, 0, -1, H, dk)])
    qh = b.op("Transpose", [heads(q)], perm=[0, 2, 1, 3])
    kh = b.op("Transpose", [heads(k)], perm=[0, 2, 3, 1])
    vh = b.op("Transpose", [heads(v)], perm=[0, 2, 1, 3])
    s = b.op("Mul", [b.op("MatMul", [qh, kh]), b.const(np.array(1.0 / math.sqrt(dk), dtype=np.float32))])
    o = b.op("MatMul", [b.op("Softmax", [s], axis=-1), vh])
    o = b.op("Reshape", [b.op("Transpose", [o], perm=[0, 2, 1, 3]), i64(b, 0, -1, d)])
    a = b.op("Add", [b.linear(o, d, d), memory])
    x = a if first else b.op("Add", [x, a])
    ff = b.linear(b.op("Relu", [b.linear(b.layer_norm(x, d), d, f)]), f, d)
    return b.op("Add", [x, ff])


def sensevoice(b, out, a):
    d, H, f, K, din, V = 512, 4, 2048, 11, 560, a.vocab
    x = "x"
    # The four query rows (language, event and emotion, text normalisation) in front.
    embed = b.const(b.vec((16, din), 0.5), "embed")
    rows = b.op("Concat", [b.op("Cast", ["language"], to=TensorProto.INT64), i64(b, 1, 2),
                           b.op("Cast", ["text_norm"], to=TensorProto.INT64)], axis=0)
    prefix = b.op("Unsqueeze", [b.op("Gather", [embed, rows], axis=0), i64(b, 0)])
    x = b.op("Concat", [prefix, x], axis=1)
    n = b.op("Shape", [x], start=1, end=2)
    pos = b.slice_dynamic(b.const(position_table(din, 4096), "pos"), n)
    x = b.op("Add", [b.op("Mul", [x, b.const(np.array(math.sqrt(d), dtype=np.float32))]), pos])
    x = sanm_layer(b, x, din, d, H, f, K, True)
    for _ in range(a.layers - 1):
        b.quantised_inputs.clear()
        x = sanm_layer(b, x, d, d, H, f, K, False)
    x = b.layer_norm(x, d)
    for _ in range(a.tp_layers):
        b.quantised_inputs.clear()
        x = sanm_layer(b, x, d, d, H, f, K, False)
    x = b.layer_norm(x, d)
    b.quantised_inputs.clear()
    b.nodes.append(helper.make_node("Identity", [b.linear(x, d, V)], ["logits"]))
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, "T", din])] + [
        helper.make_tensor_value_info(n, TensorProto.INT32, [1]) for n in ("x_length", "language", "text_norm")]
    meta = {"vocab_size": V, "lfr_window_size": 7, "lfr_window_shift": 6, "normalize_samples": 0,
            "neg_mean": ",".join(["0"] * din), "inv_stddev": ",".join(["1"] * din)}
    name = "model.int8.onnx" if a.type == "int8" else "model.onnx"
    save(b, "sensevoice", inputs, [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "N", V])],
         os.path.join(out, name), meta)
    with open(os.path.join(out, "tokens.txt"), "w", encoding="utf-8") as fh:
        fh.write("<blank> 0\n" + "".join(f"\u2581w{i} {i}\n" for i in range(1, V)))


def position_table(d, count):
    half = d // 2
    inv = np.exp(np.arange(half) * (-9.210340371976184 / (half - 1)))
    p = np.arange(1, count + 1)[:, None] * inv[None, :]
    return np.concatenate([np.sin(p), np.cos(p)], axis=1).astype(np.float32)


def slice_dynamic(self, table, n):
    """The first n rows of a constant table (n an int64 [1] tensor)."""
    return self.op("Slice", [table, self.const(np.array([0], dtype=np.int64), "s"), n,
                             self.const(np.array([0], dtype=np.int64), "s")])


Builder.slice_dynamic = slice_dynamic


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--family", required=True, choices=["sensevoice"])
    ap.add_argument("--type", choices=["int8", "f32"], required=True)
    ap.add_argument("--layers", type=int, required=True)
    ap.add_argument("--tp-layers", type=int, default=0)
    ap.add_argument("--vocab", type=int, required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    b = Builder(a.type == "int8", np.random.default_rng(11))
    {"sensevoice": sensevoice}[a.family](b, a.out, a)


if __name__ == "__main__":
    main()
