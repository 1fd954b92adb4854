"""Command-line option types and the parser the apps share: a bad option is one line naming it,
exit status 2, before anything starts."""

import argparse
import math
import threading


class ArgumentParser(argparse.ArgumentParser):
    """argparse's parser, reporting a bad argument on one line; --help shows the usage."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see --help)\n")


def positive_int(text):
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value <= 0:
        raise argparse.ArgumentTypeError(f"must be a positive whole number, not {text!r}")
    return value


def window_size(text):
    value = positive_int(text)
    if value >= 2**63:  # the window op takes a 64-bit size
        raise argparse.ArgumentTypeError(f"must be less than 2**63, not {text!r}")
    return value


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"must be a positive number, not {text!r}")
    return value


# The longest pause between two readings that the clock's waits take.
SLOWEST_RATE = 1.0 / threading.TIMEOUT_MAX


def reading_rate(text):
    value = positive_number(text)
    if value < SLOWEST_RATE:
        raise argparse.ArgumentTypeError(
            f"must be at least {SLOWEST_RATE:.3g} (one reading in {threading.TIMEOUT_MAX:.3g} s), "
            f"not {text!r}")
    return value
