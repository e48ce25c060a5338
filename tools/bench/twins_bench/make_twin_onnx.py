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
import json
import math
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "parakeet_bench"))
from make_encoder_onnx import Builder, attention, conv_module, feed_forward, subsampling  # noqa: E402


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


# --- The encoder-decoder families (Canary, Cohere): a mel front end, the FastConformer encoder
# of the parakeet graph and a pre-norm transformer decoder. Their decoders are rigged the same
# way as the native twin's: the learned positions dominate each step's state, and the token
# embedding (with Canary's head, the same matrix) holds a one at each position where a token is
# to follow, so that greedy decoding emits the given chain and then the end token whatever the
# random layers compute. Both engines then take the same number of steps.

RIG_POSITION_GAIN = 100.0
RIG_OUT_SCALE = 0.01  # the layers' output products, kept small beside the positions


def hann_symmetric(n):
    return (0.5 - 0.5 * np.cos(2 * np.pi * np.arange(n) / (n - 1))).astype(np.float32)


def mel_filterbank(M, n_fft, sr):
    mel = lambda f: 2595.0 * np.log10(1.0 + f / 700.0)
    hz = lambda m: 700.0 * (10 ** (m / 2595.0) - 1.0)
    edges = hz(np.linspace(mel(0.0), mel(sr / 2), M + 2))
    bins = np.linspace(0, sr / 2, n_fft // 2 + 1)
    fb = np.zeros((M, n_fft // 2 + 1), dtype=np.float32)
    for m in range(M):
        lo, c, hi = edges[m], edges[m + 1], edges[m + 2]
        fb[m] = np.maximum(0, np.minimum((bins - lo) / (c - lo), (hi - bins) / (hi - c)))
    return fb


def mel_frontend(b, wave, M=128):
    """[1, N] samples to [1, M, N / 160 + 1] normalised log-mel features: pre-emphasis, a
    centred 512-point STFT of a 400-sample Hann window (as one strided convolution), the
    power spectrum, the filterbank, the log and per-feature normalisation over time."""
    n_fft, hop, win = 512, 160, 400
    first = b.slice(wave, [0], [1], [1])
    rest = b.op("Sub", [b.slice(wave, [1], [2 ** 62], [1]),
                        b.op("Mul", [b.slice(wave, [0], [-1], [1]), b.const(np.array(0.97, dtype=np.float32))])])
    x = b.op("Unsqueeze", [b.op("Concat", [first, rest], axis=1), i64(b, 1)])
    x = b.op("Pad", [x, i64(b, 0, 0, n_fft // 2, 0, 0, n_fft // 2)], mode="reflect")
    w = np.zeros(n_fft, dtype=np.float32)
    w[(n_fft - win) // 2:(n_fft - win) // 2 + win] = hann_symmetric(win)
    k = np.arange(n_fft // 2 + 1)[:, None] * np.arange(n_fft)[None, :] * 2 * np.pi / n_fft
    basis = np.concatenate([np.cos(k) * w, -np.sin(k) * w]).astype(np.float32)[:, None, :]
    spec = b.op("Conv", [x, b.const(basis, "stft")], strides=[hop], kernel_shape=[n_fft])
    bins = n_fft // 2 + 1
    re, im = b.slice(spec, [0], [bins], [1]), b.slice(spec, [bins], [2 * bins], [1])
    power = b.op("Add", [b.op("Mul", [re, re]), b.op("Mul", [im, im])])
    mel = b.op("MatMul", [b.const(mel_filterbank(M, n_fft, 16000), "fb"), power])
    logmel = b.op("Log", [b.op("Add", [mel, b.const(np.array(2.0 ** -24, dtype=np.float32))])])
    mean = b.op("ReduceMean", [logmel], axes=[2], keepdims=1)
    centred = b.op("Sub", [logmel, mean])
    std = b.op("Sqrt", [b.op("ReduceMean", [b.op("Mul", [centred, centred])], axes=[2], keepdims=1)])
    return b.op("Div", [centred, b.op("Add", [std, b.const(np.array(1e-5, dtype=np.float32))])])


def fixed_linear(b, x, w, bias):
    """x [.., in] times the given [in, out] matrix, plus bias (None: none); int8 as linear()."""
    if b.quantised:
        if x not in b.quantised_inputs:
            b.quantised_inputs[x] = b.op("DynamicQuantizeLinear", [x], "xq", n_out=3)
        xq, xs, xz = b.quantised_inputs[x]
        ws = np.float32(max(np.abs(w).max(), 1e-12) / 127.0)
        wq = np.clip(np.round(w / ws), -127, 127).astype(np.int8)
        acc = b.op("MatMulInteger", [xq, b.const(wq, "wq"), xz, b.const(np.int8(0), "wz")])
        y = b.op("Mul", [b.op("Cast", [acc], to=TensorProto.FLOAT),
                         b.op("Mul", [xs, b.const(np.array(ws, dtype=np.float32), "ws")])])
    else:
        y = b.op("MatMul", [x, b.const(w.astype(np.float32), "w")])
    return y if bias is None else b.op("Add", [y, b.const(bias.astype(np.float32), "b")])


def scaled_linear(b, x, d_in, d_out, scale):
    return fixed_linear(b, x, b.weight(d_in, d_out) * np.float32(scale), b.vec(d_out))


def fixed_norm(b, x, d):
    """The rigged norms: weight one, no shift."""
    return b.op("LayerNormalization", [x, b.const(np.ones(d, dtype=np.float32), "g1"),
                                       b.const(np.zeros(d, dtype=np.float32), "b0")], axis=-1, epsilon=1e-5)


def rig_tables(a, V, D, P):
    """The token embedding [V, D] and the learned positions [P, D] of the rig; the positions
    are shifted by --shift rows so that a prompt shorter than the native engine's lands on the
    same rows."""
    chain = [int(t) for t in a.chain.split(",")]
    E = np.zeros((V, D), dtype=np.float32)
    for i, t in enumerate(chain):
        E[t, a.first_position + i] = 1.0
    pos = np.zeros((P, D), dtype=np.float32)
    for q in range(P):
        if q + a.shift < D:
            pos[q, q + a.shift] = RIG_POSITION_GAIN
    return E, pos


def heads_of(b, t, H, dk):
    return b.op("Transpose", [b.op("Reshape", [t, i64(b, 0, -1, H, dk)])], perm=[0, 2, 1, 3])


def merge_heads(b, o, d):
    return b.op("Reshape", [b.op("Transpose", [o], perm=[0, 2, 1, 3]), i64(b, 0, -1, d)])


def attend_masked(b, q, k, v, dk, mask=None):
    """q [1, H, Tq, dk] over k, v [1, H, Tk, dk], with an additive mask: the heads unmerged."""
    s = b.op("Mul", [b.op("MatMul", [q, b.op("Transpose", [k], perm=[0, 1, 3, 2])]),
                     b.const(np.array(1.0 / math.sqrt(dk), dtype=np.float32))])
    if mask is not None:
        s = b.op("Add", [s, mask])
    return b.op("MatMul", [b.op("Softmax", [s], axis=-1), v])


def conformer_encoder(b, mel, frames, d, H, f, K, C, layers):
    """The parakeet graph's encoder over a fixed frame count: [1, T, d] and T."""
    T = frames
    for _ in range(3):
        T = (T - 1) // 2 + 1
    x = subsampling(b, mel, C, d)
    pos = b.const(relative_table(d, T), "relpos")
    for _ in range(layers):
        b.quantised_inputs.clear()
        x = feed_forward(b, x, d, f)
        x = attention(b, x, pos, d, H, T)
        x = conv_module(b, x, d, K, T)
        x = feed_forward(b, x, d, f)
        x = b.layer_norm(x, d)
    b.quantised_inputs.clear()
    return x, T


def relative_table(d, T):
    p = (T - 1 - np.arange(2 * T - 1))[:, None]
    w = np.exp(-9.2103405 * np.arange(0, d, 2) / d)[None, :]
    t = np.zeros((2 * T - 1, d), dtype=np.float32)
    t[:, 0::2], t[:, 1::2] = np.sin(p * w), np.cos(p * w)
    return t


def write_vocab(path, pieces):
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("".join(f"{p} {i}\n" for i, p in enumerate(pieces)))


def canary(b, out, a):
    """nemo128.onnx (samples to features), encoder-model (features to the projected encoder
    output and its mask) and decoder-model: the ids after the memory of every layer's input
    (as the published exports carry it: each step projects the keys and values of every
    earlier position and of the encoder output again)."""
    pieces = open(a.pieces, encoding="utf-8").read().split("\n")[:-1]
    V, E_d, D, H, G, L = len(pieces), a.enc_width, a.dec_width, 8, 4 * a.dec_width, a.dec_layers
    frames = a.samples // 160 + 1
    # The preprocessor.
    feats = mel_frontend(b, "waveforms")
    b.nodes.append(helper.make_node("Identity", [feats], ["features"]))
    b.nodes.append(helper.make_node("Shape", ["features"], ["features_lens"], start=2, end=3))
    save(b, "preprocessor", [helper.make_tensor_value_info("waveforms", TensorProto.FLOAT, [1, "N"]),
                             helper.make_tensor_value_info("waveforms_lens", TensorProto.INT64, [1])],
         [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, 128, "F"]),
          helper.make_tensor_value_info("features_lens", TensorProto.INT64, [1])], os.path.join(out, "nemo128.onnx"))
    # The encoder.
    b.nodes, b.inits = [], []
    x, T = conformer_encoder(b, "audio_signal", frames, E_d, 8, 4 * E_d, 9, 256, a.enc_layers)
    x = b.linear(x, E_d, D)
    b.nodes.append(helper.make_node("Identity", [x], ["encoder_embeddings"]))
    sub = "length"
    for _ in range(3):
        sub = b.op("Add", [b.op("Div", [b.op("Sub", [sub, i64(b, 1)]), i64(b, 2)]), i64(b, 1)])
    mask = b.op("Less", [b.op("Unsqueeze", [b.op("Range", [b.const(np.array(0, dtype=np.int64)),
                                                            b.const(np.array(T, dtype=np.int64)),
                                                            b.const(np.array(1, dtype=np.int64))]), i64(b, 0)]),
                         b.op("Unsqueeze", [sub, i64(b, 1)])])
    b.nodes.append(helper.make_node("Cast", [mask], ["encoder_mask"], to=TensorProto.INT64))
    enc_name = "encoder-model.int8.onnx" if a.type == "int8" else "encoder-model.onnx"
    save(b, "encoder", [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, 128, frames]),
                        helper.make_tensor_value_info("length", TensorProto.INT64, [1])],
         [helper.make_tensor_value_info("encoder_embeddings", TensorProto.FLOAT, [1, T, D]),
          helper.make_tensor_value_info("encoder_mask", TensorProto.INT64, [1, T])], os.path.join(out, enc_name))
    # The decoder.
    b.nodes, b.inits = [], []
    b.quantised_inputs.clear()
    E, pos_table = rig_tables(a, V, D, a.max_position)
    dk = D // H
    past = b.op("Shape", ["decoder_mems"], start=2, end=3)
    n = b.op("Shape", ["input_ids"], start=1, end=2)
    total = b.op("Add", [past, n])
    pos = b.op("Slice", [b.const(pos_table, "pos"), past, total, i64(b, 0)])
    h = fixed_norm(b, b.op("Add", [b.op("Gather", [b.const(E, "embed"), "input_ids"], axis=0), pos]), D)
    ones = b.op("ConstantOfShape", [b.op("Concat", [n, total], axis=0)],
                value=helper.make_tensor("one", TensorProto.FLOAT, [1], [1.0]))
    tri = b.op("Trilu", [ones, b.op("Squeeze", [past, i64(b, 0)])], upper=0)
    mask = b.op("Mul", [b.op("Sub", [tri, b.const(np.array(1.0, dtype=np.float32))]),
                        b.const(np.array(1e9, dtype=np.float32))])
    states = []
    for i in range(L):
        b.quantised_inputs.clear()
        full = b.op("Concat", [b.op("Gather", ["decoder_mems", b.const(np.array(i, dtype=np.int64))], axis=0), h], axis=1)
        states.append(full)
        fn = b.layer_norm(full, D)
        hn = b.op("Slice", [fn, past, total, i64(b, 1)])
        q, k, v = heads_of(b, b.linear(hn, D, D), H, dk), heads_of(b, b.linear(fn, D, D), H, dk), \
            heads_of(b, b.linear(fn, D, D), H, dk)
        h = b.op("Add", [h, scaled_linear(b, merge_heads(b, attend_masked(b, q, k, v, dk, mask), D), D, D,
                                          RIG_OUT_SCALE)])
        q = heads_of(b, b.linear(b.layer_norm(h, D), D, D), H, dk)
        k = heads_of(b, b.linear("encoder_embeddings", D, D), H, dk)
        v = heads_of(b, b.linear("encoder_embeddings", D, D), H, dk)
        h = b.op("Add", [h, scaled_linear(b, merge_heads(b, attend_masked(b, q, k, v, dk), D), D, D, RIG_OUT_SCALE)])
        ff = b.op("Relu", [b.linear(b.layer_norm(h, D), D, G)])
        h = b.op("Add", [h, scaled_linear(b, ff, G, D, RIG_OUT_SCALE)])
    states.append(b.op("Concat", [b.op("Gather", ["decoder_mems", b.const(np.array(L, dtype=np.int64))], axis=0), h],
                       axis=1))
    b.nodes.append(helper.make_node("Concat", [b.op("Unsqueeze", [s, i64(b, 0)]) for s in states],
                                    ["decoder_hidden_states"], axis=0))
    b.quantised_inputs.clear()
    logits = fixed_linear(b, fixed_norm(b, h, D), E.T.copy(), np.zeros(V, dtype=np.float32))
    b.nodes.append(helper.make_node("Identity", [logits], ["logits"]))
    dec_name = "decoder-model.int8.onnx" if a.type == "int8" else "decoder-model.onnx"
    save(b, "decoder", [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, "n"]),
                        helper.make_tensor_value_info("encoder_embeddings", TensorProto.FLOAT, [1, T, D]),
                        helper.make_tensor_value_info("encoder_mask", TensorProto.INT64, [1, T]),
                        helper.make_tensor_value_info("decoder_mems", TensorProto.FLOAT, [L + 1, 1, "past", D])],
         [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", V]),
          helper.make_tensor_value_info("decoder_hidden_states", TensorProto.FLOAT, [L + 1, 1, "all", D])],
         os.path.join(out, dec_name))
    write_vocab(os.path.join(out, "vocab.txt"), pieces)


def cohere(b, out, a):
    """cohere-encoder (samples to every decoder layer's cross keys and values) and
    cohere-decoder over a fixed self-attention cache of max_position rows per layer, written
    at the given offset; the head is the token embedding."""
    pieces = open(a.pieces, encoding="utf-8").read().split("\n")[:-1]
    V, E_d, D, H, G, L, P = len(pieces), a.enc_width, a.dec_width, 8, 4 * a.dec_width, a.dec_layers, a.max_position
    dk = D // H
    frames = a.samples // 160 + 1
    feats = mel_frontend(b, "audio")
    x, T = conformer_encoder(b, feats, frames, E_d, a.enc_heads, 4 * E_d, 9, 256, a.enc_layers)
    x = b.linear(x, E_d, D)
    ks, vs = [], []
    for _ in range(L):
        ks.append(b.op("Unsqueeze", [heads_of(b, b.linear(x, D, D), H, dk), i64(b, 0)]))
        vs.append(b.op("Unsqueeze", [heads_of(b, b.linear(x, D, D), H, dk), i64(b, 0)]))
    b.nodes.append(helper.make_node("Concat", ks, ["n_layer_cross_k"], axis=0))
    b.nodes.append(helper.make_node("Concat", vs, ["n_layer_cross_v"], axis=0))
    cross = [L, 1, H, T, dk]
    name = lambda part: f"cohere-{part}.int8.onnx" if a.type == "int8" else f"cohere-{part}.onnx"
    save(b, "encoder", [helper.make_tensor_value_info("audio", TensorProto.FLOAT, [1, a.samples])],
         [helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, cross),
          helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, cross)],
         os.path.join(out, name("encoder")))
    # The decoder.
    b.nodes, b.inits = [], []
    b.quantised_inputs.clear()
    E, pos_table = rig_tables(a, V, D, P)
    off = b.op("Unsqueeze", ["offset", i64(b, 0)])
    n = b.op("Shape", ["tokens"], start=1, end=2)
    end = b.op("Add", [off, n])
    pos = b.op("Slice", [b.const(pos_table, "pos"), off, end, i64(b, 0)])
    h = fixed_norm(b, b.op("Add", [b.op("Gather", [b.const(E, "embed"), "tokens"], axis=0), pos]), D)
    scalar = lambda v: b.const(np.array(v, dtype=np.int64))
    rows = b.op("Range", [scalar(0), scalar(P), scalar(1)])
    qpos = b.op("Add", [b.op("Range", [scalar(0), b.op("Squeeze", [n, i64(b, 0)]), scalar(1)]), "offset"])
    allowed = b.op("LessOrEqual", [b.op("Unsqueeze", [rows, i64(b, 0)]), b.op("Unsqueeze", [qpos, i64(b, 1)])])
    mask = b.op("Where", [allowed, b.const(np.array(0.0, dtype=np.float32)), b.const(np.array(-1e9, dtype=np.float32))])
    new_k, new_v = [], []
    for i in range(L):
        b.quantised_inputs.clear()
        hn = b.layer_norm(h, D)
        q = heads_of(b, b.linear(hn, D, D), H, dk)
        written = []
        for cache, t in (("in_n_layer_self_k_cache", b.linear(hn, D, D)), ("in_n_layer_self_v_cache", b.linear(hn, D, D))):
            c = b.op("Gather", [cache, scalar(i)], axis=0)  # [1, H, P, dk]
            written.append(b.op("Concat", [b.op("Slice", [c, i64(b, 0), off, i64(b, 2)]), heads_of(b, t, H, dk),
                                           b.op("Slice", [c, end, i64(b, P), i64(b, 2)])], axis=2))
        new_k.append(b.op("Unsqueeze", [written[0], i64(b, 0)]))
        new_v.append(b.op("Unsqueeze", [written[1], i64(b, 0)]))
        o = attend_masked(b, q, written[0], written[1], dk, mask)
        h = b.op("Add", [h, scaled_linear(b, merge_heads(b, o, D), D, D, RIG_OUT_SCALE)])
        q = heads_of(b, b.linear(b.layer_norm(h, D), D, D), H, dk)
        k = b.op("Gather", ["n_layer_cross_k", scalar(i)], axis=0)
        v = b.op("Gather", ["n_layer_cross_v", scalar(i)], axis=0)
        h = b.op("Add", [h, scaled_linear(b, merge_heads(b, attend_masked(b, q, k, v, dk), D), D, D, RIG_OUT_SCALE)])
        ff = b.op("Relu", [b.linear(b.layer_norm(h, D), D, G)])
        h = b.op("Add", [h, scaled_linear(b, ff, G, D, RIG_OUT_SCALE)])
    b.nodes.append(helper.make_node("Concat", new_k, ["out_n_layer_self_k_cache"], axis=0))
    b.nodes.append(helper.make_node("Concat", new_v, ["out_n_layer_self_v_cache"], axis=0))
    b.quantised_inputs.clear()
    logits = fixed_linear(b, fixed_norm(b, h, D), E.T.copy(), np.zeros(V, dtype=np.float32))
    b.nodes.append(helper.make_node("Identity", [logits], ["logits"]))
    cache = [L, 1, H, P, dk]
    save(b, "decoder", [helper.make_tensor_value_info("tokens", TensorProto.INT64, [1, "n"]),
                        helper.make_tensor_value_info("in_n_layer_self_k_cache", TensorProto.FLOAT, cache),
                        helper.make_tensor_value_info("in_n_layer_self_v_cache", TensorProto.FLOAT, cache),
                        helper.make_tensor_value_info("n_layer_cross_k", TensorProto.FLOAT, cross),
                        helper.make_tensor_value_info("n_layer_cross_v", TensorProto.FLOAT, cross),
                        helper.make_tensor_value_info("offset", TensorProto.INT64, [])],
         [helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, "n", V]),
          helper.make_tensor_value_info("out_n_layer_self_k_cache", TensorProto.FLOAT, cache),
          helper.make_tensor_value_info("out_n_layer_self_v_cache", TensorProto.FLOAT, cache)],
         os.path.join(out, name("decoder")))
    write_vocab(os.path.join(out, "tokens.txt"), pieces)
