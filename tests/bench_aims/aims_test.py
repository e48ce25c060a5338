#!/usr/bin/python3
"""The benchmark summary (tools/bench/aims) reads each bench's output into the right rows and
judges each figure against its aim the right way round, on small outputs written here."""

import importlib.machinery
import importlib.util
import json
import os
import sys
import tempfile
import unittest

AIMS_PATH = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../tools/bench/aims")
_loader = importlib.machinery.SourceFileLoader("aims", AIMS_PATH)
_spec = importlib.util.spec_from_loader("aims", _loader)
aims = importlib.util.module_from_spec(_spec)
_loader.exec_module(aims)


def gbench_file(entries):
    """A --benchmark_out JSON file holding `entries` (name: fields), named as Google Benchmark
    names rows run with Iterations(1); returns its path."""
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    bench = []
    for name, fields in entries.items():
        run_name = name + "/iterations:1"
        bench.append(dict({"name": run_name, "run_name": run_name, "run_type": "iteration", "iterations": 1}, **fields))
    json.dump({"context": {}, "benchmarks": bench}, f)
    f.close()
    return f.name


def by_case(rows):
    return {(r.case, r.threads): r for r in rows}


class GbenchRows(unittest.TestCase):
    def test_names_lose_googles_suffixes_and_aggregates_are_dropped(self):
        path = gbench_file({"vs_q8_0/q4_K/8": {"encoder_s": 1.0}})
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        data["benchmarks"].append({"name": "BM_ReleaseToTextBatch/0/iterations:5/manual_time",
                                   "run_name": "BM_ReleaseToTextBatch/0/iterations:5/manual_time",
                                   "run_type": "iteration", "total_ms": 90.0})
        data["benchmarks"].append({"name": "vs_q8_0/q4_K/8_mean", "run_name": "vs_q8_0/q4_K/8/iterations:1",
                                   "run_type": "aggregate", "encoder_s": 99.0})
        with open(path, "w", encoding="utf-8") as f:
            json.dump(data, f)
        rows = aims.gbench_rows(path)
        os.remove(path)
        self.assertEqual(sorted(rows), ["BM_ReleaseToTextBatch/0", "vs_q8_0/q4_K/8"])
        self.assertEqual(rows["vs_q8_0/q4_K/8"]["encoder_s"], 1.0)

    def test_an_unreadable_file_gives_no_rows(self):
        self.assertEqual(aims.gbench_rows("/nonexistent/bf_aims.json"), {})
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            f.write('{"benchmarks": [')  # a bench that died while writing
        self.assertEqual(aims.gbench_rows(f.name), {})
        os.remove(f.name)


