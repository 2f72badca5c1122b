"""The figures' arithmetic and the reading of wrk's report, which no benchmark run checks."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))

from bench_figures import numbers, stats, wrk_latencies, wrk_requests, wrk_rps  # noqa: E402

WRK_REPORT = """Running 5s test @ http://127.0.0.1:41234/
  1 threads and 8 connections
  Thread Stats   Avg      Stdev     Max   +/- Stdev
    Latency    61.07us   30.12us   2.01ms   95.21%
    Req/Sec   118.12k     5.01k  124.40k    70.00%
  Latency Distribution
     50%   52.00us
     75%   62.00us
     90%   71.00us
     99%  203.00us
  587749 requests in 5.00s, 1.43GB read
Requests/sec: 117549.80
Transfer/sec:    292.67MB
"""


class StatsTest(unittest.TestCase):
    def test_table(self):
        cases = [
            ("no samples", [], None),
            ("one", [5], dict(median=5, p90=5, min=5, max=5, count=1)),
            ("two: the middle of both", [2, 1], dict(median=1.5, p90=2, min=1, max=2, count=2)),
            ("ten: p90 is the 9th", list(range(10, 0, -1)),
             dict(median=5.5, p90=9, min=1, max=10, count=10)),
            ("eleven: p90 rounds the rank up", list(range(1, 12)),
             dict(median=6, p90=10, min=1, max=11, count=11)),
            ("rounded to microseconds", [0.12341, 0.12361],
             dict(median=0.124, p90=0.124, min=0.123, max=0.124, count=2)),
        ]
        for name, samples, want in cases:
            with self.subTest(name):
                self.assertEqual(stats(samples), want)

    def test_numbers_skip_lines_that_are_not(self):
        self.assertEqual(numbers("1.5\n\nnote: slow\n2 ms\n"), [1.5, 2.0])


class WrkTest(unittest.TestCase):
    def test_report(self):
        self.assertEqual(wrk_rps(WRK_REPORT), 117549.80)
        self.assertEqual(wrk_requests(WRK_REPORT), 587749)
        self.assertEqual(wrk_latencies(WRK_REPORT),
                         {"p50": "52.00us", "p75": "62.00us", "p90": "71.00us",
                          "p99": "203.00us"})

    def test_failed_run(self):
        report = "unable to connect to 127.0.0.1:1 Connection refused\n"
        self.assertEqual((wrk_rps(report), wrk_requests(report), wrk_latencies(report)),
                         (None, 0, {}))


if __name__ == "__main__":
    unittest.main()
