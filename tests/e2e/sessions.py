"""Whole sessions with redirected input: the bytes typed, the exact bytes the
program writes, and its exit status.  Shared by every suite that runs the
program from files, on Linux and on Windows."""

import re
from dataclasses import dataclass

BANNER = (b"Stack speichert bis zu 50 Zahlen (FILO):\n\r"
          b"(Eingabe von 0 zur Abfrage, von -1 zur Beendigung)\n\n\r")
PROMPT = b"Geben Sie einen Wert an: "
ASK_FOR_A_NUMBER = b"Bitte geben Sie eine ganze Zahl von -2147483648 bis 2147483647 ein.\n"
OVERFLOW = b"Stack-Overflow.\n"
UNDERFLOW = b"Stack-Underflow.\n"
WRITE_FAILED = b"stapel: Die Ausgabe konnte nicht geschrieben werden"
READ_FAILED = b"stapel: Die Eingabe konnte nicht gelesen werden"

# The system's reasons, as the C library says them in the C locale, which
# the suites run the program in.
NO_SPACE = b"No space left on device"
BAD_DESCRIPTOR = b"Bad file descriptor"
IS_A_DIRECTORY = b"Is a directory"
BROKEN_PIPE = b"Broken pipe"


def failures_pattern(reports, windows):
    """A pattern for what standard error holds after the reports, each a
    message and the system's reason.  On Windows the reason is the C
    runtime's, whatever its words, and each line ends in CR LF."""
    return b"".join(re.escape(message + b": ") + (rb"[^\r\n]+\r\n" if windows else
                                                  re.escape(reason) + b"\n")
                    for message, reason in reports)


def assert_failures(errors, reports, windows):
    assert re.fullmatch(failures_pattern(reports, windows), errors), errors


def escaped(argument):
    """Bytes from outside as a message shows them, written plainly: printable
    ASCII but the quote as it is, a backslash doubled, every other byte in
    octal."""
    return b"".join(b"\\\\" if byte == 0x5C else bytes([byte]) if 0x20 <= byte <= 0x7E
                    and byte != 0x27 else b"\\%03o" % byte for byte in argument)


# How much of a word that is no number its hint shows.
WORD_SHOWN = 20


def rejected(word):
    """The hint for a word that is no number: it names the word, escaped and
    cut short, then asks for a number."""
    cut = b"..." if len(word) > WORD_SHOWN else b""
    return b"Nicht verwendet: '" + escaped(word[:WORD_SHOWN]) + cut + b"'.\n" + ASK_FOR_A_NUMBER


def in_utf16(text, byte_order):
    """The text as Notepad saves it as "Unicode" (byte_order "le") or
    "Unicode big endian" ("be"): the byte-order mark, then the code units; a
    lone surrogate in the text stays one."""
    return ("\ufeff" + text).encode("utf-16-" + byte_order, "surrogatepass")


def answer(value):
    return b"Der oberste Wert ist %d\n" % value


def prompts(count):
    return PROMPT * count


def pushes(count):
    return b"".join(b"%d\n" % (i + 1) for i in range(count))


@dataclass
class Session:
    name: str
    input: bytes
    output: bytes
    status: int
    # Where Windows reads the input differently: its text mode ends the
    # input at a Ctrl+Z.
    windows_output: bytes = None

    def expected_output(self, windows):
        if not windows:
            return self.output
        return to_windows(self.windows_output or self.output)


def to_windows(output):
    """What Windows writes for output: its text mode sends each LF as CR LF."""
    return output.replace(b"\n", b"\r\n")


def as_written(output, windows):
    """The bytes that reach a file for output on the platform under test."""
    return to_windows(output) if windows else output


