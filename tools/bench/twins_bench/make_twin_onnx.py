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


# --- GigaAM: conformer with rotary attention over a two-step 1-d subsampling, CTC head ---

def rotary(b, x, cos, sin, H, hd):
    """NeoX-style rotation of [1, T, d] in heads of hd: x * cos + rotate_half(x) * sin."""
    xh = b.op("Reshape", [x, i64(b, 0, -1, H, hd)])
    half = hd // 2
    x1 = b.slice(xh, [0], [half], [3])
    x2 = b.slice(xh, [half], [hd], [3])
    rot = b.op("Concat", [b.op("Neg", [x2]), x1], axis=3)
    y = b.op("Add", [b.op("Mul", [xh, cos]), b.op("Mul", [rot, sin])])
    return b.op("Reshape", [y, i64(b, 0, -1, H * hd)])


def conformer_layer(b, x, d, H, f, K, cos, sin):
    hd = d // H
    half = b.const(np.array(0.5, dtype=np.float32))
    ff = lambda x: b.op("Add", [x, b.op("Mul", [b.linear(b.swish(b.linear(b.layer_norm(x, d), d, f)), f, d), half])])
    x = ff(x)
    b.quantised_inputs.clear()
    y = b.layer_norm(x, d)
    r = rotary(b, y, cos, sin, H, hd)
    heads = lambda t, perm: b.op("Transpose", [b.op("Reshape", [t, i64(b, 0, -1, H, hd)])], perm=perm)
    q = heads(b.linear(r, d, d), [0, 2, 1, 3])
    k = heads(b.linear(r, d, d), [0, 2, 3, 1])
    v = heads(b.linear(y, d, d), [0, 2, 1, 3])
    s = b.op("Mul", [b.op("MatMul", [q, k]), b.const(np.array(1.0 / math.sqrt(hd), dtype=np.float32))])
    o = b.op("MatMul", [b.op("Softmax", [s], axis=-1), v])
    o = b.op("Reshape", [b.op("Transpose", [o], perm=[0, 2, 1, 3]), i64(b, 0, -1, d)])
    x = b.op("Add", [x, b.linear(o, d, d)])
    b.quantised_inputs.clear()
    y = b.linear(b.layer_norm(x, d), d, 2 * d)
    g = b.op("Mul", [b.slice(y, [0], [d], [2]), b.op("Sigmoid", [b.slice(y, [d], [2 * d], [2])])])
    kernel = (b.rng.standard_normal((d, 1, K), dtype=np.float32) / math.sqrt(K)).astype(np.float32)
    c = b.op("Conv", [b.op("Transpose", [g], perm=[0, 2, 1]), b.const(kernel, "dw"), b.const(b.vec(d), "dwb")],
             group=d, kernel_shape=[K], pads=[(K - 1) // 2, (K - 1) // 2])
    c = b.swish(b.layer_norm(b.op("Transpose", [c], perm=[0, 2, 1]), d))
    x = b.op("Add", [x, b.linear(c, d, d)])
    b.quantised_inputs.clear()
    x = ff(x)
    b.quantised_inputs.clear()
    return b.layer_norm(x, d)


def gigaam(b, out, a):
    d, H, f, K, mels, S, V = 768, 16, 3072, 5, 64, 5, a.vocab
    hd = d // H
    conv = lambda x, cin: b.op("Relu", [b.op("Conv", [x, b.const((b.rng.standard_normal((d, cin, S), dtype=np.float32) /
                                                                  math.sqrt(cin * S)).astype(np.float32), "sw"),
                                                     b.const(b.vec(d), "sb")],
                                              kernel_shape=[S], strides=[2], pads=[(S - 1) // 2, (S - 1) // 2])])
    x = b.op("Transpose", [conv(conv("features", mels), d)], perm=[0, 2, 1])  # [1, T, d]
    n = b.op("Shape", [x], start=1, end=2)
    inv = 1.0 / (5000.0 ** (np.arange(0, hd, 2) / hd))
    ang = np.arange(4096)[:, None] * inv[None, :]
    ang = np.concatenate([ang, ang], axis=1)
    table = lambda fn: b.op("Unsqueeze", [b.slice_dynamic(b.const(fn(ang).astype(np.float32), "rope"), n), i64(b, 0, 2)])
    cos, sin = table(np.cos), table(np.sin)  # [1, T, 1, hd]
    for _ in range(a.layers):
        b.quantised_inputs.clear()
        x = conformer_layer(b, x, d, H, f, K, cos, sin)
    b.quantised_inputs.clear()
    logp = b.op("LogSoftmax", [b.linear(x, d, V + 1)], axis=-1)
    b.nodes.append(helper.make_node("Identity", [logp], ["log_probs"]))
    name = "model.int8.onnx" if a.type == "int8" else "model.onnx"
    save(b, "gigaam", [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, mels, "F"]),
                       helper.make_tensor_value_info("feature_lengths", TensorProto.INT64, [1])],
         [helper.make_tensor_value_info("log_probs", TensorProto.FLOAT, [1, "T", V + 1])], os.path.join(out, name))
    with open(os.path.join(out, "vocab.txt"), "w", encoding="utf-8") as fh:
        fh.write("".join(f"\u2581w{i} {i}\n" for i in range(V)) + f"<blk> {V}\n")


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
    ap.add_argument("--family", required=True, choices=["sensevoice", "gigaam"])
    ap.add_argument("--type", choices=["int8", "f32"], required=True)
    ap.add_argument("--layers", type=int, required=True)
    ap.add_argument("--tp-layers", type=int, default=0)
    ap.add_argument("--vocab", type=int, required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    b = Builder(a.type == "int8", np.random.default_rng(11))
    {"sensevoice": sensevoice, "gigaam": gigaam}[a.family](b, a.out, a)


if __name__ == "__main__":
    main()
