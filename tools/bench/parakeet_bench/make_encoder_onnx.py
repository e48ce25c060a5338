#!/usr/bin/python3
"""Writes the parakeet encoder shape (24 FastConformer layers, d_model 1024, 8 heads, ff 4096,
depthwise kernel 9, 256-channel subsampling over 128 mel bins) as an ONNX graph with random
weights, for timing ONNX Runtime beside our engine on the same work.

"int8" is the dynamic-quantisation form: every weight product becomes DynamicQuantizeLinear on
the activations, MatMulInteger against int8 weights with one scale per tensor, a cast and the
scale product (the pattern ONNX Runtime fuses into its int8 kernels). "f32" keeps float
products. The subsampling convolutions and the attention products stay float in both.

Shapes are fixed for one input length (mel frames), as our engine builds its graph for the
exact length too. Input "audio_signal" [1, 128, frames], input "pos_emb" [2T - 1, 1024]
(T = frames after the subsampling), output "outputs" [1, T, 1024].
"""
import argparse
import math

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


class Builder:
    def __init__(self, quantised, rng):
        self.nodes, self.inits = [], []
        self.quantised = quantised
        self.rng = rng
        self.n = 0
        self.quantised_inputs = {}

    def name(self, base):
        self.n += 1
        return f"{base}_{self.n}"

    def const(self, array, base="c"):
        n = self.name(base)
        self.inits.append(numpy_helper.from_array(array, n))
        return n

    def op(self, kind, inputs, base=None, n_out=1, **attrs):
        outs = [self.name(base or kind.lower()) for _ in range(n_out)]
        self.nodes.append(helper.make_node(kind, inputs, outs, **attrs))
        return outs[0] if n_out == 1 else outs

    def weight(self, rows, cols):
        return (self.rng.standard_normal((rows, cols), dtype=np.float32) / math.sqrt(rows)).astype(np.float32)

    def vec(self, n, scale=0.02, offset=0.0):
        return (offset + scale * self.rng.standard_normal(n, dtype=np.float32)).astype(np.float32)

    def linear(self, x, d_in, d_out, bias=True):
        w = self.weight(d_in, d_out)
        if self.quantised:
            if x not in self.quantised_inputs:
                self.quantised_inputs[x] = self.op("DynamicQuantizeLinear", [x], "xq", n_out=3)
            xq, xs, xz = self.quantised_inputs[x]
            ws = np.float32(np.abs(w).max() / 127.0)
            wq = np.clip(np.round(w / ws), -127, 127).astype(np.int8)
            acc = self.op("MatMulInteger", [xq, self.const(wq, "wq"), xz, self.const(np.int8(0), "wz")])
            y = self.op("Cast", [acc], to=TensorProto.FLOAT)
            scale = self.op("Mul", [xs, self.const(np.array(ws, dtype=np.float32), "ws")])
            y = self.op("Mul", [y, scale])
        else:
            y = self.op("MatMul", [x, self.const(w, "w")])
        if bias:
            y = self.op("Add", [y, self.const(self.vec(d_out), "b")])
        return y

    def layer_norm(self, x, d):
        return self.op("LayerNormalization", [x, self.const(self.vec(d, 0.02, 1.0), "g"), self.const(self.vec(d), "beta")],
                       axis=-1, epsilon=1e-5)

    def swish(self, x):
        return self.op("Mul", [x, self.op("Sigmoid", [x])])

    def shape(self, *dims):
        return self.const(np.array(dims, dtype=np.int64), "shape")

    def slice(self, x, starts, ends, axes):
        i64 = lambda v: self.const(np.array(v, dtype=np.int64), "s")
        return self.op("Slice", [x, i64(starts), i64(ends), i64(axes)])


def feed_forward(b, x, d, f):
    h = b.linear(b.swish(b.linear(b.layer_norm(x, d), d, f)), f, d)
    return b.op("Add", [x, b.op("Mul", [h, b.const(np.array(0.5, dtype=np.float32))])])


