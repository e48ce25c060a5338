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


if __name__ == "__main__":
    main(sys.argv[1])
