#!/usr/bin/python3
"""Trains the English fallback pronunciation network of read aloud and writes its archive.

The network is the one the read engine runs (src/read/engine/g2p/bart.cpp): a character-level
encoder-decoder with one encoder layer, one decoder layer, one attention head, width 128, a
feed-forward width of 1024, learned positions (row p + 2 for position p), post-residual layer
norms, exact GELU, no embedding scaling and output scores tied to the input embedding. The
training pairs are the word list rows the build makes from the CMU pronouncing dictionary
(tools/cmudict/convert_cmudict.py), so the network answers in the same symbols as the list.

A fixed share of the words, chosen by a hash of the word, is held out and never trained on;
the phoneme error rate on them (edit distance over reference length, counted in symbols) is
written to the report beside the archive (the .json of the same name), with the dictionary's
version and digest and the command that made it. CPU only and seeded: the same dictionary,
arguments, thread count and torch build give the same weights.

Debian's torch computes through the system BLAS; with only the reference BLAS installed a run
takes many hours, with libopenblas0 about half an hour (two dialects side by side, two threads
each, on a shared machine).

    nice -n 19 /usr/bin/python3 tools/g2p_train/train_g2p.py \
        --cmudict third_party/cmudict/index.js --dialect us --out resources/g2p/en_us_g2p.zip
"""
import argparse
import hashlib
import io
import json
import math
import os
import random
import sys
import time
import zipfile

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmudict"))
import convert_cmudict  # noqa: E402

D = 128
FF = 1024
POSITIONS = 66
MAX_WORD = 62
START, END, UNKNOWN = 1, 2, 3


def vocabulary(british):
    """Ids 0..3 reserved, then the punctuation, the capitals the list uses as phonemes, a-z,
    and every other symbol of the list in code point order."""
    capitals = "AIQWY" if british else "AIOWY"
    head = ["_", "_", "_", "_", "'", "-", "."] + list(capitals) + [chr(c) for c in range(ord("a"), ord("z") + 1)]
    return head


def load_pairs(index_js, british):
    """Every word of the dictionary with its first pronunciation that converts, in the list's
    symbols, as the word list has it before its hand-written rows (letters, acronyms,
    part-of-speech rows), sorted by word."""
    hand = convert_cmudict.TAGGED_GB if british else convert_cmudict.TAGGED_US
    pairs, seen = [], set()
    for word, arpabet in convert_cmudict.read_entries(index_js):
        if word in seen:
            continue
        phonemes = convert_cmudict.convert(word, arpabet, british)
        if not phonemes:
            continue
        seen.add(word)
        if word in hand:
            continue
        if len(word) > MAX_WORD or len(phonemes) > POSITIONS - 3:
            continue
        pairs.append((word, phonemes))
    pairs.sort()
    head = vocabulary(british)
    symbols = sorted({c for _, p in pairs for c in p} - set(head))
    vocab = head + symbols
    return pairs, vocab


def held_out(word, percent):
    return int(hashlib.sha256(word.encode("utf-8")).hexdigest()[:8], 16) % 100 < percent


class Attention(nn.Module):
    def __init__(self):
        super().__init__()
        self.q_proj, self.k_proj, self.v_proj, self.out_proj = (nn.Linear(D, D) for _ in range(4))

    def forward(self, x, kv, mask):
        q = self.q_proj(x) * (1.0 / math.sqrt(D))
        s = q @ self.k_proj(kv).transpose(1, 2)
        s = s.masked_fill(mask, float("-inf"))
        return self.out_proj(torch.softmax(s, dim=-1) @ self.v_proj(kv))


class Layer(nn.Module):
    def __init__(self, cross):
        super().__init__()
        self.self_attn = Attention()
        self.self_attn_layer_norm = nn.LayerNorm(D)
        if cross:
            self.encoder_attn = Attention()
            self.encoder_attn_layer_norm = nn.LayerNorm(D)
        self.fc1 = nn.Linear(D, FF)
        self.fc2 = nn.Linear(FF, D)
        self.final_layer_norm = nn.LayerNorm(D)


