#!/usr/bin/python3
"""Natural-voice fixtures for the read engine's tests.

natural-1.onnx takes the three inputs of the voice model (input_ids int64 [1, n], style
float [1, 256], speed float [1]) and returns a waveform that encodes them: each of the n
ids becomes 240 samples (10 ms at 24 kHz), sample j of the whole output carrying
(ids[j mod n] / 1000 + style[0]) * speed. A test decodes the first n samples back into the
ids, the chosen style row (style[0] of row r is (r + 1) / 100) and the speed.

natural-voices-1.bin is the voice pack (a ZIP of .npy arrays):
  ef_dora (3, 1, 256), af_heart (510, 256), bf_emma (1, 256), hf_alpha (2, 256),
  af_bad and ef_bad (510, 255), am_broken (not an .npy array).
Also swapped.onnx (inputs declared as style, ids, speed under other names) and
int_output.onnx (the output is int64).

English fallback networks (stored ZIPs of .npy arrays in the network's layout, V = 62):
bart_random.zip with seeded random weights and bart_expected.json, the greedy decoding of a
few words computed here in float64 by a plain reference of the network; bart_endless.zip,
whose output bias always picks one phoneme (never the end id); bart_missing.zip without
model.decoder.layers.0.fc2.bias.

    make_read_fixtures.py OUT_DIR
"""
import io
import os
import sys
import zipfile

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

PER_ID = 240


def voice_model(path, names=("input_ids", "style", "speed"), swapped=False, int_out=False):
    ids_n, style_n, speed_n = names
    ids = h.make_tensor_value_info(ids_n, TP.INT64, [1, "n"])
    style = h.make_tensor_value_info(style_n, TP.FLOAT, [1, 256])
    speed = h.make_tensor_value_info(speed_n, TP.FLOAT, [1])
    nodes = [
        h.make_node("Cast", [ids_n], ["idf"], to=TP.FLOAT),
        h.make_node("Constant", [], ["k"], value=nh.from_array(np.array(1000.0, np.float32), "k_v")),
        h.make_node("Div", ["idf", "k"], ["scaled"]),
        h.make_node("Constant", [], ["i0"], value=nh.from_array(np.array([0], np.int64), "i0_v")),
        h.make_node("Constant", [], ["i1"], value=nh.from_array(np.array([1], np.int64), "i1_v")),
        h.make_node("Slice", [style_n, "i0", "i1", "i1"], ["s0"]),  # style[:, 0:1]
        h.make_node("Add", ["scaled", "s0"], ["sum"]),
        h.make_node("Mul", ["sum", speed_n], ["mul"]),
        h.make_node("Constant", [], ["reps"], value=nh.from_array(np.array([1, PER_ID], np.int64), "reps_v")),
        h.make_node("Tile", ["mul", "reps"], ["tiled"]),
    ]
    if int_out:
        nodes.append(h.make_node("Cast", ["tiled"], ["waveform"], to=TP.INT64))
        out = h.make_tensor_value_info("waveform", TP.INT64, [1, None])
    else:
        nodes.append(h.make_node("Identity", ["tiled"], ["waveform"]))
        out = h.make_tensor_value_info("waveform", TP.FLOAT, [1, None])
    inputs = [style, ids, speed] if swapped else [ids, style, speed]
    g = h.make_graph(nodes, "voice", inputs, [out])
    m = h.make_model(g, opset_imports=[h.make_opsetid("", 17)])
    m.ir_version = 8
    onnx.checker.check_model(m)
    onnx.save(m, path)


def npy(arr):
    b = io.BytesIO()
    np.save(b, arr.astype("<f4"))
    return b.getvalue()


def style_rows(rows, shape):
    a = np.zeros((rows, 256), np.float32)
    for r in range(rows):
        a[r, :] = (r + 1) / 100.0
    return a.reshape(shape)


