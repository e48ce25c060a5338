#!/usr/bin/python3
"""Tiny ONNX model folders for the ONNX speech engines' tests.

Each folder holds graphs with the exact input and output names of one family, and outputs
rigged so that the decoded text is known: logits looked up in a table by frame index (CTC
families), by an emitted-symbol counter carried in the recurrent state (transducer), or by
the decoder position read from the cache shapes (autoregressive families). Nothing here
is trained; the graphs ignore the audio.

    make_onnx_fixtures.py OUT_DIR

writes OUT_DIR/<folder>/... and OUT_DIR/fixtures.json (folder -> family and text).
"""
import json
import os
import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto as TP
from onnx import helper as h
from onnx import numpy_helper as nh

OPSET = 17
HOT = 10.0


class G:
    """A graph under construction: nodes, inputs, outputs, fresh names."""

    def __init__(self):
        self.nodes, self.inputs, self.outputs, self.n = [], [], [], 0

    def name(self, base="t"):
        self.n += 1
        return f"{base}_{self.n}"

    def inp(self, name, elem, shape):
        self.inputs.append(h.make_tensor_value_info(name, elem, shape))
        return name

    def out(self, name, elem, shape):
        self.outputs.append(h.make_tensor_value_info(name, elem, shape))

    def const(self, arr):
        o = self.name("c")
        self.nodes.append(h.make_node("Constant", [], [o], value=nh.from_array(np.asarray(arr), o + "_v")))
        return o

    def op(self, kind, ins, out=None, **attrs):
        o = out or self.name(kind.lower())
        self.nodes.append(h.make_node(kind, ins, [o], **attrs))
        return o

    def dim(self, x, i):
        """Dimension i of x as an int64 tensor of shape [1]."""
        s = self.op("Shape", [x])
        return self.op("Gather", [s, self.const(np.array([i], np.int64))], axis=0)

    def rows(self, table, idx):
        """table[clamp(idx, 0, K-1)] for an int64 [m] index tensor; [m, V] float."""
        k = table.shape[0]
        i = self.op("Max", [self.op("Min", [idx, self.const(np.array([k - 1], np.int64))]),
                            self.const(np.array([0], np.int64))])
        return self.op("Gather", [self.const(table.astype(np.float32)), i], axis=0)

    def frame_rows(self, table, n):
        """[1, n, V]: row t is table[min(t, K-1)]."""
        r = self.op("Range", [self.const(np.array(0, np.int64)),
                              self.op("Squeeze", [n, self.const(np.array([0], np.int64))]),
                              self.const(np.array(1, np.int64))])
        return self.op("Unsqueeze", [self.rows(table, r), self.const(np.array([0], np.int64))])

    def save(self, path, meta=None):
        graph = h.make_graph(self.nodes, os.path.basename(path), self.inputs, self.outputs)
        model = h.make_model(graph, opset_imports=[h.make_opsetid("", OPSET)])
        model.ir_version = 8
        if meta:
            h.set_model_props(model, {k: str(v) for k, v in meta.items()})
        onnx.checker.check_model(model)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        onnx.save(model, path)


def one_hot_rows(path, vocab):
    t = np.zeros((len(path), vocab), np.float32)
    for i, tok in enumerate(path):
        t[i, tok] = HOT
    return t


def write(path, text, mode="w"):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, mode, encoding=None if "b" in mode else "utf-8") as f:
        f.write(text)


def vocab_txt(pieces):
    return "".join(f"{p} {i}\n" for i, p in enumerate(pieces) if p is not None)


# --- CTC families -------------------------------------------------------------------