class G2p(nn.Module):
    def __init__(self, vocab_size, dropout):
        super().__init__()
        self.shared = nn.Embedding(vocab_size, D)
        self.final_logits_bias = nn.Parameter(torch.zeros(1, vocab_size))
        self.enc_pos = nn.Embedding(POSITIONS, D)
        self.dec_pos = nn.Embedding(POSITIONS, D)
        self.enc_ln = nn.LayerNorm(D)
        self.dec_ln = nn.LayerNorm(D)
        self.enc = Layer(cross=False)
        self.dec = Layer(cross=True)
        self.drop = nn.Dropout(dropout)
        for m in self.modules():
            if isinstance(m, (nn.Linear, nn.Embedding)):
                nn.init.normal_(m.weight, std=0.02)
            if isinstance(m, nn.Linear):
                nn.init.zeros_(m.bias)

    def ff(self, layer, x):
        return layer.fc2(self.drop(F.gelu(layer.fc1(x))))

    def encode(self, src):
        pad = src == 0
        pos = torch.arange(src.shape[1]) + 2
        x = self.drop(self.enc_ln(self.shared(src) + self.enc_pos(pos)))
        mask = pad[:, None, :]
        h = self.enc.self_attn_layer_norm(x + self.drop(self.enc.self_attn(x, x, mask)))
        return self.enc.final_layer_norm(h + self.drop(self.ff(self.enc, h))), pad

    def decode(self, tgt_in, memory, src_pad):
        t = tgt_in.shape[1]
        pos = torch.arange(t) + 2
        d = self.drop(self.dec_ln(self.shared(tgt_in) + self.dec_pos(pos)))
        causal = torch.triu(torch.ones(t, t, dtype=torch.bool), 1)[None]
        h1 = self.dec.self_attn_layer_norm(d + self.drop(self.dec.self_attn(d, d, causal)))
        h2 = self.dec.encoder_attn_layer_norm(h1 + self.drop(self.dec.encoder_attn(h1, memory, src_pad[:, None, :])))
        h3 = self.dec.final_layer_norm(h2 + self.drop(self.ff(self.dec, h2)))
        return h3 @ self.shared.weight.t() + self.final_logits_bias

    @torch.no_grad()
    def greedy(self, src, limit=64):
        memory, pad = self.encode(src)
        out = torch.full((src.shape[0], 1), START, dtype=torch.long)
        done = torch.zeros(src.shape[0], dtype=torch.bool)
        while out.shape[1] < limit and not bool(done.all()):
            nxt = self.decode(out, memory, pad)[:, -1].argmax(-1)
            nxt = torch.where(done, torch.zeros_like(nxt), nxt)
            done |= nxt == END
            out = torch.cat([out, nxt[:, None]], 1)
        return out[:, 1:]


def encode_word(word, index):
    return [START] + [index.get(c, UNKNOWN) for c in word] + [END]


def pad_batch(seqs):
    n = max(len(s) for s in seqs)
    return torch.tensor([s + [0] * (n - len(s)) for s in seqs], dtype=torch.long)


def edit_distance(a, b):
    prev = list(range(len(b) + 1))
    for i, ca in enumerate(a, 1):
        cur = [i]
        for j, cb in enumerate(b, 1):
            cur.append(min(prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ca != cb)))
        prev = cur
    return prev[-1]


def evaluate(model, pairs, index, vocab):
    model.eval()
    errors = length = wrong_words = 0
    examples = []
    for i in range(0, len(pairs), 512):
        chunk = pairs[i:i + 512]
        out = model.greedy(pad_batch([encode_word(w, index) for w, _ in chunk]))
        for (w, ref), ids in zip(chunk, out.tolist()):
            hyp = ""
            for t in ids:
                if t == END:
                    break
                if t > UNKNOWN and t < len(vocab):
                    hyp += vocab[t]
            e = edit_distance(hyp, ref)
            errors += e
            length += len(ref)
            wrong_words += e > 0
            if len(examples) < 12:
                examples.append((w, ref, hyp))
    model.train()
    return errors / max(length, 1), wrong_words / max(len(pairs), 1), examples


def batches(pairs, index, vocab_index, batch_size, rng):
    # Words of like length share a batch, so little of each batch is padding.
    order = sorted(range(len(pairs)), key=lambda i: (len(pairs[i][0]), rng.random()))
    groups = [order[i:i + batch_size] for i in range(0, len(order), batch_size)]
    rng.shuffle(groups)
    for g in groups:
        src = pad_batch([encode_word(pairs[i][0], index) for i in g])
        tgt = [[START] + [vocab_index[c] for c in pairs[i][1]] + [END] for i in g]
        tgt = pad_batch(tgt)
        yield src, tgt[:, :-1], tgt[:, 1:]


def npy_bytes(array):
    buf = io.BytesIO()
    np.save(buf, np.ascontiguousarray(array, dtype="<f4"), allow_pickle=False)
    return buf.getvalue()


def arrays_of(model, vocab):
    codes = np.array([ord(c) for c in vocab], dtype="<f4")
    a = {"grapheme_chars": codes, "phoneme_chars": codes}
    t = lambda p: p.detach().numpy()  # noqa: E731
    a["model.shared.weight"] = t(model.shared.weight)
    a["final_logits_bias"] = t(model.final_logits_bias)
    a["model.encoder.embed_positions.weight"] = t(model.enc_pos.weight)
    a["model.decoder.embed_positions.weight"] = t(model.dec_pos.weight)
    for side, ln in (("encoder", model.enc_ln), ("decoder", model.dec_ln)):
        a[f"model.{side}.layernorm_embedding.weight"] = t(ln.weight)
        a[f"model.{side}.layernorm_embedding.bias"] = t(ln.bias)
    for side, layer in (("encoder", model.enc), ("decoder", model.dec)):
        for name, p in layer.named_parameters():
            a[f"model.{side}.layers.0.{name}"] = t(p)
    return a