BART_CHARS = ["_", "^", "$", "_", "'", "-", "."] + list("AIOWY") + [chr(c) for c in range(ord("a"), ord("z") + 1)] + \
    list("æðŋɑɔəɛɜɡɪɹɾʃʊʌʒʔʤʧˈˌθᵊᵻ")
assert len(BART_CHARS) == 62


def bart_arrays(seed):
    rng = np.random.default_rng(seed)
    V, D, F = len(BART_CHARS), 128, 1024
    a = {}
    codes = np.array([ord(c) for c in BART_CHARS], np.float32)
    a["grapheme_chars"] = codes
    a["phoneme_chars"] = codes.copy()
    a["model.shared.weight"] = rng.normal(0, 1.0, (V, D))
    a["final_logits_bias"] = rng.normal(0, 0.5, (1, V))
    a["final_logits_bias"][0, :4] = -50.0  # never the reserved ids
    a["final_logits_bias"][0, 2] = -1.0    # the end id, possible
    for side in ("encoder", "decoder"):
        a[f"model.{side}.embed_positions.weight"] = rng.normal(0, 1.0, (66, D))
        a[f"model.{side}.layernorm_embedding.weight"] = 1 + rng.normal(0, 0.1, D)
        a[f"model.{side}.layernorm_embedding.bias"] = rng.normal(0, 0.1, D)
        blocks = ["self_attn"] + (["encoder_attn"] if side == "decoder" else [])
        for b in blocks:
            for proj in ("q_proj", "k_proj", "v_proj", "out_proj"):
                a[f"model.{side}.layers.0.{b}.{proj}.weight"] = rng.normal(0, 1 / np.sqrt(D), (D, D))
                a[f"model.{side}.layers.0.{b}.{proj}.bias"] = rng.normal(0, 0.1, D)
            a[f"model.{side}.layers.0.{b}_layer_norm.weight"] = 1 + rng.normal(0, 0.1, D)
            a[f"model.{side}.layers.0.{b}_layer_norm.bias"] = rng.normal(0, 0.1, D)
        a[f"model.{side}.layers.0.fc1.weight"] = rng.normal(0, 1 / np.sqrt(D), (F, D))
        a[f"model.{side}.layers.0.fc1.bias"] = rng.normal(0, 0.1, F)
        a[f"model.{side}.layers.0.fc2.weight"] = rng.normal(0, 1 / np.sqrt(F), (D, F))
        a[f"model.{side}.layers.0.fc2.bias"] = rng.normal(0, 0.1, D)
        a[f"model.{side}.layers.0.final_layer_norm.weight"] = 1 + rng.normal(0, 0.1, D)
        a[f"model.{side}.layers.0.final_layer_norm.bias"] = rng.normal(0, 0.1, D)
    return {k: v.astype(np.float32) for k, v in a.items()}