# --- Moonshine: a convolution stem and rotary encoder over raw samples, and a merged decoder
# stepped once per token with its key/value cache carried between runs ---------------------

def weight_const(b, w):
    """The builder's form of [in, out] weights: (name, per-tensor scale or None)."""
    w = w.astype(np.float32)
    if not b.quantised:
        return b.const(w, "w"), None
    peak = float(np.abs(w).max())
    ws = np.float32(peak / 127.0 if peak > 0 else 1.0)
    return b.const(np.clip(np.round(w / ws), -127, 127).astype(np.int8), "wq"), ws


def linear_with(b, x, w, bias=None, stored=None):
    """x times the given [in, out] weights (or ones already stored), in the builder's form."""
    name, ws = stored if stored is not None else weight_const(b, w)
    if ws is not None:
        if x not in b.quantised_inputs:
            b.quantised_inputs[x] = b.op("DynamicQuantizeLinear", [x], "xq", n_out=3)
        xq, xs, xz = b.quantised_inputs[x]
        acc = b.op("MatMulInteger", [xq, name, xz, b.const(np.int8(0), "wz")])
        y = b.op("Mul", [b.op("Cast", [acc], to=TensorProto.FLOAT),
                         b.op("Mul", [xs, b.const(np.array(ws, dtype=np.float32), "ws")])])
    else:
        y = b.op("MatMul", [x, name])
    if bias is not None:
        y = b.op("Add", [y, b.const(bias.astype(np.float32), "b")])
    return y


