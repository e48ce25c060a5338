#!/usr/bin/python3
"""Writes one weight product y = x W in ONNX Runtime's dynamic-quantisation form (as
make_encoder_onnx.py writes every linear layer of the encoder): DynamicQuantizeLinear on the
activations, MatMulInteger against int8 weights with one scale per tensor, a cast and the
scale product, which ONNX Runtime fuses into DynamicQuantizeMatMul.

The weights are read from a raw float32 file [K, N] (row-major), so that the graph multiplies
exactly the numbers the other methods of the benchmark multiply. Input "x" [M, K], output
"y" [M, N].
"""
import argparse

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True, help="raw float32 [K, N]")
    ap.add_argument("--k", type=int, required=True)
    ap.add_argument("--n", type=int, required=True)
    ap.add_argument("--m", type=int, required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    w = np.fromfile(a.weights, dtype=np.float32).reshape(a.k, a.n)
    ws = np.float32(np.abs(w).max() / 127.0)
    wq = np.clip(np.round(w / ws), -127, 127).astype(np.int8)
    inits = [numpy_helper.from_array(wq, "wq"), numpy_helper.from_array(np.int8(0), "wz"),
             numpy_helper.from_array(np.array(ws, dtype=np.float32), "ws")]
    nodes = [
        helper.make_node("DynamicQuantizeLinear", ["x"], ["xq", "xs", "xz"]),
        helper.make_node("MatMulInteger", ["xq", "wq", "xz", "wz"], ["acc"]),
        helper.make_node("Cast", ["acc"], ["accf"], to=TensorProto.FLOAT),
        helper.make_node("Mul", ["xs", "ws"], ["scale"]),
        helper.make_node("Mul", ["accf", "scale"], ["y"]),
    ]
    graph = helper.make_graph(nodes, "linear", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [a.m, a.k])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [a.m, a.n])], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save_model(model, a.out)


if __name__ == "__main__":
    main()