def sense_voice(out, nano=False, inputs=4):
    pieces = ["<blank>", "<|en|>", "<|NEUTRAL|>", "<|Speech|>", "<|withitn|>",
              "\u2581hello", "\u2581world", "\u2581don", "\u2581't"]
    if nano:
        import base64
        path = [0, 5, 0, 6, 6, 0, 7, 8, 0]
        lines = "".join(f"{base64.b64encode(p.encode()).decode()} {i}\n" for i, p in enumerate(pieces))
    else:
        path = [1, 2, 3, 4, 0, 5, 0, 6, 6, 0, 7, 8, 0]
        lines = "".join(f"{p} {i}\n" for i, p in enumerate(pieces))
    g = G()
    x = g.inp("x" if not nano else "speech", TP.FLOAT, [1, "T", 560])
    names = [("x_length", TP.INT32), ("language", TP.INT32), ("text_norm", TP.INT32)]
    for n, e in names[: inputs - 1] if not nano else []:
        g.inp(n, e, [1])
    n = g.dim(x, 1)
    if not nano:
        n = g.op("Add", [n, g.const(np.array([4], np.int64))])
    g.op("Identity", [g.frame_rows(one_hot_rows(path, len(pieces)), n)], "logits")
    g.out("logits", TP.FLOAT, [1, "N", len(pieces)])
    meta = {"vocab_size": len(pieces), "lfr_window_size": 7, "lfr_window_shift": 6, "normalize_samples": 0}
    if nano:
        meta["comment"] = "FunASR-Nano export"
    else:
        meta.update({"neg_mean": ",".join(["0"] * 560), "inv_stddev": ",".join(["1"] * 560)})
    g.save(os.path.join(out, "model.int8.onnx"), meta)
    write(os.path.join(out, "tokens.txt"), lines)
    return "hello world don't"


def gigaam(out, input_name="features"):
    pieces = ["\u2581", "п", "р", "и", "в", "е", "т", "м", "<unk>"]  # no <blk>: blank is 9
    blank = len(pieces)
    word = [1, 2, 3, 4, 5, 6, 0, 7, 3, 2]
    path = []
    for t in word:
        path += [t, blank]
    path.insert(6, 8)  # an <unk> in the middle never reaches the text
    g = G()
    x = g.inp(input_name, TP.FLOAT, [1, 64, "F"])
    g.inp("feature_lengths", TP.INT64, [1])
    g.op("Identity", [g.frame_rows(one_hot_rows(path, blank + 1), g.dim(x, 2))], "log_probs")
    g.out("log_probs", TP.FLOAT, [1, "F", blank + 1])
    g.save(os.path.join(out, "model.onnx"))
    write(os.path.join(out, "vocab.txt"), vocab_txt(pieces))
    return "привет мир"


# --- Transducer ---------------------------------------------------------------------

def nemo_preprocessor(path):
    g = G()
    w = g.inp("waveforms", TP.FLOAT, [1, "N"])
    wl = g.inp("waveforms_lens", TP.INT64, [1])
    g.op("Unsqueeze", [w, g.const(np.array([1], np.int64))], "features")
    g.op("Identity", [wl], "features_lens")
    g.out("features", TP.FLOAT, [1, 1, "N"])
    g.out("features_lens", TP.INT64, [1])
    g.save(path)