def norm(b, x, d, weight=None):
    """Layer norm without a shift; random scales unless given."""
    g = b.vec(d, 0.02, 1.0) if weight is None else weight.astype(np.float32)
    return b.op("LayerNormalization", [x, b.const(g, "g")], axis=-1, epsilon=1e-5)


def gelu(b, x):
    e = b.op("Erf", [b.op("Mul", [x, b.const(np.array(1 / math.sqrt(2), dtype=np.float32))])])
    return b.op("Mul", [b.op("Mul", [x, b.const(np.array(0.5, dtype=np.float32))]),
                        b.op("Add", [e, b.const(np.array(1.0, dtype=np.float32))])])


def rotate(b, x, cos, sin, hd, rot):
    """x [1, T, H, hd] rotated in its first rot dimensions (cos, sin broadcast to [.., rot])."""
    if rot < 2:
        return x
    half = rot // 2
    r = b.slice(x, [0], [rot], [3])
    rot_half = b.op("Concat", [b.op("Neg", [b.slice(r, [half], [rot], [3])]), b.slice(r, [0], [half], [3])], axis=3)
    r = b.op("Add", [b.op("Mul", [r, cos]), b.op("Mul", [rot_half, sin])])
    return r if rot == hd else b.op("Concat", [r, b.slice(x, [rot], [hd], [3])], axis=3)


