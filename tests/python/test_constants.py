"""The Python package's result codes and limits are the C header's: every
QUORVEL_* result code of quorvel.h with its number, the log levels and the
largest payload. Reads the header and the package from the source tree."""

import re
import sys
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "python"))

import quorvel  # noqa: E402
from quorvel import _library  # noqa: E402



def header_defines():
    text = (ROOT / "include" / "quorvel.h").read_text()
    return {name: int(value) for name, value in
            re.findall(r"^#define (QUORVEL_[A-Z_]+) (\d+)\b", text, re.M)}


class ConstantsAgree(unittest.TestCase):
    def test_result_codes_are_the_headers(self):
        defines = header_defines()
        codes = {name: value for name, value in defines.items()
                 if not name.startswith(("QUORVEL_LOG_", "QUORVEL_MAX_"))}
        # A value with two names (QUORVEL_TIMED_OUT is QUORVEL_NO_DATA's)
        # goes by the first.
        first_names = {}
        for name, value in codes.items():
            first_names.setdefault(value, name)
        self.assertEqual(first_names, _library.RESULT_NAMES)
        self.assertEqual(_library.NO_DATA, codes["QUORVEL_NO_DATA"])
        self.assertEqual(_library.TIMED_OUT, codes["QUORVEL_TIMED_OUT"])

    def test_payload_limit_is_the_headers(self):
        self.assertEqual(quorvel.MAX_PAYLOAD_LENGTH, header_defines()["QUORVEL_MAX_PAYLOAD_LENGTH"])

    def test_log_levels_are_the_headers(self):
        for name, value in header_defines().items():
            if name.startswith("QUORVEL_LOG_"):
                self.assertEqual(getattr(quorvel, name[len("QUORVEL_"):]), value, name)


if __name__ == "__main__":
    unittest.main()
