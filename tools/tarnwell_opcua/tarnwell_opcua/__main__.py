"""``tarnwell-opcua ...`` (or ``python -m tarnwell_opcua ...``): replaces this interpreter with the
compiled command, so that its exit status and output are the command's own."""

import os
import sys

from tarnwell_opcua import executable


def main():
    program = str(executable())
    try:
        os.execv(program, ["tarnwell-opcua", *sys.argv[1:]])
    except OSError as error:
        sys.exit(f"tarnwell-opcua: cannot start {program}: {error.strerror}")


if __name__ == "__main__":
    main()