def angles(hd, rot, theta, count):
    inv = 1.0 / (theta ** (np.arange(0, rot, 2) / rot))
    a = np.arange(count)[:, None] * inv[None, :]
    return np.concatenate([a, a], axis=1)


def attend(b, q, k, v, hd, width):
    """q [1, H, Tq, hd] over k, v [1, H, Tk, hd]: [1, Tq, width]."""
    s = b.op("Mul", [b.op("MatMul", [q, b.op("Transpose", [k], perm=[0, 1, 3, 2])]),
                     b.const(np.array(1.0 / math.sqrt(hd), dtype=np.float32))])
    o = b.op("MatMul", [b.op("Softmax", [s], axis=-1), v])
    return b.op("Reshape", [b.op("Transpose", [o], perm=[0, 2, 1, 3]), i64(b, 1, -1, width)])


def heads(b, t, H, hd):
    """[1, T, H * hd] -> [1, T, H, hd]."""
    return b.op("Reshape", [t, i64(b, 1, -1, H, hd)])


def moonshine_encoder(b, out, a):
    E, H, F, L = a.d_model, a.heads, a.enc_ffn, a.layers
    hd = E // H
    rot = int(hd * a.rotary) // 2 * 2
    C1 = 2 * E
    x = b.op("Unsqueeze", ["input_values", i64(b, 1)])  # [1, 1, N]
    w0 = (b.rng.standard_normal((E, 1, 127), dtype=np.float32) * 4 / math.sqrt(127)).astype(np.float32)
    x = b.op("Tanh", [b.op("Conv", [x, b.const(w0, "c0")], kernel_shape=[127], strides=[64])])  # [1, E, T1]
    # One group over all channels and frames, then a per-channel scale and shift.
    flat = b.op("Reshape", [x, i64(b, 1, -1)])
    x = b.op("Reshape", [b.op("LayerNormalization", [flat, b.op("Expand", [b.const(np.ones(1, np.float32), "one"),
                                                                             b.op("Shape", [flat], start=1)])],
                              axis=-1, epsilon=1e-5), i64(b, 1, E, -1)])
    x = b.op("Add", [b.op("Mul", [x, b.const(b.vec((E, 1), 0.02, 1.0), "gn")]), b.const(b.vec((E, 1)), "gb")])
    conv = lambda x, cin, cout, k, s: gelu(b, b.op("Conv", [x, b.const(
        (b.rng.standard_normal((cout, cin, k), dtype=np.float32) * 1.5 / math.sqrt(cin * k)).astype(np.float32), "cw"),
        b.const(b.vec(cout), "cb")], kernel_shape=[k], strides=[s]))
    x = conv(conv(x, E, C1, 7, 3), C1, E, 3, 2)
    x = b.op("Transpose", [x], perm=[0, 2, 1])  # [1, T, E]
    n = b.op("Shape", [x], start=1, end=2)
    ang = angles(hd, rot, 10000.0, 4096)
    table = lambda fn: b.op("Unsqueeze", [b.slice_dynamic(b.const(fn(ang).astype(np.float32), "rope"), n), i64(b, 0, 2)])
    cos, sin = table(np.cos), table(np.sin)
    for _ in range(L):
        b.quantised_inputs.clear()
        h = norm(b, x, E)
        q = b.op("Transpose", [rotate(b, heads(b, b.linear(h, E, E, bias=False), H, hd), cos, sin, hd, rot)],
                 perm=[0, 2, 1, 3])
        k = b.op("Transpose", [rotate(b, heads(b, b.linear(h, E, E, bias=False), H, hd), cos, sin, hd, rot)],
                 perm=[0, 2, 1, 3])
        v = b.op("Transpose", [heads(b, b.linear(h, E, E, bias=False), H, hd)], perm=[0, 2, 1, 3])
        x = b.op("Add", [x, b.linear(attend(b, q, k, v, hd, E), E, E, bias=False)])
        b.quantised_inputs.clear()
        h = gelu(b, b.linear(norm(b, x, E), E, F))
        x = b.op("Add", [x, b.linear(h, F, E)])
    b.nodes.append(helper.make_node("Identity", [norm(b, x, E)], ["last_hidden_state"]))
    save(b, "moonshine_encoder", [helper.make_tensor_value_info("input_values", TensorProto.FLOAT, [1, "N"])],
         [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [1, "T", E])],
         os.path.join(out, "encoder_model.onnx"))