def attention(b, x, pos, d, H, T):
    dk = d // H
    h = b.layer_norm(x, d)
    q = b.op("Reshape", [b.linear(h, d, d), b.shape(1, T, H, dk)])
    k = b.op("Reshape", [b.linear(h, d, d), b.shape(1, T, H, dk)])
    v = b.op("Reshape", [b.linear(h, d, d), b.shape(1, T, H, dk)])
    p = b.op("Reshape", [b.linear(pos, d, d, bias=False), b.shape(1, 2 * T - 1, H, dk)])
    q_u = b.op("Transpose", [b.op("Add", [q, b.const(b.vec((H, dk)), "u")])], perm=[0, 2, 1, 3])
    q_v = b.op("Transpose", [b.op("Add", [q, b.const(b.vec((H, dk)), "v")])], perm=[0, 2, 1, 3])
    ac = b.op("MatMul", [q_u, b.op("Transpose", [k], perm=[0, 2, 3, 1])])  # [1, H, T, T]
    bd = b.op("MatMul", [q_v, b.op("Transpose", [p], perm=[0, 2, 3, 1])])  # [1, H, T, 2T-1]
    # Relative shift: pad one column in front, fold, drop the first row, unfold, keep T.
    bd = b.op("Pad", [bd, b.const(np.array([0, 0, 0, 1, 0, 0, 0, 0], dtype=np.int64), "pads")])
    bd = b.op("Reshape", [bd, b.shape(1, H, 2 * T, T)])
    bd = b.slice(bd, [1], [2 * T], [2])
    bd = b.op("Reshape", [bd, b.shape(1, H, T, 2 * T - 1)])
    bd = b.slice(bd, [0], [T], [3])
    s = b.op("Mul", [b.op("Add", [ac, bd]), b.const(np.array(1.0 / math.sqrt(dk), dtype=np.float32))])
    o = b.op("MatMul", [b.op("Softmax", [s], axis=-1), b.op("Transpose", [v], perm=[0, 2, 1, 3])])
    o = b.op("Reshape", [b.op("Transpose", [o], perm=[0, 2, 1, 3]), b.shape(1, T, d)])
    return b.op("Add", [x, b.linear(o, d, d)])


def conv_module(b, x, d, K, T):
    y = b.linear(b.layer_norm(x, d), d, 2 * d)
    a = b.slice(y, [0], [d], [2])
    g = b.slice(y, [d], [2 * d], [2])
    y = b.op("Transpose", [b.op("Mul", [a, b.op("Sigmoid", [g])])], perm=[0, 2, 1])  # [1, d, T]
    kernel = (b.rng.standard_normal((d, 1, K), dtype=np.float32) / math.sqrt(K)).astype(np.float32)
    y = b.op("Conv", [y, b.const(kernel, "dw"), b.const(b.vec(d), "dwb")], group=d, kernel_shape=[K],
             pads=[(K - 1) // 2, (K - 1) // 2])
    y = b.op("BatchNormalization", [y, b.const(b.vec(d, 0.02, 1.0), "bns"), b.const(b.vec(d), "bnb"),
                                    b.const(b.vec(d), "bnm"), b.const(b.vec(d, 0.02, 1.0) ** 2, "bnv")])
    y = b.op("Transpose", [b.swish(y)], perm=[0, 2, 1])
    return b.op("Add", [x, b.linear(y, d, d)])


def subsampling(b, mel, C, d):
    x = b.op("Unsqueeze", [b.op("Transpose", [mel], perm=[0, 2, 1]), b.const(np.array([1], dtype=np.int64))])
    conv = lambda x, cin, cout, k, s, p, group=1: b.op(
        "Conv", [x, b.const((b.rng.standard_normal((cout, cin // group, k, k), dtype=np.float32) /
                             math.sqrt(cin // group * k * k)).astype(np.float32), "cw"), b.const(b.vec(cout), "cb")],
        kernel_shape=[k, k], strides=[s, s], pads=[p, p, p, p], group=group)
    x = b.op("Relu", [conv(x, 1, C, 3, 2, 1)])
    for _ in range(2):
        x = b.op("Relu", [conv(conv(x, C, C, 3, 2, 1, group=C), C, C, 1, 1, 0)])
    # [1, C, T3, F3] -> [1, T3, C * F3]
    x = b.op("Transpose", [x], perm=[0, 2, 1, 3])
    x = b.op("Reshape", [x, b.shape(0, 0, -1)])
    return b.linear(x, C * 16, d)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--frames", type=int, required=True, help="mel frames of the input")
    ap.add_argument("--type", choices=["int8", "f32"], required=True)
    ap.add_argument("--layers", type=int, default=24)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    d, H, f, K, C, mels = 1024, 8, 4096, 9, 256, 128
    T = a.frames
    for _ in range(3):
        T = (T - 1) // 2 + 1
    b = Builder(a.type == "int8", np.random.default_rng(7))
    x = subsampling(b, "audio_signal", C, d)
    for _ in range(a.layers):
        b.quantised_inputs.clear()
        x = feed_forward(b, x, d, f)
        x = attention(b, x, "pos_emb", d, H, T)
        x = conv_module(b, x, d, K, T)
        x = feed_forward(b, x, d, f)
        x = b.layer_norm(x, d)
    b.nodes.append(helper.make_node("Identity", [x], ["outputs"]))
    graph = helper.make_graph(
        b.nodes, "parakeet_encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, [1, mels, a.frames]),
         helper.make_tensor_value_info("pos_emb", TensorProto.FLOAT, [2 * T - 1, d])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, [1, T, d])], b.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    # The float weights pass the 2 GB limit of one protobuf: they go beside it.
    external = a.type == "f32"
    onnx.save_model(model, a.out, save_as_external_data=external, all_tensors_to_one_file=True,
                    location=a.out.split("/")[-1] + ".data", size_threshold=1024)


if __name__ == "__main__":
    main()