def bart_reference(a, word):
    """Greedy decoding in float64, written from the network's description."""
    from math import erf, sqrt
    A = {k: v.astype(np.float64) for k, v in a.items()}
    index = {c: i for i, c in enumerate(BART_CHARS) if i >= 4}
    ids = [1] + [index.get(c.lower(), 3) for c in word] + [2]

    def ln(x, n):
        m = x.mean()
        v = ((x - m) ** 2).mean()
        return A[n + ".bias"] + A[n + ".weight"] * (x - m) / np.sqrt(v + 1e-5)

    def lin(x, n):
        return A[n + ".bias"] + A[n + ".weight"] @ x

    def attn(x, K, Vv, n):
        q = lin(x, n + ".q_proj") / np.sqrt(128)
        s = np.array([q @ k for k in K])
        w = np.exp(s - s.max())
        w /= w.sum()
        c = sum(wi * vi for wi, vi in zip(w, Vv))
        return lin(c, n + ".out_proj")

    def ff(x, n):
        h = lin(x, n + ".fc1")
        h = np.array([v * 0.5 * (1 + erf(v / sqrt(2))) for v in h])
        return lin(h, n + ".fc2")

    E, L = "model.encoder", "model.encoder.layers.0"
    e = [ln(A["model.shared.weight"][t] + A[E + ".embed_positions.weight"][p + 2], E + ".layernorm_embedding")
         for p, t in enumerate(ids)]
    K = [lin(x, L + ".self_attn.k_proj") for x in e]
    Vv = [lin(x, L + ".self_attn.v_proj") for x in e]
    enc = []
    for x in e:
        h = ln(x + attn(x, K, Vv, L + ".self_attn"), L + ".self_attn_layer_norm")
        enc.append(ln(h + ff(h, L), L + ".final_layer_norm"))
    Dd, M = "model.decoder", "model.decoder.layers.0"
    CK = [lin(x, M + ".encoder_attn.k_proj") for x in enc]
    CV = [lin(x, M + ".encoder_attn.v_proj") for x in enc]
    out, SK, SV = [1], [], []
    while len(out) < 64:
        p = len(out) - 1
        d = ln(A["model.shared.weight"][out[-1]] + A[Dd + ".embed_positions.weight"][p + 2], Dd + ".layernorm_embedding")
        SK.append(lin(d, M + ".self_attn.k_proj"))
        SV.append(lin(d, M + ".self_attn.v_proj"))
        h1 = ln(d + attn(d, SK, SV, M + ".self_attn"), M + ".self_attn_layer_norm")
        h2 = ln(h1 + attn(h1, CK, CV, M + ".encoder_attn"), M + ".encoder_attn_layer_norm")
        h3 = ln(h2 + ff(h2, M), M + ".final_layer_norm")
        scores = A["model.shared.weight"] @ h3 + A["final_logits_bias"][0]
        nxt = int(np.argmax(scores))
        if nxt == 2:
            break
        out.append(nxt)
    return "".join(BART_CHARS[i] for i in out if i > 3)


def write_bart(path, arrays, drop=None):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for k, v in arrays.items():
            if k != drop:
                z.writestr(k + ".npy", npy(v))


def main(out):
    os.makedirs(out, exist_ok=True)
    voice_model(os.path.join(out, "natural-1.onnx"))
    voice_model(os.path.join(out, "swapped.onnx"), names=("a", "b", "c"), swapped=True)
    voice_model(os.path.join(out, "int_output.onnx"), int_out=True)
    with zipfile.ZipFile(os.path.join(out, "natural-voices-1.bin"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ef_dora.npy", npy(style_rows(3, (3, 1, 256))))
        z.writestr("af_heart.npy", npy(style_rows(510, (510, 256))))
        z.writestr("bf_emma.npy", npy(style_rows(1, (1, 256))))
        z.writestr("hf_alpha.npy", npy(style_rows(2, (2, 256))))
        z.writestr("af_bad.npy", npy(np.zeros((510, 255), np.float32)))
        z.writestr("ef_bad.npy", npy(np.zeros((510, 255), np.float32)))
        z.writestr("am_broken.npy", b"not numpy")
        z.writestr("readme.txt", b"ignored")
    import json
    a = bart_arrays(7)
    write_bart(os.path.join(out, "bart_random.zip"), a)
    expected = {w: bart_reference(a, w) for w in ["blorft", "naive", "xqzVlorp", "o'neil", "a-b.c", "quixotic"]}
    with open(os.path.join(out, "bart_expected.json"), "w", encoding="utf-8") as f:
        json.dump(expected, f, ensure_ascii=False)
    endless = dict(a)
    endless["final_logits_bias"] = np.full((1, 62), -50.0, np.float32)
    endless["final_logits_bias"][0, 40] = 1e6
    write_bart(os.path.join(out, "bart_endless.zip"), endless)
    write_bart(os.path.join(out, "bart_missing.zip"), a, drop="model.decoder.layers.0.fc2.bias")


if __name__ == "__main__":
    main(sys.argv[1])