def moonshine_rig(D, G, V, seq, start, end):
    """The decoder weights that spell `seq` then end, as the native fixture's rig writes them:
    token t is e_t - e_{t+D/2}; the first layer's feed-forward moves it to the next token."""
    half = D // 2
    emb = np.zeros((V, D), np.float32)
    for t in range(min(V, half)):
        emb[t, t], emb[t, t + half] = 1.0, -1.0
    nxt = {}
    prev = start
    for t in seq:
        nxt[prev] = t
        prev = t
    nxt[prev] = end
    fc1 = np.zeros((D, 2 * G), np.float32)  # [in, out]
    for t, n in nxt.items():
        fc1[t, n] = 1.0
        fc1[t + half, n + half] = 1.0
    b1 = np.zeros(2 * G, np.float32)
    b1[G:] = 10.0
    fc2 = np.zeros((G, D), np.float32)
    fc2[np.arange(D), np.arange(D)] = 1.0
    return emb, fc1, b1, fc2


def decoder_layer(b, x, j, D, H, G, rig, self_k, self_v, cross_k, cross_v, cos, sin, rot):
    """One decoder layer over [1, 1, D]; self_k/self_v [1, H, P, hd] hold the past. Returns
    (x, full self keys, full self values)."""
    hd = D // H
    ones = np.ones(D, np.float32) if rig else None
    zero = lambda r, c: np.zeros((r, c), np.float32)
    lin = lambda h, din, dout, w=None, bias=None: b.linear(h, din, dout, bias=False) if w is None else \
        linear_with(b, h, w, bias)
    b.quantised_inputs.clear()
    h = norm(b, x, D, ones)
    q = b.op("Transpose", [rotate(b, heads(b, lin(h, D, D), H, hd), cos, sin, hd, rot)], perm=[0, 2, 1, 3])
    k = b.op("Transpose", [rotate(b, heads(b, lin(h, D, D), H, hd), cos, sin, hd, rot)], perm=[0, 2, 1, 3])
    v = b.op("Transpose", [heads(b, lin(h, D, D), H, hd)], perm=[0, 2, 1, 3])
    k_all = b.op("Concat", [self_k, k], axis=2)
    v_all = b.op("Concat", [self_v, v], axis=2)
    a = attend(b, q, k_all, v_all, hd, D)
    x = b.op("Add", [x, lin(a, D, D, zero(D, D) if rig else None)])
    b.quantised_inputs.clear()
    cq = b.op("Transpose", [heads(b, lin(norm(b, x, D, ones), D, D), H, hd)], perm=[0, 2, 1, 3])
    a = attend(b, cq, cross_k, cross_v, hd, D)
    x = b.op("Add", [x, lin(a, D, D, zero(D, D) if rig else None)])
    b.quantised_inputs.clear()
    h = norm(b, x, D, ones)
    if rig is not None and j == 0:
        _, fc1, b1, fc2 = rig
        u = linear_with(b, h, fc1, b1)
    else:
        u = b.linear(h, D, 2 * G)
    g = b.op("Mul", [b.slice(u, [0], [G], [2]), b.swish(b.slice(u, [G], [2 * G], [2]))])
    if rig is not None:
        f = linear_with(b, g, rig[3] if j == 0 else zero(G, D), np.zeros(D, np.float32))
    else:
        f = b.linear(g, G, D)
    return b.op("Add", [x, f]), k_all, v_all