def parakeet(out, frames=6, schedule=None, tie_with=None):
    pieces = ["\u2581hello", ",", "\u2581world", ".", "<blk>"]
    blank = len(pieces) - 1
    toks, at = schedule or ([0, 1, 2, 3], [1, 1, 3, 4])
    nemo_preprocessor(os.path.join(out, "nemo128.onnx"))
    # Encoder: frame t is the one-hot vector of t, so the joint can read the frame index.
    g = G()
    g.inp("audio_signal", TP.FLOAT, [1, "B", "N"])
    g.inp("length", TP.INT64, [1])
    g.op("Identity", [g.const(np.eye(frames, dtype=np.float32)[None])], "outputs")
    g.op("Identity", [g.const(np.array([frames], np.int64))], "encoded_lengths")
    g.out("outputs", TP.FLOAT, [1, frames, frames])
    g.out("encoded_lengths", TP.INT64, [1])
    g.save(os.path.join(out, "encoder-model.int8.onnx"))
    # Joint: state 1 counts the symbols emitted so far; symbol c is emitted from frame at[c] on.
    g = G()
    e = g.inp("encoder_outputs", TP.FLOAT, [1, frames, 1])
    g.inp("targets", TP.INT32, [1, 1])
    g.inp("target_length", TP.INT32, [1])
    s1 = g.inp("input_states_1", TP.FLOAT, [2, "B", 4])
    s2 = g.inp("input_states_2", TP.FLOAT, [2, "B", 4])
    t = g.op("Reshape", [g.op("ArgMax", [e], axis=1, keepdims=0), g.const(np.array([1], np.int64))])
    c = g.op("Reshape", [g.op("Cast", [g.op("ReduceMax", [s1], keepdims=0)], to=TP.INT64),
                         g.const(np.array([1], np.int64))])
    n = len(toks)
    idx = g.op("Min", [c, g.const(np.array([n], np.int64))])
    tok = g.op("Gather", [g.const(np.array(list(toks) + [blank], np.int64)), idx], axis=0)
    fr = g.op("Gather", [g.const(np.array(list(at) + [1 << 30], np.int64)), idx], axis=0)
    chosen = g.op("Where", [g.op("GreaterOrEqual", [t, fr]), tok, g.const(np.array([blank], np.int64))])
    oh = g.op("OneHot", [chosen, g.const(np.array(len(pieces) + 5, np.int64)),
                         g.const(np.array([0.0, HOT], np.float32))], axis=-1)
    if tie_with is not None:
        # A second maximum at `tie_with`: the transducer's arg-max takes the later index.
        tie = np.zeros((1, len(pieces) + 5), np.float32)
        tie[0, tie_with] = HOT
        oh = g.op("Max", [oh, g.const(tie)])
    # Five trailing duration scores, as TDT exports have, that would win if they were read.
    dur = g.const(np.array([[0, 0, 0, 0, 0] + [0] * 0], np.float32))
    body = g.op("Slice", [oh, g.const(np.array([0], np.int64)), g.const(np.array([len(pieces)], np.int64)),
                          g.const(np.array([1], np.int64))])
    full = g.op("Concat", [body, g.op("Add", [dur, g.const(np.array([[2 * HOT] * 5], np.float32))])], axis=1)
    g.op("Reshape", [full, g.const(np.array([1, 1, 1, len(pieces) + 5], np.int64))], "outputs")
    g.op("Add", [s1, g.const(np.array(1.0, np.float32))], "output_states_1")
    g.op("Identity", [s2], "output_states_2")
    g.out("outputs", TP.FLOAT, [1, 1, 1, len(pieces) + 5])
    g.out("output_states_1", TP.FLOAT, [2, "B", 4])
    g.out("output_states_2", TP.FLOAT, [2, "B", 4])
    g.save(os.path.join(out, "decoder_joint-model.onnx"))
    write(os.path.join(out, "vocab.txt"), vocab_txt(pieces))
    return "hello, world."


# --- Autoregressive families --------------------------------------------------------

def moonshine(out, layers=2, head_dim=16):
    vocab = {"<unk>": 0, "<s>": 1, "</s>": 2, "\u2581hello": 3, "\u2581world": 4, "<0xE2>": 5, "<0x82>": 6,
             "<0xAC>": 7, "\u2581": 8}
    path = [3, 4, 8, 5, 6, 7, 2]
    g = G()
    g.inp("input_values", TP.FLOAT, [1, "N"])
    g.op("Identity", [g.const(np.zeros((1, 4, 8), np.float32))], "last_hidden_state")
    g.out("last_hidden_state", TP.FLOAT, [1, 4, 8])
    g.save(os.path.join(out, "encoder_model.onnx"))
    g = G()
    g.inp("input_ids", TP.INT64, [1, 1])
    g.inp("encoder_hidden_states", TP.FLOAT, [1, "E", 8])
    g.inp("use_cache_branch", TP.BOOL, [1])
    step = None
    ones = g.const(np.ones((1, 8, 1, head_dim), np.float32))
    for l in range(layers):
        for kind in ("decoder", "encoder"):
            for part in ("key", "value"):
                name = f"past_key_values.{l}.{kind}.{part}"
                p = g.inp(name, TP.FLOAT, ["S", 8, "Q", head_dim])
                pres = f"present.{l}.{kind}.{part}"
                if kind == "decoder":
                    g.op("Concat", [p, ones], pres, axis=0)
                    if step is None:
                        step = g.dim(p, 0)
                else:
                    g.op("Identity", [p], pres)
                g.out(pres, TP.FLOAT, ["S2", 8, "Q", head_dim])
    row = g.rows(one_hot_rows(path, len(vocab)), step)
    g.op("Reshape", [row, g.const(np.array([1, 1, len(vocab)], np.int64))], "logits")
    g.out("logits", TP.FLOAT, [1, 1, len(vocab)])
    g.save(os.path.join(out, "decoder_model_merged.onnx"))
    tok = {"model": {"type": "BPE", "vocab": vocab, "merges": []},
           "added_tokens": [{"id": i, "content": c, "special": True} for c, i in list(vocab.items())[:3]]}
    write(os.path.join(out, "tokenizer.json"), json.dumps(tok, ensure_ascii=False))
    return "hello world \u20ac"