class Parakeet(unittest.TestCase):
    def setUp(self):
        vs = lambda ours, ort, load=5.0: {"ours_encoder_s": ours, "ort_encoder_s": ort, "ours_faster_x": ort / ours,
                                           "load_avg": load}
        path = gbench_file({
            "vs_onnxruntime/f16_vs_f32/8": vs(1.0, 1.04),
            "vs_onnxruntime/f16_vs_f32/2": vs(2.0, 1.72, 40.0),
            "vs_onnxruntime/bf16_vs_f32/8": {"error_occurred": True, "error_message": "model generation failed"},
            "vs_onnxruntime/q8_0_vs_int8/8": vs(1.0, 1.5),
            "vs_onnxruntime/q8_0_vs_int8/2": vs(1.0, 1.2),
            "vs_q8_0/q4_K/8": {"encoder_s": 0.82, "q8_0_encoder_s": 1.0, "vs_q8_0_x": 0.82, "load_avg": 7},
            "vs_q8_0/q6_K/2": {"encoder_s": 1.3, "q8_0_encoder_s": 1.0, "vs_q8_0_x": 1.3, "load_avg": 7},
            "memory/60": {"over_weights_MiB": 108.0, "peak_rss_MiB": 808.0, "weights_held_MiB": 700.0, "load_avg": 3},
            "weight_type/f32": {"peak_rss_MiB": 2700.0, "weights_held_MiB": 2400.0, "load_avg": 3},
            "weight_type/q5_K": {"peak_rss_MiB": 640.0, "weights_held_MiB": 500.0, "load_avg": 3},
        })
        rows = aims.gbench_rows(path)
        self.rows = by_case(aims.parakeet_rows(rows, [8, 2]) + aims.parakeet_memory_rows(rows, [8, 2]))
        os.remove(path)

    def test_each_figure_is_judged_against_its_aim(self):
        cases = [
            # (case, threads): (ratio, met): a float type at least level with ONNX Runtime f32;
            # Q8_0 1.3x ahead of its int8 at 2 threads only; K-quants within 1.25x of Q8_0's time.
            (("encoder F16 vs ONNX Runtime f32, s", "8"), ("1.04", "yes")),
            (("encoder F16 vs ONNX Runtime f32, s", "2"), ("0.86", "no")),
            (("encoder Q8_0 vs ONNX Runtime int8, s", "2"), ("1.20", "no")),
            (("encoder Q8_0 vs ONNX Runtime int8, s", "8"), ("1.50", "-")),
            (("encoder Q4_K vs Q8_0 (time over Q8_0's), s", "8"), ("0.82", "yes")),
            (("encoder Q6_K vs Q8_0 (time over Q8_0's), s", "2"), ("1.30", "no")),
        ]
        for key, (ratio, met) in cases:
            with self.subTest(key=key):
                self.assertEqual((self.rows[key].ratio, self.rows[key].met), (ratio, met))
        r = self.rows[("encoder F16 vs ONNX Runtime f32, s", "2")]
        self.assertEqual((r.ours, r.peer, r.load, r.aim), ("2.000", "1.720", "40.0", "1"))
        self.assertEqual(self.rows[("encoder Q8_0 vs ONNX Runtime int8, s", "2")].aim, "3")

    def test_a_failed_or_absent_row_says_so_instead_of_a_figure(self):
        for key, met in [(("encoder BF16 vs ONNX Runtime f32, s", "8"), "error: model generation failed"),
                         (("encoder BF16 vs ONNX Runtime f32, s", "2"), "did not run"),
                         (("encoder Q5_K vs Q8_0 (time over Q8_0's), s", "8"), "did not run")]:
            with self.subTest(key=key):
                self.assertEqual((self.rows[key].ours, self.rows[key].ratio, self.rows[key].met), ("-", "-", met))

    def test_memory_is_the_peak_over_the_weights_held(self):
        for case, (ours, met) in [("parakeet Q8_0, 60 s: peak over weights, MiB", ("+108", "yes")),
                                  ("parakeet F32: peak over weights, MiB", ("+300", "no")),
                                  ("parakeet Q5_K: peak over weights, MiB", ("+140", "yes")),
                                  ("parakeet BF16: peak over weights, MiB", ("-", "did not run"))]:
            with self.subTest(case=case):
                r = self.rows[(case, "8")]
                self.assertEqual((r.aim, r.ours, r.met), ("7", ours, met))


class Twins(unittest.TestCase):
    def test_the_onnx_time_over_ours_must_pass_one_and_memory_comes_beside(self):
        twin = lambda ours, onnx: {"native_s": ours, "onnx_s": onnx, "onnx_over_native": onnx / ours,
                                   "native_peak_MiB": 400.0, "native_weights_MiB": 300.0, "onnx_peak_MiB": 900.0,
                                   "onnx_weights_MiB": 350.0, "load_avg": 19.0}
        path = gbench_file({
            "sensevoice_small/q8_0_vs_int8/8": twin(2.0, 2.9),
            "gigaam_v3/q8_0_vs_int8/2": dict(twin(1.0, 0.88), onnx_sequential_s=1.25, onnx_sequential_over_native=1.25,
                                             onnx_cpu_per_wall=2.9),
            "cohere_transcribe/q5_K_vs_int8/8": {"error_occurred": True,
                                                 "error_message": "the engines emitted different token counts"},
        })
        speed, memory = aims.twins_rows(aims.gbench_rows(path))
        os.remove(path)
        speed, memory = by_case(speed), by_case(memory)
        for key, (ratio, met) in [(("sensevoice_small Q8_0 vs ONNX int8, s", "8"), ("1.45", "yes")),
                                  (("gigaam_v3 Q8_0 vs ONNX int8, s", "2"), ("0.88", "no")),
                                  (("cohere_transcribe Q5_K vs ONNX int8, s", "8"),
                                   ("-", "error: the engines emitted different token counts"))]:
            with self.subTest(key=key):
                self.assertEqual((speed[key].aim, speed[key].ratio, speed[key].met), ("4", ratio, met))
        held = speed[("gigaam_v3 vs ONNX held to 2 cores (parallel: 2.9 busy), s", "2")]
        self.assertEqual((held.aim, held.ours, held.peer, held.ratio, held.met), ("4 (beside)", "1.000", "1.250", "1.25", "-"))
        self.assertNotIn(("sensevoice_small vs ONNX held to 8 cores (parallel: - busy), s", "8"), speed)
        m = memory[("gigaam_v3 Q8_0: peak over weights (ONNX beside), MiB", "2")]
        self.assertEqual((m.aim, m.ours, m.peer, m.met, m.load), ("7", "+100", "+550", "yes", "19.0"))


