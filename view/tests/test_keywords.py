"""The keyword rule: where a key counts and which number it gives."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), os.pardir))
from surfgen_view import keywords  # noqa: E402


def buffer(*lines):
    return [line[:70].ljust(70) for line in lines] + [" " * 70] * (100 - len(lines))


class LookupTest(unittest.TestCase):
    def test_one_line_table(self):
        cases = [  # (line, key, value or None for not found)
            ("nig = 101", "nig", 101.0),
            ("nig=101", "nig", 101.0),
            ("nig 101", "nig", 101.0),
            ("   nig = 101", "nig", 101.0),
            ("cofy: 8", "cofy", 8.0),
            ("xmin = -2.5e2", "xmin", -250.0),
            ("rot = .5", "rot", 0.5),
            ("nig = 101 ! rot and nig", "nig", 101.0),
            ("my_nig = 7", "nig", 7.0),
            ("nig = 101, 7", "nig", 101.0),
            ("nig = 101\r", "nig", 101.0),  # a CRLF file
            ("nig101", "nig", None),
            ("xcentrem = 5", "xcentre", None),
            ("anig = 7", "nig", None),  # a key inside a longer word, at its end
            ("anig = 7 nig = 9", "nig", None),  # its first place decides
            ("ibcs1 = 7", "ibcs", None),
            ("NIG = 101", "nig", None),
            ("x" * 70 + " nig = 3", "nig", None),  # beyond column 70
        ]
        for line, key, want in cases:
            with self.subTest(line=line):
                self.assertEqual(keywords.lookup(buffer(line), key), want)

    def test_unreadable_numbers_name_the_text_as_surfgen_does(self):
        cases = [  # (line, the text named, its column: where the value would begin when blank)
            ("nig = 101m", "101m", 7),
            ("nig = size 101", "size", 7),
            ("nig = abc", "= abc", 5),
            ("nig =", "=", 5),
            ("nig = +", "+", 7),
            ("nig = 1.5e", "1.5e", 7),
            ("nig = 101)", "101)", 7),
            ("nig = 2*5, 7", "2*5", 7),
            ("\t nig:   = abc", "= abc", 10),
            ("  nig = x101m", "x101m", 9),
            ("   nig:", "", 8),
            (" " * 67 + "nig", "", 71),
            (" " * 66 + "nig=", "", 71),
        ]
        for line, shown, column in cases:
            with self.subTest(line=line), self.assertRaises(keywords.KeywordError) as caught:
                keywords.lookup(buffer("! header", line), "nig")
            self.assertEqual((str(caught.exception), caught.exception.line,
                              caught.exception.column),
                             (f"key 'nig': cannot read a number from '{shown}'", 2, column))

    def test_first_qualifying_line_wins_even_a_comment(self):
        lines = buffer("ibcs = 1", "# rot", "rot = 30")
        with self.assertRaises(keywords.KeywordError):  # "# rot" is chosen; its field is empty
            keywords.lookup(lines, "rot")
        self.assertEqual(keywords.lookup(buffer("rot = 30", "rot = 45"), "rot"), 30.0)

    def test_number_cut_at_column_70(self):
        self.assertEqual(keywords.lookup(buffer(" " * 62 + "rot = 123456"), "rot"), 12.0)


class LoadLinesTest(unittest.TestCase):
    def test_only_100_lines_of_70_columns_count(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "preproc.cfg")
            with open(path, "w") as f:
                f.write("\n" * 99 + "rot = 30\nxcentre = 5\n")
            lines = keywords.load_lines(path)
            self.assertEqual((len(lines), {len(line) for line in lines}), (100, {70}))
            self.assertEqual(keywords.lookup(lines, "rot"), 30.0)
            self.assertIsNone(keywords.lookup(lines, "xcentre"))


if __name__ == "__main__":
    unittest.main()
