#!/usr/bin/env python3
"""scripts/bench_table.py reads libFuzzer's rate from its final statistics as libFuzzer prints them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_table  # noqa: E402


class ExecRate(unittest.TestCase):
    def test_reads_the_rate_among_the_final_statistics(self):
        stats = ("INFO: Seed: 1\n#3000\tDONE   cov: 1116 ft: 2722 corp: 177/3625b exec/s: 2307 rss: 502Mb\n"
                 "stat::number_of_executed_units: 3000\nstat::average_exec_per_sec:     2307\n"
                 "stat::new_units_added:         12\n")
        self.assertEqual(bench_table.exec_rate(stats), 2307.0)

    def test_no_statistics_no_rate(self):
        self.assertIsNone(bench_table.exec_rate("==1==ERROR: AddressSanitizer: heap-use-after-free\n"))


if __name__ == "__main__":
    unittest.main()