def write_archive(path, arrays):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_STORED) as z:
        for name in sorted(arrays):
            info = zipfile.ZipInfo(name + ".npy", date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_STORED
            info.external_attr = 0o644 << 16
            z.writestr(info, npy_bytes(arrays[name]))


def dictionary_version(index_js):
    """The npm package and version: scripts/setup leaves it in .stamp, a packed tarball in
    package.json."""
    folder = os.path.dirname(os.path.abspath(index_js))
    try:
        with open(os.path.join(folder, "package.json"), encoding="utf-8") as f:
            package = json.load(f)
        return f"{package['name']}@{package['version']}"
    except OSError:
        pass
    try:
        with open(os.path.join(folder, ".stamp"), encoding="utf-8") as f:
            return f.read().strip()
    except OSError:
        return "unknown"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cmudict", required=True, help="index.js of the npm cmu-pronouncing-dictionary")
    ap.add_argument("--dialect", choices=("us", "gb"), required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--epochs", type=int, default=10)
    ap.add_argument("--batch", type=int, default=512)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--dropout", type=float, default=0.1)
    ap.add_argument("--held-out-percent", type=int, default=2)
    ap.add_argument("--threads", type=int, default=4)
    args = ap.parse_args()

    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    torch.use_deterministic_algorithms(True)
    rng = random.Random(args.seed)

    british = args.dialect == "gb"
    pairs, vocab = load_pairs(args.cmudict, british)
    index = {c: i for i, c in enumerate(vocab) if i > UNKNOWN}
    train = [p for p in pairs if not held_out(p[0], args.held_out_percent)]
    test = [p for p in pairs if held_out(p[0], args.held_out_percent)]
    print(f"{len(train)} training words, {len(test)} held out, vocabulary {len(vocab)}", flush=True)

    model = G2p(len(vocab), args.dropout)
    opt = torch.optim.AdamW(model.parameters(), lr=args.lr, betas=(0.9, 0.98), weight_decay=0.01)
    steps = args.epochs * math.ceil(len(train) / args.batch)
    warmup = min(1000, steps // 10)
    sched = torch.optim.lr_scheduler.LambdaLR(
        opt, lambda s: min(1.0, (s + 1) / warmup) * 0.5 * (1 + math.cos(math.pi * min(s, steps) / steps)))
    began = time.time()
    for epoch in range(args.epochs):
        total = count = 0
        for src, tin, tout in batches(train, index, index, args.batch, rng):
            memory, pad = model.encode(src)
            logits = model.decode(tin, memory, pad)
            loss = F.cross_entropy(logits.reshape(-1, logits.shape[-1]), tout.reshape(-1), ignore_index=0,
                                   label_smoothing=0.05)
            opt.zero_grad()
            loss.backward()
            nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            opt.step()
            sched.step()
            total += loss.item()
            count += 1
        print(f"epoch {epoch + 1}/{args.epochs} loss {total / count:.4f} {time.time() - began:.0f} s", flush=True)

    per, wer, examples = evaluate(model, test, index, vocab)
    write_archive(args.out, arrays_of(model, vocab))
    with open(args.cmudict, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    report = {
        "dictionary": dictionary_version(args.cmudict),
        "dictionary_sha256": digest,
        "command": "nice -n 19 /usr/bin/python3 tools/g2p_train/train_g2p.py --cmudict third_party/cmudict/index.js "
                   f"--dialect {args.dialect} --out {args.out} --seed {args.seed} "
                   f"--epochs {args.epochs} --batch {args.batch} --lr {args.lr} --dropout {args.dropout} "
                   f"--held-out-percent {args.held_out_percent} --threads {args.threads}",
        "torch": torch.__version__,
        "training_words": len(train),
        "held_out_words": len(test),
        "vocabulary": len(vocab),
        "held_out_phoneme_error_rate": round(per, 4),
        "held_out_word_error_rate": round(wer, 4),
        "training_seconds": round(time.time() - began),
        "examples": [f"{w}: {ref} / {hyp}" for w, ref, hyp in examples],
    }
    with open(os.path.splitext(args.out)[0] + ".json", "w", encoding="utf-8") as f:
        json.dump(report, f, ensure_ascii=False, indent=1)
        f.write("\n")
    print(json.dumps(report, ensure_ascii=False, indent=1))


if __name__ == "__main__":
    main()