def moonshine_decoder(b, out, a, rig):
    D, H, G, L, V = a.d_model, a.heads, a.dec_ffn, a.layers, a.vocab
    hd = D // H
    rot = int(hd * a.rotary) // 2 * 2
    kv = lambda l, kind, part: f"past_key_values.{l}.{kind}.{part}"
    inputs = [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [1, 1]),
              helper.make_tensor_value_info("encoder_hidden_states", TensorProto.FLOAT, [1, "T", D]),
              helper.make_tensor_value_info("use_cache_branch", TensorProto.BOOL, [1])]
    for l in range(L):
        for kind in ("decoder", "encoder"):
            for part in ("key", "value"):
                inputs.append(helper.make_tensor_value_info(kv(l, kind, part), TensorProto.FLOAT,
                                                            ["B", H, f"P{kind}", hd]))
    # The cross keys and values: projected from the encoder output on the first step only,
    # carried after that (as the merged exports branch on use_cache_branch).
    cross_w = [(b.weight(D, D), b.weight(D, D)) for _ in range(L)]
    outer_nodes, outer_q = b.nodes, dict(b.quantised_inputs)
    b.nodes, b.quantised_inputs = [], {}
    for l in range(L):
        for part, w in zip(("key", "value"), cross_w[l]):
            t = b.op("Transpose", [heads(b, linear_with(b, "encoder_hidden_states", w), H, hd)], perm=[0, 2, 1, 3])
            b.nodes.append(helper.make_node("Identity", [t], [f"cross.{l}.{part}.new"]))
    fresh_nodes = b.nodes
    b.nodes = []
    for l in range(L):
        for part in ("key", "value"):
            b.nodes.append(helper.make_node("Identity", [kv(l, "encoder", part)], [f"cross.{l}.{part}.kept"]))
    kept_nodes = b.nodes
    b.nodes, b.quantised_inputs = outer_nodes, outer_q
    names = [(l, part) for l in range(L) for part in ("key", "value")]
    branch = lambda nodes, tag: helper.make_graph(nodes, tag, [], [
        helper.make_tensor_value_info(f"cross.{l}.{p}.{tag}", TensorProto.FLOAT, None) for l, p in names])
    cross = b.op("If", ["use_cache_branch"], "cross", n_out=len(names),
                 then_branch=branch(kept_nodes, "kept"), else_branch=branch(fresh_nodes, "new"))
    cross = dict(zip(names, cross))
    # The position: the past's length, none on the first step.
    used = b.op("Cast", ["use_cache_branch"], to=TensorProto.INT64)
    past = b.op("Mul", [b.op("Shape", [kv(0, "decoder", "key")], start=2, end=3), used])
    # One table [D, V] serves the token embedding (a column) and the tied output head.
    emb = rig[0] if rig is not None else b.rng.uniform(-1, 1, (V, D)).astype(np.float32)
    table_name, table_scale = stored = weight_const(b, emb.T.copy())
    x = b.op("Transpose", [b.op("Gather", [table_name, "input_ids"], axis=1)], perm=[1, 2, 0])  # [1, 1, D]
    if table_scale is not None:
        x = b.op("Mul", [b.op("Cast", [x], to=TensorProto.FLOAT), b.const(np.array(table_scale, np.float32), "es")])
    ang = angles(hd, rot, 10000.0, 4096)
    table = lambda fn: b.op("Reshape", [b.op("Gather", [b.const(fn(ang).astype(np.float32), "rope"), past], axis=0),
                                        i64(b, 1, 1, 1, rot)])
    cos, sin = table(np.cos), table(np.sin)
    shape = b.op("Concat", [i64(b, 1, H), past, i64(b, hd)], axis=0)
    outputs = []
    for l in range(L):
        # The first step's past is empty (batch 0): taken as [1, H, 0, hd].
        pk = b.op("Reshape", [b.op("Slice", [kv(l, "decoder", "key"), i64(b, 0), past, i64(b, 2)]), shape])
        pv = b.op("Reshape", [b.op("Slice", [kv(l, "decoder", "value"), i64(b, 0), past, i64(b, 2)]), shape])
        x, k_all, v_all = decoder_layer(b, x, l, D, H, G, rig, pk, pv, cross[(l, "key")], cross[(l, "value")],
                                        cos, sin, rot)
        for part, t in (("key", k_all), ("value", v_all)):
            b.nodes.append(helper.make_node("Identity", [t], [f"present.{l}.decoder.{part}"]))
            outputs.append(helper.make_tensor_value_info(f"present.{l}.decoder.{part}", TensorProto.FLOAT,
                                                         [1, H, "S", hd]))
        for part in ("key", "value"):
            b.nodes.append(helper.make_node("Identity", [cross[(l, part)]], [f"present.{l}.encoder.{part}"]))
            outputs.append(helper.make_tensor_value_info(f"present.{l}.encoder.{part}", TensorProto.FLOAT,
                                                         [1, H, "T", hd]))
    b.quantised_inputs.clear()
    h = norm(b, x, D, np.ones(D, np.float32) if rig is not None else None)
    b.nodes.append(helper.make_node("Identity", [linear_with(b, h, None, stored=stored)], ["logits"]))
    outputs.insert(0, helper.make_tensor_value_info("logits", TensorProto.FLOAT, [1, 1, V]))
    save(b, "moonshine_decoder", inputs, outputs, os.path.join(out, "decoder_model_merged.onnx"))


def moonshine(b, out, a):
    V = a.vocab
    seq = [int(t) for t in a.sequence.split(",")] if a.sequence else []
    rig = moonshine_rig(a.d_model, a.dec_ffn, V, seq, 1, 2) if seq else None
    moonshine_encoder(b, out, a)
    b.nodes, b.inits, b.quantised_inputs = [], [], {}
    moonshine_decoder(b, out, a, rig)
    pieces = moonshine_pieces(V)
    doc = {"model": {"type": "Unigram", "vocab": {p: i for i, p in enumerate(pieces)}},
           "added_tokens": [{"id": i, "content": pieces[i], "special": True} for i in (0, 1, 2)]}
    with open(os.path.join(out, "tokenizer.json"), "w", encoding="utf-8") as fh:
        json.dump(doc, fh, ensure_ascii=False)


def moonshine_pieces(V):
    """The native fixture's vocabulary: specials, ten word pieces, then "\u2581w<i>"."""
    p = ["<unk>", "<s>", "</s>", "\u2581the", "\u2581quick", "\u2581brown", "\u2581fox", "\u2581jump", "s",
         "\u2581over", "\u2581lazy", "\u2581dog", "\u2581a"]
    return p + [f"\u2581w{i}" for i in range(len(p), V)]


# --- Moonshine streaming: five graphs with explicit state (a frontend over 80 ms chunks, a
# sliding-window encoder, the position adapter, the cross keys and values, one decoder step) -