def canary(out, mems_layers=2):
    prompt = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|de|>", "<|pnc|>",
              "<|nopnc|>", "<|itn|>", "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    pieces = ["<unk>", "<|endoftext|>"] + prompt + ["\u2581hello", ",", "\u2581world"]
    ids = {p: i for i, p in enumerate(pieces)}
    path = [ids["\u2581hello"], ids[","], ids["\u2581world"], ids["<|endoftext|>"]]
    nemo_preprocessor(os.path.join(out, "nemo128.onnx"))
    g = G()
    g.inp("audio_signal", TP.FLOAT, [1, "B", "N"])
    g.inp("length", TP.INT64, [1])
    g.op("Identity", [g.const(np.zeros((1, 4, 8), np.float32))], "encoder_embeddings")
    g.op("Identity", [g.const(np.ones((1, 4), np.int64))], "encoder_mask")
    g.out("encoder_embeddings", TP.FLOAT, [1, 4, 8])
    g.out("encoder_mask", TP.INT64, [1, 4])
    g.save(os.path.join(out, "encoder-model.int8.onnx"))
    g = G()
    ii = g.inp("input_ids", TP.INT64, [1, "n"])
    g.inp("encoder_embeddings", TP.FLOAT, [1, 4, 8])
    g.inp("encoder_mask", TP.INT64, [1, 4])
    mems = g.inp("decoder_mems", TP.FLOAT, [mems_layers, 1, "S", 4])
    n = g.dim(ii, 1)
    s = g.dim(mems, 2)
    idx = g.op("Sub", [g.op("Add", [s, n]), g.const(np.array([9], np.int64))])
    row = g.op("Unsqueeze", [g.rows(one_hot_rows(path, len(pieces)), idx), g.const(np.array([0], np.int64))])
    shape = g.op("Concat", [g.const(np.array([1], np.int64)), n, g.const(np.array([len(pieces)], np.int64))], axis=0)
    g.op("Expand", [row, shape], "logits")
    add = g.op("ConstantOfShape", [g.op("Concat", [g.const(np.array([2, 1], np.int64)), n,
                                                   g.const(np.array([4], np.int64))], axis=0)],
               value=nh.from_array(np.array([0.0], np.float32)))
    g.op("Concat", [mems, add], "decoder_hidden_states", axis=2)
    g.out("logits", TP.FLOAT, [1, "n", len(pieces)])
    g.out("decoder_hidden_states", TP.FLOAT, [2, 1, "S2", 4])
    g.save(os.path.join(out, "decoder-model.int8.onnx"))
    write(os.path.join(out, "vocab.txt"), vocab_txt(pieces))
    return "hello, world"


