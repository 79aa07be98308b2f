"""The keyword rule of surfgen's configuration files, for reading a case's keys.

A key counts on a line where it stands as a word (its first occurrence not preceded by a word
character, its last not followed by one); the value is the number after the one character
that follows the key. Only the first 100 lines and 70 columns count; the first such line wins.
"""

import errno
import os
import re
import stat

import numpy as np

LINES, COLUMNS = 100, 70
NUMERIC = set("0123456789.+-eE")
WORD = NUMERIC | set("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
ENDS = set(" \t,/\r")  # characters that end a number (a CR too, so CRLF files read as LF ones)
# a number, then the end of the text or one blank, tab, comma, slash or carriage return
_NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?([ \t,/\r]|$)")


class KeywordError(Exception):
    """A key whose number cannot be read; str() is the reason, line and column (1-based) where
    the text it names begins, or where the value would begin when it is blank."""

    def __init__(self, reason, line, column):
        super().__init__(reason)
        self.line, self.column = line, column


def load_lines(path):
    """The line buffer of the file at `path`: 100 lines of 70 columns, blank padded. Only a
    regular file is read (OSError ENXIO naming it otherwise: a FIFO would wait for a writer, a
    device never end), and only as far as its 100th line."""
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    with os.fdopen(fd, "rb") as f:
        if not stat.S_ISREG(os.fstat(fd).st_mode):
            raise OSError(errno.ENXIO, "not a regular file")
        lines = []
        while len(lines) < LINES and (line := f.readline(1 << 16)):
            lines.append(line.rstrip(b"\n")[:COLUMNS].decode("latin-1"))
            while not line.endswith(b"\n") and (line := f.readline(1 << 16)):
                pass  # the rest of a long line: past column 70, it does not count
    lines = [line[:COLUMNS].ljust(COLUMNS) for line in lines]
    return lines + [" " * COLUMNS] * (LINES - len(lines))


def _qualifies(line, key):
    first = line.find(key)
    if first < 0:
        return False
    if first > 0 and line[first - 1] in WORD:
        return False
    end = line.rfind(key) + len(key)
    return end == COLUMNS or line[end] not in WORD


def lookup(lines, key):
    """The value of `key` as surfgen reads it, None when not found; KeywordError when unreadable."""
    row = next((k for k, line in enumerate(lines) if _qualifies(line, key)), None)
    if row is None:
        return None
    start = min(lines[row].find(key) + len(key) + 1, COLUMNS)
    field = lines[row][start:]
    p = next((k for k, ch in enumerate(field) if ch in NUMERIC), len(field))
    q = next((k for k in range(p + 1, len(field)) if field[k] not in NUMERIC), len(field) - 1)
    text = field[p:q + 1]
    if not _NUMBER.fullmatch(text):
        at, shown = _shown(field, p)
        raise KeywordError(f"key '{key}': cannot read a number from '{shown}'", row + 1,
                           start + at + 1)
    return float(np.float32(text.rstrip(" \t,/\r")))


def _shown(field, p):
    """(offset, text) of the text an unreadable value is named by, as surfgen names it: the
    whole field when it holds no numeric character, else the word the number starts in, up to a
    number's end."""
    if p == len(field):
        text = field.strip(" \t\r")
        return (field.find(text) if text else 0), text
    while p > 0 and field[p - 1] in WORD:
        p -= 1
    stop = next((k for k in range(p, len(field)) if field[k] in ENDS), len(field))
    return p, field[p:stop]