def moonshine_streaming_frontend(b, out, a, E):
    L = a.frame_len
    one = lambda v: i64(b, v)
    full = b.op("Concat", [b.op("Slice", ["sample_buffer", one(0), "sample_len", one(1)]), "audio_chunk"], axis=1)
    m = b.op("Shape", [full], start=1, end=2)
    used = b.op("Mul", [b.op("Div", [m, one(L)]), one(L)])
    frames = b.op("Reshape", [b.op("Slice", [full, one(0), used, one(1)]), i64(b, 1, -1, L)])  # [1, F, L]
    rest = b.op("Slice", [full, used, m, one(1)])
    left = b.op("Sub", [m, used])
    pads = b.op("Concat", [i64(b, 0, 0, 0), b.op("Sub", [one(79), left])], axis=0)
    b.nodes.append(helper.make_node("Pad", [rest, pads], ["sample_buffer_out"]))
    b.nodes.append(helper.make_node("Identity", [left], ["sample_len_out"]))
    # Each frame normalised, compressed (asinh of a learned gain) and embedded.
    x = b.op("LayerNormalization", [frames, b.const(np.ones(L, np.float32), "g")], axis=-1, epsilon=1e-6)
    x = b.op("Asinh", [b.op("Mul", [x, b.const(np.array(math.exp(0.1), np.float32), "gain")])])
    x = b.swish(b.linear(x, L, E, bias=False))
    x = b.op("Transpose", [x], perm=[0, 2, 1])  # [1, E, F]

    def causal(x, state, cin, cout, name):
        full = b.op("Concat", [state, x], axis=2)
        b.nodes.append(helper.make_node("Slice", [full, one(-4), one(1 << 30), one(2)], [name]))
        w = (b.rng.standard_normal((cout, cin, 5), dtype=np.float32) / math.sqrt(cin * 5)).astype(np.float32)
        return b.op("Conv", [full, b.const(w, "cw"), b.const(b.vec(cout), "cb")], kernel_shape=[5], strides=[2])

    y = b.swish(causal(x, "conv1_buffer", E, 2 * E, "conv1_buffer_out"))
    z = causal(y, "conv2_buffer", 2 * E, E, "conv2_buffer_out")
    b.nodes.append(helper.make_node("Transpose", [z], ["features"], perm=[0, 2, 1]))
    b.nodes.append(helper.make_node("Add", ["frame_count", b.op("Shape", [frames], start=1, end=2)],
                                    ["frame_count_out"]))
    f32 = lambda n, shape: helper.make_tensor_value_info(n, TensorProto.FLOAT, shape)
    i64v = lambda n: helper.make_tensor_value_info(n, TensorProto.INT64, [1])
    save(b, "frontend", [f32("audio_chunk", [1, "C"]), f32("sample_buffer", [1, 79]), i64v("sample_len"),
                         f32("conv1_buffer", [1, E, 4]), f32("conv2_buffer", [1, 2 * E, 4]), i64v("frame_count")],
         [f32("features", [1, "T", E]), f32("sample_buffer_out", [1, 79]), i64v("sample_len_out"),
          f32("conv1_buffer_out", [1, E, 4]), f32("conv2_buffer_out", [1, 2 * E, 4]), i64v("frame_count_out")],
         os.path.join(out, "frontend.onnx"))


def moonshine_streaming_encoder(b, out, a, E, H, hd):
    windows = [int(v) for v in a.windows.split(",")]
    A = H * hd
    x = "features"
    n = b.op("Shape", [x], start=1, end=2)
    idx = b.op("Range", [b.const(np.array(0, np.int64), "zero"), b.op("Squeeze", [n, i64(b, 0)]),
                         b.const(np.array(1, np.int64), "step")])
    diff = b.op("Sub", [b.op("Unsqueeze", [idx, i64(b, 0)]), b.op("Unsqueeze", [idx, i64(b, 1)])])  # key - query
    masks = {}
    for layer in range(a.layers):
        left, right = windows[2 * layer], windows[2 * layer + 1]
        if (left, right) not in masks:
            ok = b.op("And", [b.op("GreaterOrEqual", [diff, b.const(np.array(1 - left, np.int64), "lo")]),
                              b.op("LessOrEqual", [diff, b.const(np.array(right, np.int64), "hi")])])
            masks[(left, right)] = b.op("Where", [ok, b.const(np.array(0, np.float32), "z"),
                                                  b.const(np.array(-1e30, np.float32), "ninf")])
        mask = masks[(left, right)]
        b.quantised_inputs.clear()
        h = norm(b, x, E)
        q, k, v = (b.op("Transpose", [heads(b, b.linear(h, E, A, bias=False), H, hd)], perm=[0, 2, 1, 3])
                   for _ in range(3))
        s = b.op("Add", [b.op("Mul", [b.op("MatMul", [q, b.op("Transpose", [k], perm=[0, 1, 3, 2])]),
                                      b.const(np.array(1.0 / math.sqrt(hd), dtype=np.float32))]), mask])
        o = b.op("MatMul", [b.op("Softmax", [s], axis=-1), v])
        o = b.op("Reshape", [b.op("Transpose", [o], perm=[0, 2, 1, 3]), i64(b, 1, -1, A)])
        x = b.op("Add", [x, b.linear(o, A, E, bias=False)])
        b.quantised_inputs.clear()
        x = b.op("Add", [x, b.linear(gelu(b, b.linear(norm(b, x, E), E, a.enc_ffn)), a.enc_ffn, E)])
    b.nodes.append(helper.make_node("Identity", [norm(b, x, E)], ["encoded"]))
    save(b, "encoder", [helper.make_tensor_value_info("features", TensorProto.FLOAT, [1, "T", E])],
         [helper.make_tensor_value_info("encoded", TensorProto.FLOAT, [1, "T", E])], os.path.join(out, "encoder.onnx"))