def moonshine_streaming(out):
    cfg = {"encoder_dim": 4, "decoder_dim": 4, "depth": 2, "nheads": 2, "head_dim": 3, "bos_id": 1, "eos_id": 2,
           "frame_len": 80, "total_lookahead": 0, "d_model_frontend": 3, "c1": 2, "c2": 2}
    tokens = ["<unk>", "<s>", "</s>", "\u2581hello", "\u2581world", ".", "<eos>"]
    cfg["vocab_size"] = len(tokens)
    path = [3, 4, 6, 5, 2]
    write(os.path.join(out, "streaming_config.json"), json.dumps(cfg))
    blob = b""
    for t in tokens:
        b = t.encode()
        blob += bytes([len(b)]) + b if 0 < len(b) < 128 else (b"\x00" if not b else bytes([128 + len(b) % 128, len(b) // 128]) + b)
    write(os.path.join(out, "tokenizer.bin"), blob, "wb")
    g = G()
    g.inp("audio_chunk", TP.FLOAT, [1, "C"])
    for n, e, s in [("sample_buffer", TP.FLOAT, [1, 79]), ("sample_len", TP.INT64, [1]),
                    ("conv1_buffer", TP.FLOAT, [1, 3, 4]), ("conv2_buffer", TP.FLOAT, [1, 2, 4])]:
        g.inp(n, e, s)
        g.op("Identity", [n], n + "_out")
    fc = g.inp("frame_count", TP.INT64, [1])
    g.op("Identity", [g.const(np.zeros((1, 1, 4), np.float32))], "features")
    g.out("features", TP.FLOAT, [1, 1, 4])
    for n, e, s in [("sample_buffer_out", TP.FLOAT, [1, 79]), ("sample_len_out", TP.INT64, [1]),
                    ("conv1_buffer_out", TP.FLOAT, [1, 3, 4]), ("conv2_buffer_out", TP.FLOAT, [1, 2, 4])]:
        g.out(n, e, s)
    g.op("Add", [fc, g.const(np.array([1], np.int64))], "frame_count_out")
    g.out("frame_count_out", TP.INT64, [1])
    g.save(os.path.join(out, "frontend.onnx"))
    g = G()
    g.inp("features", TP.FLOAT, [1, "W", 4])
    g.op("Identity", ["features"], "encoded")
    g.out("encoded", TP.FLOAT, [1, "W", 4])
    g.save(os.path.join(out, "encoder.onnx"))
    g = G()
    g.inp("encoded", TP.FLOAT, [1, "n", 4])
    g.inp("pos_offset", TP.INT64, [1])
    g.op("Identity", ["encoded"], "memory")
    g.out("memory", TP.FLOAT, [1, "n", 4])
    g.save(os.path.join(out, "adapter.onnx"))
    g = G()
    m = g.inp("memory", TP.FLOAT, [1, "M", 4])
    shape = g.op("Concat", [g.const(np.array([2, 1, 2], np.int64)), g.dim(m, 1), g.const(np.array([3], np.int64))],
                 axis=0)
    for n in ("k_cross", "v_cross"):
        g.op("ConstantOfShape", [shape], n, value=nh.from_array(np.array([0.5], np.float32)))
        g.out(n, TP.FLOAT, [2, 1, 2, "M", 3])
    g.save(os.path.join(out, "cross_kv.onnx"))
    g = G()
    g.inp("token", TP.INT64, [1, 1])
    ks = g.inp("k_self", TP.FLOAT, [2, 1, 2, "L", 3])
    vs = g.inp("v_self", TP.FLOAT, [2, 1, 2, "L", 3])
    g.inp("out_k_cross", TP.FLOAT, [2, 1, 2, "M", 3])
    g.inp("out_v_cross", TP.FLOAT, [2, 1, 2, "M", 3])
    one = g.const(np.ones((2, 1, 2, 1, 3), np.float32))
    g.op("Concat", [ks, one], "out_k_self", axis=3)
    g.op("Concat", [vs, one], "out_v_self", axis=3)
    row = g.rows(one_hot_rows(path, len(tokens)), g.dim(ks, 3))
    g.op("Reshape", [row, g.const(np.array([1, 1, len(tokens)], np.int64))], "logits")
    g.out("out_k_self", TP.FLOAT, [2, 1, 2, "L2", 3])
    g.out("out_v_self", TP.FLOAT, [2, 1, 2, "L2", 3])
    g.out("logits", TP.FLOAT, [1, 1, len(tokens)])
    g.save(os.path.join(out, "decoder_kv.onnx"))
    return "hello world."


def cohere(out, names="cohere"):
    prompt = ["<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|fr|>", "<|pnc|>",
              "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"]
    pieces = ["<unk>", "<pad>", "<|nospeech|>", "<|endoftext|>"] + prompt + ["\u2581Hello", "<0x21>"]
    ids = {p: i for i, p in enumerate(pieces)}
    path = [ids["\u2581Hello"], ids["<|en|>"], ids["<0x21>"], ids["<|endoftext|>"]]
    hf = names == "hf"
    cache = [8, 1, 8, 1024, 128]
    g = G()
    g.inp("input_features" if hf else "audio", TP.FLOAT, [1, "N"])
    for n in ("n_layer_cross_k", "n_layer_cross_v"):
        g.op("Identity", [g.const(np.zeros((8, 1, 4, 8), np.float32))], n)
        g.out(n, TP.FLOAT, [8, 1, 4, 8])
    sub = os.path.join(out, "onnx") if hf else out
    suffix = "int4" if names == "int4" else "int8"
    g.save(os.path.join(sub, "encoder_model.int8.onnx" if hf else f"cohere-encoder.{suffix}.onnx"))
    g = G()
    tn = {"tokens": "input_ids", "k": "past_key_values.key", "v": "past_key_values.value",
          "ck": "encoder_kv_cache.key", "cv": "encoder_kv_cache.value", "off": "cache_position"} if hf else \
         {"tokens": "tokens", "k": "in_n_layer_self_k_cache", "v": "in_n_layer_self_v_cache",
          "ck": "n_layer_cross_k", "cv": "n_layer_cross_v", "off": "offset"}
    t = g.inp(tn["tokens"], TP.INT64, [1, "n"])
    k = g.inp(tn["k"], TP.FLOAT, cache)
    v = g.inp(tn["v"], TP.FLOAT, cache)
    g.inp(tn["ck"], TP.FLOAT, [8, 1, 4, 8])
    g.inp(tn["cv"], TP.FLOAT, [8, 1, 4, 8])
    off = g.inp(tn["off"], TP.INT64, [])
    n = g.dim(t, 1)
    idx = g.op("Sub", [g.op("Add", [g.op("Reshape", [off, g.const(np.array([1], np.int64))]), n]),
                       g.const(np.array([len(prompt)], np.int64))])
    row = g.op("Unsqueeze", [g.rows(one_hot_rows(path, len(pieces)), idx), g.const(np.array([0], np.int64))])
    shape = g.op("Concat", [g.const(np.array([1], np.int64)), n, g.const(np.array([len(pieces)], np.int64))], axis=0)
    g.op("Expand", [row, shape], "logits")
    g.op("Identity", [k], "out_n_layer_self_k_cache")
    g.op("Identity", [v], "out_n_layer_self_v_cache")
    g.out("logits", TP.FLOAT, [1, "n", len(pieces)])
    g.out("out_n_layer_self_k_cache", TP.FLOAT, cache)
    g.out("out_n_layer_self_v_cache", TP.FLOAT, cache)
    g.save(os.path.join(sub, "decoder_model_merged.int8.onnx" if hf else f"cohere-decoder.{suffix}.onnx"))
    write(os.path.join(out, "vocabulary.txt" if hf else "tokens.txt"), vocab_txt(pieces))
    return "Hello!"


FIXTURES = {
    "sense_voice": ("SenseVoice", lambda d: sense_voice(d)),
    "sense_voice_nano": ("SenseVoice", lambda d: sense_voice(d, nano=True)),
    "sense_voice_three_inputs": ("SenseVoice", lambda d: sense_voice(d, inputs=3)),
    "parakeet": ("Parakeet", lambda d: parakeet(d)),
    "parakeet_busy_frame": ("Parakeet", lambda d: parakeet(d, schedule=([0] * 12, [0] * 12))),
    "parakeet_tie": ("Parakeet", lambda d: parakeet(d, schedule=([0], [0]), tie_with=2)),
    "gigaam": ("GigaAM", lambda d: gigaam(d)),
    "gigaam_wrong_input": ("GigaAM", lambda d: gigaam(d, input_name="feats")),
    "moonshine": ("Moonshine", lambda d: moonshine(d)),
    "canary": ("Canary", lambda d: canary(d)),
    "canary_dynamic_mems": ("Canary", lambda d: canary(d, mems_layers="L")),
    "moonshine_streaming": ("MoonshineStreaming", lambda d: moonshine_streaming(d)),
    "cohere": ("Cohere", lambda d: cohere(d)),
    "cohere_hf": ("Cohere", lambda d: cohere(d, names="hf")),
    "cohere_int4": ("Cohere", lambda d: cohere(d, names="int4")),
}


def main():
    out = sys.argv[1]
    manifest = {}
    for folder, (family, make) in FIXTURES.items():
        text = make(os.path.join(out, folder))
        manifest[folder] = {"family": family, "text": text}
    write(os.path.join(out, "fixtures.json"), json.dumps(manifest, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