# Each output starts with the banner and the first prompt; after each number
# read comes what it causes and the next prompt.
SESSIONS = [Session(*fields) for fields in [
    ("minus one first", b"-1\n", BANNER + PROMPT, 0),
    ("query first", b"0\n", BANNER + PROMPT + UNDERFLOW, 1),
    ("newest first", b"5\n7\n0\n0\n-1\n",
     BANNER + prompts(3) + answer(7) + PROMPT + answer(5) + PROMPT, 0),
    ("negative values", b"-5\n0\n-1\n", BANNER + prompts(2) + answer(-5) + PROMPT, 0),
    ("query after last value", b"3\n0\n0\n",
     BANNER + prompts(2) + answer(3) + PROMPT + UNDERFLOW, 1),
    ("fifty values fit", pushes(50) + b"0\n-1\n",
     BANNER + prompts(51) + answer(50) + PROMPT, 0),
    ("fifty-first value overflows", pushes(51) + b"-1\n",
     BANNER + prompts(51) + OVERFLOW, 1),
    ("full stack takes a value after a query", pushes(50) + b"0\n99\n0\n-1\n",
     BANNER + prompts(51) + answer(50) + prompts(2) + answer(99) + PROMPT, 0),
    ("several numbers on one line", b"3 4 0\n-1\n",
     BANNER + prompts(3) + answer(4) + PROMPT, 0),
    ("empty lines and blanks are skipped", b"\n\n   5\n\t \n 0\n-1\n",
     BANNER + prompts(2) + answer(5) + PROMPT, 0),
    ("every white space separates", b"1\t2\v3\f4\r5 0\n-1",
     BANNER + prompts(6) + answer(5) + PROMPT, 0),
    ("CR LF line ends", b"5\r\n0\r\n-1\r\n", BANNER + prompts(2) + answer(5) + PROMPT, 0),
    ("plus sign and minus zero", b"+7\n0\n-0\n",
     BANNER + prompts(2) + answer(7) + PROMPT + UNDERFLOW, 1),
    ("leading zeros", b"0000000000042\n0\n-1\n", BANNER + prompts(2) + answer(42) + PROMPT, 0),
    ("edges of the range", b"2147483647\n-2147483648\n0\n0\n-1\n",
     BANNER + prompts(3) + answer(-2147483648) + PROMPT + answer(2147483647) + PROMPT, 0),
    ("just past the range", b"2147483648\n-2147483649\n0\n",
     BANNER + PROMPT + rejected(b"2147483648") + PROMPT + rejected(b"-2147483649") + PROMPT
     + UNDERFLOW, 1),
    ("words that are no numbers", b"abc\n+-3\n99999999999x\n-\n8\n0\n-1\n",
     BANNER + PROMPT + b"".join(rejected(word) + PROMPT for word in
                                [b"abc", b"+-3", b"99999999999x", b"-"])
     + PROMPT + answer(8) + PROMPT, 0),
    ("rejected word leaves the stack alone", b"1 x 0 0\n",
     BANNER + prompts(2) + rejected(b"x") + PROMPT + answer(1) + PROMPT + UNDERFLOW, 1),
    ("digits then letters", b"12abc\n0\n-1\n",
     BANNER + prompts(2) + rejected(b"abc") + PROMPT + answer(12) + PROMPT, 0),
    ("sign ends a number", b"5-3\n0\n0\n-1\n",
     BANNER + prompts(3) + answer(-3) + PROMPT + answer(5) + PROMPT, 0),
    ("control and high bytes", b"\x00\xff \x1b[A 3\n0\n-1\n",
     BANNER + PROMPT + rejected(b"\x00\xff") + PROMPT + rejected(b"\x1b[A") + PROMPT * 2
     + answer(3) + PROMPT, 0),
    ("empty input", b"", BANNER + PROMPT, 0),
    ("end of input without minus one", b"5\n7", BANNER + prompts(3), 0),
    ("end of input after a word", b"5 abc", BANNER + prompts(2) + rejected(b"abc") + PROMPT, 0),
    ("nothing after minus one is read", b"-1\n0\n", BANNER + PROMPT, 0),
    ("output longer than one buffer", b"6 0 " * 300 + b"-1",
     BANNER + (prompts(2) + answer(6)) * 300 + PROMPT, 0),
    ("byte-order mark at the start", b"\xef\xbb\xbf5\r\n0\r\n-1\r\n",
     BANNER + prompts(2) + answer(5) + PROMPT, 0),
    ("byte-order mark elsewhere is a word", b"5\n\xef\xbb\xbf7\n0\n-1\n",
     BANNER + prompts(2) + rejected(b"\xef\xbb\xbf7") + PROMPT + answer(5) + PROMPT, 0),
    ("start of a byte-order mark is a word", b"\xef\xbb5\n0\n",
     BANNER + PROMPT + rejected(b"\xef\xbb5") + PROMPT + UNDERFLOW, 1),
    ("start of a UTF-16 byte-order mark is a word", b"\xff5\n0\n",
     BANNER + PROMPT + rejected(b"\xff5") + PROMPT + UNDERFLOW, 1),
    ("UTF-16 byte-order mark elsewhere is a word", b"5 \xff\xfe6\x00\n0\n-1\n",
     BANNER + prompts(2) + rejected(b"\xff\xfe6\x00") + PROMPT + answer(5) + PROMPT, 0),
    ("Ctrl+Z", b"5\n\x1a\n0\n-1\n",
     BANNER + prompts(2) + rejected(b"\x1a") + PROMPT + answer(5) + PROMPT, 0, BANNER + prompts(2)),
]]
