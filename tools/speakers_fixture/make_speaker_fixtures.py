#!/usr/bin/python3
"""Tiny speaker-separation models and a synthetic two-voice far end for the speakers tests.

    make_speaker_fixtures.py OUT_DIR

Writes OUT_DIR/:
  segment.onnx      a rigged segmenter [b,1,160000] -> [b,589,7]: a frame is speech when its
                    991-sample energy is above a floor; speaker A when the share of energy below
                    180 Hz (smoothed over 31 frames) is above 0.012 (a low voice), else speaker B.
  voice.onnx        a rigged voice model "audio_signal" [1,80,T], "length" [1] -> "embs" [1,192]:
                    how strongly each mel row follows the overall level over time, centred, in the
                    first 80 of 192 numbers. Low and high voices give near-orthogonal prints.
  segment-5.onnx    a segmenter with 5 classes (a shape the separation refuses).
  segment-table.onnx  a segmenter that ignores the audio and gives the masks of table.json.
  voice-100.onnx    a voice model giving 100 numbers (embeddings it gives are dropped).
  two_voices.f32    16 kHz float32 samples: two espeak-ng voices taking turns.
  two_voices.json   the turns as spoken: [{"voice": 0|1, "t0": s, "t1": s}, ...].
Nothing here is trained.
"""
import json
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = 17
WIN = 160000
FRAMES = (WIN - 991) // 270 + 1  # 589


class G:
    def __init__(self):
        self.nodes, self.inputs, self.outputs, self.inits, self.n = [], [], [], [], 0

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, arr):
        o = self.name("c")
        self.inits.append(nh.from_array(np.asarray(arr), o))
        return o

    def op(self, kind, ins, **attrs):
        o = self.name(kind.lower())
        self.nodes.append(h.make_node(kind, ins, [o], **attrs))
        return o

    def save(self, path):
        graph = h.make_graph(self.nodes, os.path.basename(path), self.inputs, self.outputs, self.inits)
        model = h.make_model(graph, opset_imports=[h.make_opsetid("", OPSET)])
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)


def axes(*a):
    return np.array(a, np.int64)


def segmenter(path, classes=7):
    g = G()
    g.inputs.append(h.make_tensor_value_info("audio", TP.FLOAT, ["b", 1, WIN]))
    x = "audio"
    taps = 401
    n = np.arange(taps) - (taps - 1) / 2
    fc = 180.0 / 16000.0
    lp = (2 * fc * np.sinc(2 * fc * n) * np.hamming(taps)).astype(np.float32).reshape(1, 1, taps)
    lo = g.op("Conv", [x, g.const(lp)], pads=[200, 200])
    box = np.ones((1, 1, 991), np.float32)
    e_tot = g.op("Conv", [g.op("Mul", [x, x]), g.const(box)], strides=[270])
    e_low = g.op("Conv", [g.op("Mul", [lo, lo]), g.const(box)], strides=[270])
    smooth = np.ones((1, 1, 31), np.float32)
    s_tot = g.op("Conv", [e_tot, g.const(smooth)], pads=[15, 15])
    s_low = g.op("Conv", [e_low, g.const(smooth)], pads=[15, 15])
    ratio = g.op("Div", [s_low, g.op("Add", [s_tot, g.const(np.float32(1e-6))])])
    delta = g.op("Sub", [g.op("Log", [g.op("Add", [ratio, g.const(np.float32(1e-6))])]), g.const(np.float32(np.log(0.012)))])
    tilt = g.op("Mul", [g.op("Tanh", [delta]), g.const(np.float32(0.01))])
    level = g.op("Log", [g.op("Add", [e_tot, g.const(np.float32(1e-9))])])
    s_a = g.op("Add", [level, tilt])
    s_b = g.op("Sub", [level, tilt])
    floor = g.op("Add", [g.op("Mul", [level, g.const(np.float32(0))]), g.const(np.float32(np.log(0.2)))])
    low = g.op("Add", [g.op("Mul", [level, g.const(np.float32(0))]), g.const(np.float32(-100))])
    chans = [floor, s_a, s_b] + [low] * (classes - 3)
    cat = g.op("Concat", chans, axis=1)  # [b, classes, F]
    out = g.op("Transpose", [cat], perm=[0, 2, 1])
    g.nodes.append(h.make_node("Identity", [out], ["scores"]))
    g.outputs.append(h.make_tensor_value_info("scores", TP.FLOAT, ["b", FRAMES, classes]))
    g.save(path)


def table_segmenter(path, table):
    """Scores from a fixed [F, 7] table, the same for every window of the batch."""
    g = G()
    g.inputs.append(h.make_tensor_value_info("audio", TP.FLOAT, ["b", 1, WIN]))
    b = g.op("Slice", [g.op("Shape", ["audio"]), g.const(axes(0)), g.const(axes(1))])
    rep = g.op("Concat", [b, g.const(axes(1, 1))], axis=0)
    t = g.const(table.astype(np.float32).reshape(1, FRAMES, 7))
    out = g.op("Tile", [t, rep])
    g.nodes.append(h.make_node("Identity", [out], ["scores"]))
    g.outputs.append(h.make_tensor_value_info("scores", TP.FLOAT, ["b", FRAMES, 7]))
    g.save(path)