SPEECHLM_OUTPUT = """\
qwen3_asr decoder (Qwen3 0.6b widths: 1024 wide, 3072 feed-forward, 4 layers, vocabulary 151936) against llama-bench
0.6b/q8_0, 8 threads, load 13.0 -> 38.5
  the llama.cpp file holds 100 values, 400 MiB; llama-bench read it as: qwen3 Q8_0
  prefill  512   ours    472.0 tok/s   llama.cpp    518.0  ratio  0.91   (matrices as stored:    500.0, ratio  0.94)
  step at  256   ours    12.00 ms      llama.cpp    12.90  ratio  1.07   (matrices as stored:    13.00, ratio  1.08)   ours, compute alone 11.00 ms
  weight read        8.07 ms (413 MiB once, 8 threads)   ours at 0.67 of it   llama.cpp at 0.63
  peak memory    ours    603 MiB (weights + 190)   llama.cpp    512 MiB (weights + 99; as stored 510)
qwen3_asr decoder (Qwen3 1.7b widths: 2048 wide, 6144 feed-forward, 4 layers, vocabulary 151936) against llama-bench
1.7b/f16, 2 threads, load 9.0 -> 9.4
  prefill  512   ours     -1.0 tok/s   llama.cpp    217.0  ratio   nan   (matrices as stored:    210.0, ratio -0.00)
  step at  256   ours    48.10 ms      llama.cpp    47.00  ratio  0.98   (matrices as stored:    47.00, ratio  0.98)   ours, compute alone 40.00 ms
  peak memory    ours   1300 MiB (weights + 290)   llama.cpp    876 MiB (weights + 99; as stored 870)
ratios are rates, above 1: ours faster
"""


class SpeechLm(unittest.TestCase):
    def test_the_printed_blocks_give_prefill_step_and_memory_rows(self):
        speed, memory = aims.speechlm_rows(SPEECHLM_OUTPUT)
        speed, memory = by_case(speed), by_case(memory)
        cases = [
            (("qwen3 0.6B decoder Q8_0 prefill vs llama.cpp, tok/s (512 tokens)", "8"), ("472.00", "518.00", "0.91", "no")),
            (("qwen3 0.6B decoder Q8_0 token step vs llama.cpp, ms (256 tokens)", "8"), ("12.00", "12.90", "1.07", "yes")),
            (("qwen3 1.7B decoder F16 prefill vs llama.cpp, tok/s (512 tokens)", "2"), ("-1.00", "217.00", "-", "no figure")),
            (("qwen3 1.7B decoder F16 token step vs llama.cpp, ms (256 tokens)", "2"), ("48.10", "47.00", "0.98", "no")),
        ]
        for key, (ours, peer, ratio, met) in cases:
            with self.subTest(key=key):
                r = speed[key]
                self.assertEqual((r.aim, r.ours, r.peer, r.ratio, r.met), ("5", ours, peer, ratio, met))
        self.assertEqual(speed[cases[0][0]].load, "13.0-38.5")
        # Each step beside the plain read of its weights: the share of that rate each side reaches,
        # or no figure where the bench printed no read.
        read = [(r.threads, r.ours, r.peer, r.met) for r in speed.values() if r.aim == "5 (hardware)"]
        self.assertEqual(read, [("8", "0.67", "0.63", "-"), ("2", "-", "-", "no figure")])
        self.assertIn("8.07 ms a read", next(r.case for r in speed.values() if r.aim == "5 (hardware)"))
        for key, (ours, peer, met) in [(("qwen3 0.6B decoder Q8_0: peak over weights (llama.cpp beside), MiB", "8"),
                                        ("+190", "+99", "yes")),
                                       (("qwen3 1.7B decoder F16: peak over weights (llama.cpp beside), MiB", "2"),
                                        ("+290", "+99", "no"))]:
            with self.subTest(key=key):
                self.assertEqual((memory[key].ours, memory[key].peer, memory[key].met), (ours, peer, met))

    def test_a_block_without_its_lines_has_rows_without_figures(self):
        speed, memory = aims.speechlm_rows("q8_0, 8 threads, load 1.0 -> 2.0\nllama-bench failed\n")
        self.assertEqual([r.met for r in speed + memory], ["no figure"] * 3)
        self.assertEqual(speed[0].case, "qwen3 decoder Q8_0 prefill vs llama.cpp, tok/s")
        self.assertEqual(aims.speechlm_rows("no llama-bench at /x (scripts/setup builds it)\n"), ([], []))