def moonshine_streaming(b, out, a):
    E = D = a.d_model
    H, G, L, V = a.heads, a.dec_ffn, a.layers, a.vocab
    hd = D // H
    rot = int(hd * a.rotary) // 2 * 2
    seq = [int(t) for t in a.sequence.split(",")] if a.sequence else []
    rig = moonshine_rig(D, G, V, seq, 1, 2) if seq else None
    f32 = lambda n, shape: helper.make_tensor_value_info(n, TensorProto.FLOAT, shape)

    def fresh():
        b.nodes, b.inits, b.quantised_inputs = [], [], {}

    moonshine_streaming_frontend(b, out, a, E)
    fresh()
    moonshine_streaming_encoder(b, out, a, E, H, hd)
    fresh()
    table = b.const(b.rng.uniform(-0.5, 0.5, (a.positions, E)).astype(np.float32), "pos")
    n = b.op("Shape", ["encoded"], start=1, end=2)
    rows = b.op("Slice", [table, "pos_offset", b.op("Add", ["pos_offset", n]), i64(b, 0)])
    b.nodes.append(helper.make_node("Add", ["encoded", rows], ["memory"]))
    save(b, "adapter", [f32("encoded", [1, "T", E]), helper.make_tensor_value_info("pos_offset", TensorProto.INT64, [1])],
         [f32("memory", [1, "T", D])], os.path.join(out, "adapter.onnx"))
    fresh()
    for part in ("k", "v"):
        layers = [b.op("Unsqueeze", [b.op("Transpose", [heads(b, b.linear("memory", D, D, bias=False), H, hd)],
                                          perm=[0, 2, 1, 3]), i64(b, 0)]) for _ in range(L)]
        b.nodes.append(helper.make_node("Concat", layers, [f"{part}_cross"], axis=0))
    save(b, "cross_kv", [f32("memory", [1, "T", D])],
         [f32("k_cross", [L, 1, H, "T", hd]), f32("v_cross", [L, 1, H, "T", hd])], os.path.join(out, "cross_kv.onnx"))
    fresh()
    emb = rig[0] if rig is not None else b.rng.uniform(-1, 1, (V, D)).astype(np.float32)
    embed_name, embed_scale = weight_const(b, emb.T.copy())
    x = b.op("Transpose", [b.op("Gather", [embed_name, "token"], axis=1)], perm=[1, 2, 0])  # [1, 1, D]
    if embed_scale is not None:
        x = b.op("Mul", [b.op("Cast", [x], to=TensorProto.FLOAT), b.const(np.array(embed_scale, np.float32), "es")])
    past = b.op("Shape", ["k_self"], start=3, end=4)
    ang = angles(hd, rot, 10000.0, 4096)
    cs = lambda fn: b.op("Reshape", [b.op("Gather", [b.const(fn(ang).astype(np.float32), "rope"), past], axis=0),
                                     i64(b, 1, 1, 1, rot)])
    cos, sin = cs(np.cos), cs(np.sin)
    layer_of = lambda t, l: b.op("Squeeze", [b.op("Slice", [t, i64(b, l), i64(b, l + 1), i64(b, 0)]), i64(b, 0)])
    ks, vs = [], []
    for l in range(L):
        x, k_all, v_all = decoder_layer(b, x, l, D, H, G, rig, layer_of("k_self", l), layer_of("v_self", l),
                                        layer_of("out_k_cross", l), layer_of("out_v_cross", l), cos, sin, rot)
        ks.append(b.op("Unsqueeze", [k_all, i64(b, 0)]))
        vs.append(b.op("Unsqueeze", [v_all, i64(b, 0)]))
    b.nodes.append(helper.make_node("Concat", ks, ["out_k_self"], axis=0))
    b.nodes.append(helper.make_node("Concat", vs, ["out_v_self"], axis=0))
    b.quantised_inputs.clear()
    h = norm(b, x, D, np.ones(D, np.float32) if rig is not None else None)
    head = emb.T.copy() if rig is not None else b.weight(D, V)
    b.nodes.append(helper.make_node("Identity", [linear_with(b, h, head)], ["logits"]))
    save(b, "decoder_kv", [helper.make_tensor_value_info("token", TensorProto.INT64, [1, 1]),
                           f32("k_self", [L, 1, H, "S", hd]), f32("v_self", [L, 1, H, "S", hd]),
                           f32("out_k_cross", [L, 1, H, "T", hd]), f32("out_v_cross", [L, 1, H, "T", hd])],
         [f32("out_k_self", [L, 1, H, "S1", hd]), f32("out_v_self", [L, 1, H, "S1", hd]), f32("logits", [1, 1, V])],
         os.path.join(out, "decoder_kv.onnx"))
    config = {"max_seq_len": a.positions, "encoder_dim": E, "decoder_dim": D, "depth": L, "nheads": H,
              "head_dim": hd, "vocab_size": V, "bos_id": 1, "eos_id": 2, "frame_len": a.frame_len,
              "total_lookahead": 0, "d_model_frontend": E, "c1": 2 * E, "c2": E}
    with open(os.path.join(out, "streaming_config.json"), "w", encoding="utf-8") as fh:
        json.dump(config, fh)
    with open(os.path.join(out, "tokenizer.bin"), "wb") as fh:
        for piece in moonshine_pieces(V):
            raw = piece.encode("utf-8")
            fh.write(bytes([len(raw)]) + raw if len(raw) < 128 else bytes([128 + len(raw) % 128, len(raw) // 128]) + raw)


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
    ap.add_argument("--family", required=True,
                    choices=["sensevoice", "gigaam", "moonshine", "moonshine_streaming", "canary", "cohere"])
    ap.add_argument("--type", choices=["int8", "f32"], required=True)
    ap.add_argument("--layers", type=int, default=0)
    ap.add_argument("--tp-layers", type=int, default=0)
    ap.add_argument("--vocab", type=int, default=0)
    # The encoder-decoder families: the shape, the clip, the vocabulary and the rig.
    ap.add_argument("--enc-layers", type=int, default=0)
    ap.add_argument("--enc-width", type=int, default=0)
    ap.add_argument("--enc-heads", type=int, default=8)
    ap.add_argument("--dec-layers", type=int, default=0)
    ap.add_argument("--dec-width", type=int, default=0)
    ap.add_argument("--max-position", type=int, default=1024)
    ap.add_argument("--samples", type=int, default=0)
    ap.add_argument("--pieces", help="the vocabulary, one piece a line, in id order")
    ap.add_argument("--chain", help="the ids greedy decoding is to emit, the end id last")
    ap.add_argument("--first-position", type=int, default=0, help="the position whose step emits the first")
    ap.add_argument("--shift", type=int, default=0, help="the native prompt's length less this engine's")
    ap.add_argument("--out", required=True)
    # Moonshine: the model's widths, and the decoder's rigged token sequence ("3,4,...").
    ap.add_argument("--d-model", type=int, default=0)
    ap.add_argument("--heads", type=int, default=8)
    ap.add_argument("--enc-ffn", type=int, default=0)
    ap.add_argument("--dec-ffn", type=int, default=0)
    ap.add_argument("--rotary", type=float, default=0.9)
    ap.add_argument("--sequence", default="")
    # Moonshine streaming: samples per frame, rows of the position table, the encoder's
    # attention windows ("left,right" per layer).
    ap.add_argument("--frame-len", type=int, default=80)
    ap.add_argument("--positions", type=int, default=448)
    ap.add_argument("--windows", default="")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    b = Builder(a.type == "int8", np.random.default_rng(11))
    {"sensevoice": sensevoice, "gigaam": gigaam, "moonshine": moonshine, "moonshine_streaming": moonshine_streaming,
     "canary": canary, "cohere": cohere}[a.family](b, a.out, a)


if __name__ == "__main__":
    main()