def voice(path, dims=192):
    g = G()
    g.inputs.append(h.make_tensor_value_info("audio_signal", TP.FLOAT, [1, 80, "T"]))
    g.inputs.append(h.make_tensor_value_info("length", TP.INT64, [1]))
    x = "audio_signal"
    level = g.op("ReduceMean", [x], axes=[1], keepdims=1)  # [1,1,T]
    centred = g.op("Sub", [level, g.op("ReduceMean", [level], axes=[2], keepdims=1)])
    sd = g.op("Sqrt", [g.op("ReduceMean", [g.op("Mul", [centred, centred])], axes=[2], keepdims=1)])
    norm = g.op("Div", [centred, g.op("Add", [sd, g.const(np.float32(1e-5))])])
    corr = g.op("ReduceMean", [g.op("Mul", [x, norm])], axes=[2], keepdims=0)  # [1,80]
    corr = g.op("Sub", [corr, g.op("ReduceMean", [corr], axes=[1], keepdims=1)])
    w = np.zeros((80, dims), np.float32)
    for i in range(min(80, dims)):
        w[i, i] = 1.0
    e = g.op("MatMul", [corr, g.const(w)])
    # The length takes part (times zero) so that the input is consumed.
    zero = g.op("Mul", [g.op("Cast", ["length"], to=TP.FLOAT), g.const(np.float32(0))])
    e = g.op("Add", [e, zero])
    g.nodes.append(h.make_node("Identity", [e], ["embs"]))
    g.outputs.append(h.make_tensor_value_info("embs", TP.FLOAT, [1, dims]))
    g.save(path)


TURNS = [
    (0, "The quarterly budget is ready, and the vendor contract renewal is due next month."),
    (1, "I agree with that, but the marketing spend went over the plan by twelve percent."),
    (0, "Then we should move two people from the launch team to the billing project."),
    (1, "That works for me. Let us review the hiring plan again on Thursday morning."),
    (0, "Fine. I will send the updated numbers to everyone before the end of the week."),
    (1, "Great, and please include the travel costs from the last two customer visits."),
]
VOICES = [["-v", "en-us", "-p", "15", "-s", "150"], ["-v", "en-us+f3", "-p", "85", "-s", "160"]]


def speak(args, text, tmp):
    raw = os.path.join(tmp, "raw.wav")
    out = os.path.join(tmp, "out.wav")
    subprocess.run(["espeak-ng", *args, "-w", raw, text], check=True)
    subprocess.run(["sox", raw, "-r", "16000", "-c", "1", "-b", "16", out], check=True)
    with wave.open(out) as w:
        x = np.frombuffer(w.readframes(w.getnframes()), np.int16).astype(np.float32) / 32768.0
    # Trim the synthesiser's leading and trailing silence so the schedule is exact.
    nz = np.nonzero(np.abs(x) > 1e-3)[0]
    return x[nz[0]:nz[-1] + 1]


def two_voices(out_dir):
    gap = np.zeros(int(0.8 * 16000), np.float32)
    parts, turns, t = [gap], [], len(gap)
    with tempfile.TemporaryDirectory() as tmp:
        for v, text in TURNS:
            x = speak(VOICES[v], text, tmp)
            turns.append({"voice": v, "t0": t / 16000.0, "t1": (t + len(x)) / 16000.0})
            parts += [x, gap]
            t += len(x) + len(gap)
    samples = np.concatenate(parts).astype(np.float32)
    samples.tofile(os.path.join(out_dir, "two_voices.f32"))
    with open(os.path.join(out_dir, "two_voices.json"), "w") as f:
        json.dump(turns, f, indent=1)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    segmenter(os.path.join(out, "segment.onnx"))
    segmenter(os.path.join(out, "segment-5.onnx"), classes=5)
    voice(os.path.join(out, "voice.onnx"))
    voice(os.path.join(out, "voice-100.onnx"), dims=100)
    # Table: frames 0-29 speaker A alone, 30-59 A+B, 60-88 B alone (29 frames), the rest silent.
    table = np.full((FRAMES, 7), -10.0, np.float32)
    table[:, 0] = 0.0
    table[0:30, 1] = 5.0
    table[30:60, 4] = 5.0
    table[60:89, 2] = 5.0
    table_segmenter(os.path.join(out, "segment-table.onnx"), table)
    two_voices(out)
    with open(os.path.join(out, "fixtures.json"), "w") as f:
        json.dump({"frames": FRAMES}, f)


if __name__ == "__main__":
    main()