class Dictation(unittest.TestCase):
    def test_the_engines_own_threads_meet_the_bounds_and_two_threads_are_reported(self):
        path = gbench_file({
            "BM_ReleaseToTextLiveStream/0": {"total_ms": 39.5, "load": 4.0},
            "BM_ReleaseToTextLiveStream/2": {"total_ms": 120.0, "load": 4.0},
            "BM_ReleaseToTextBatch/0": {"total_ms": 81.0, "load": 4.0},
        })
        rows = by_case(aims.dictation_rows(aims.gbench_rows(path)))
        os.remove(path)
        live, batch = "release to text, 5 s, live stream, ms", "release to text, 5 s, batch, ms"
        for key, (ours, target, met) in [((live, "own"), ("39.5", "<= 40 ms", "yes")),
                                         ((live, "2"), ("120.0", "-", "-")),
                                         ((batch, "own"), ("81.0", "<= 80 ms", "no")),
                                         ((batch, "2"), ("-", "-", "did not run"))]:
            with self.subTest(key=key):
                self.assertEqual((rows[key].ours, rows[key].target, rows[key].met), (ours, target, met))


class Int8Bound(unittest.TestCase):
    def test_products_and_the_register_bound_are_over_onnx_runtimes_product(self):
        path = gbench_file({
            aims.PRODUCT: {"ours_Q8_0_GFLOPs": 210.0, "onnxruntime_int8_GFLOPs": 300.0, "load_avg": 26.0},
            "peak/2": {"q8_0_block_GOPs": 304.0, "q8_0_tile_mix_GOPs": 250.0, "int8_GOPs": 392.0, "load_avg": 26.0},
        })
        rows = aims.int8_rows(aims.gbench_rows(path))
        os.remove(path)
        self.assertEqual([(r.ours, r.peer, r.ratio, r.met) for r in rows],
                         [("210", "300", "0.70", "-"), ("304", "300", "1.01", "out of reach"),
                          ("250", "300", "0.83", "-"), ("392", "300", "1.31", "-")])

    def test_a_register_loop_well_ahead_of_the_product_leaves_the_aim_reachable(self):
        path = gbench_file({
            aims.PRODUCT: {"ours_Q8_0_GFLOPs": 210.0, "onnxruntime_int8_GFLOPs": 200.0, "load_avg": 3.0},
            "peak/2": {"q8_0_block_GOPs": 300.0, "int8_GOPs": 392.0, "load_avg": 3.0},
        })
        rows = aims.int8_rows(aims.gbench_rows(path))
        os.remove(path)
        self.assertEqual(rows[1].met, "reachable")
        # Without ONNX Runtime's product there is nothing to hold the loop against.
        path = gbench_file({"peak/2": {"q8_0_block_GOPs": 300.0, "int8_GOPs": 392.0}})
        rows = aims.int8_rows(aims.gbench_rows(path))
        os.remove(path)
        self.assertEqual([r.met for r in rows], ["did not run"] * 4)


