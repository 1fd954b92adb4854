"""``python -m ph_meter_sim ...``: replaces this interpreter with the compiled server, so that the
process id a caller holds is the server's own."""

import os
import sys

from ph_meter_sim import executable


def main():
    program = str(executable())
    try:
        os.execv(program, [program, *sys.argv[1:]])
    except OSError as error:
        sys.exit(f"ph_meter_sim: cannot start {program}: {error.strerror}")


if __name__ == "__main__":
    main()