class BatchBound(unittest.TestCase):
    def rows(self, dictation, int8, threads=8):
        d, i = gbench_file(dictation), gbench_file(int8)
        try:
            return aims.batch_bound_rows(aims.gbench_rows(d), aims.gbench_rows(i), threads)
        finally:
            os.remove(d)
            os.remove(i)

    def test_the_products_time_at_the_register_rate_is_held_to_the_batch_aim(self):
        batch = {"BM_ReleaseToTextBatch/0": {"total_ms": 150.0, "encoder_product_GOP": 80.0, "load": 2.0,
                                             "recorder_stop_ms": 10.0, "frontend_ms": 1.5, "decode_ms": 4.0}}
        # The products alone, then with the stop, the mel front end and the decoder (15.5 ms):
        # a products figure within the aim can still leave the whole release out of reach. The
        # whole takes the faster exact rate (the tile's 800 GOP/s beside the first block rate).
        for rate, ms, met, products, whole, whole_met in [
                (700.0, "114.3", "out of reach", "100.0", "115.5", "out of reach"),
                (1200.0, "66.7", "reachable", "66.7", "82.2", "out of reach"),
                (1600.0, "50.0", "reachable", "50.0", "65.5", "reachable")]:
            with self.subTest(rate=rate):
                rows = self.rows(batch, {"peak/8": {"q8_0_block_GOPs": rate, "q8_0_tile_mix_GOPs": 800.0,
                                                    "int8_GOPs": 1000.0, "load_avg": 1.5}})
                self.assertEqual([(r.aim, r.threads, r.ours, r.met, r.load) for r in rows],
                                 [("6 (hardware)", "8", ms, met, "1.5"), ("6 (hardware)", "8", "100.0", "-", "1.5"),
                                  ("6 (hardware)", "8", "80.0", "-", "1.5"),
                                  ("6 (hardware)", "8", whole, whole_met, "2.0")])
                self.assertIn("(80.0 GOP)", rows[0].case)
                self.assertIn(f"products {products} + stop 10.0 + mel 1.5 + decoder 4.0", rows[3].case)
        # A release row without its parts' times gives no whole figure.
        rows = self.rows({"BM_ReleaseToTextBatch/0": {"encoder_product_GOP": 80.0, "load": 2.0}},
                         {"peak/8": {"q8_0_block_GOPs": 1600.0}})
        self.assertEqual((rows[3].ours, rows[3].met), ("-", "no figure"))

    def test_the_peak_at_the_engines_threads_and_the_batch_row_are_both_needed(self):
        batch = {"BM_ReleaseToTextBatch/0": {"encoder_product_GOP": 80.0}}
        # Only the two-thread peak: not the engine's own eight.
        rows = self.rows(batch, {"peak/2": {"q8_0_block_GOPs": 300.0}})
        self.assertEqual([r.met for r in rows], ["did not run"] * 4)
        rows = self.rows({"BM_ReleaseToTextBatch/0": {"error_occurred": True, "error_message": "x"}},
                         {"peak/8": {"q8_0_block_GOPs": 900.0}})
        self.assertEqual([r.met for r in rows], ["error: x"] * 4)


class Table(unittest.TestCase):
    def test_rows_go_by_aim_and_columns_line_up(self):
        rows = [aims.Row("7", "m", "8", "+1", "-", "-", "<= +250", "yes", "1.0"),
                aims.Row("3 (hardware)", "bound", "2", "304", "300", "1.01", ">= 1.3 x", "no", "26.0"),
                aims.Row("1", "a much longer case", "2", "1.0", "1.0", "1.00", ">= 1 x", "yes", "3.0")]
        ordered = aims.order(rows)
        self.assertEqual([r.aim for r in ordered], ["1", "3 (hardware)", "7"])
        lines = aims.table(ordered).splitlines()
        self.assertEqual(len(lines), 5)
        # Every row's "met" column starts where its head does.
        at = lines[0].index("met")
        self.assertEqual([line[at:at + 3] for line in lines[2:]], ["yes", "no ", "yes"])


if __name__ == "__main__":
    unittest.main()
