"""One reading through the pipeline and its line in `readings.csv`, and Ctrl-C and SIGTERM while
readings are taken and stored.

A reading runs `opcua_ph_source` -> `fifo_window_buffer` -> `average` on a fresh payload, then
`csv_sink` appends its line: the run id, the time (ISO 8601, UTC, from this computer's clock), pH,
temperature, and the window's mean and standard error. Each line is written as the reading is
taken, so whatever ends the run, every line on disk is a whole reading.

A failed reading is reported with the op's reason (its exception note), and is either permanent
(trying again cannot help and may harm: a refused password tried again can lock the account) or
transient (nothing listens, no answer, a closed connection: worth another try later).
"""

import datetime
import math
import re
import signal

import _kelvara  # noqa: F401  registers "fifo_window_buffer", "average" and "csv_sink"
import _velmora  # noqa: F401  registers "opcua_ph_source"
import corrivan
from tarnwell.out_files import refuse_links

READING_OPS = ["opcua_ph_source", "fifo_window_buffer", "average"]
CSV_NAME = "readings.csv"
CSV_COLUMNS = ("run_id", "time", "pH", "temperature", "mean", "se")


def new_run_id(prefix):
    return f"{prefix}-" + datetime.datetime.now().strftime("%Y%m%d-%H%M%S-%f")


def refuse_other_columns(csv_path):
    """Raises ValueError when `csv_path` exists with a header other than ours: the sink appends
    under any header, and lines of other columns would read as wrong rows."""
    try:
        with open(csv_path, "rb") as file:
            header = file.readline()
    except FileNotFoundError:
        return
    expected = ",".join(CSV_COLUMNS).encode()
    if header and header.rstrip(b"\r\n") != expected:
        found = header.decode(errors="replace").strip()
        raise ValueError(f"{csv_path} holds other columns ({found}"
                         f"), not {expected.decode()}: choose another folder")


def reading_payload(endpoint, ph_node, temperature_node, window, fifo_id):
    """The settings of every reading: where "opcua_ph_source" connects and the two nodes it reads
    (it appends the pH to "values"), and the window "fifo_window_buffer" keeps ("fifoId", which
    lives as long as this process, of "windowSize" readings) for "average" to reduce to "mean"
    and "se"."""
    return {"endpoint": endpoint, "phNode": ph_node, "temperatureNode": temperature_node,
            "windowSize": window, "fifoId": fifo_id, "averageMethod": "arithmetic"}


def take_reading(settings, csv_path, run_id, in_flight):
    """One reading on a fresh copy of `settings`; its line appended to `csv_path`. Returns the
    reading as a dict of CSV_COLUMNS (and "t", seconds since the epoch). `in_flight` holds the
    reading while its line is written: a caller interrupted meanwhile tells from it whether the
    line reached the file (the sink sets "status" once it has)."""
    payload = dict(settings)
    refuse_links([csv_path])  # the sink appends to whatever the path names
    now = datetime.datetime.now(datetime.UTC)
    corrivan.run(READING_OPS, payload)
    sample = payload["opcua_sample"]
    row = {"run_id": run_id, "time": now.isoformat(timespec="milliseconds"), "pH": sample["pH"],
           "temperature": sample["temperature"], "mean": payload["mean"], "se": payload["se"]}
    sink = {"data": row, "csvPath": str(csv_path)}
    in_flight.update(row=row, sink=sink)
    corrivan.call("csv_sink", sink)
    return {**row, "t": now.timestamp()}


def written_in_flight(in_flight, readings):
    """The reading whose line reached the file but which an interrupt kept out of `readings`."""
    sink, row = in_flight.get("sink"), in_flight.get("row")
    if sink is None or "status" not in sink:
        return None
    if readings and readings[-1]["time"] == row["time"]:
        return None
    return {**row, "t": datetime.datetime.fromisoformat(row["time"]).timestamp()}


def reason_of(error):
    """A failed reading's message with the op's notes (why the connect failed, what to do), on one
    line."""
    return "; ".join([str(error), *getattr(error, "__notes__", ())])


# The statuses of a refusal that the same request would meet again: a refused login or identity,
# any verdict on a certificate, a server that refuses this client's security.
PERMANENT_STATUSES = {"BadUserAccessDenied", "BadIdentityTokenRejected",
                      "BadIdentityTokenInvalid", "BadSecurityChecksFailed"}
NOTE_STATUS = re.compile(r"OPC UA status (Bad\w*):")


def is_permanent(error):
    """True when trying the failed reading again cannot help: the op refused its settings before
    any network activity (ValueError, TypeError, OSError), or its note's status says the server
    refused them. Anything else (nothing listens, no answer, a closed connection) is worth another
    try."""
    if isinstance(error, ValueError | TypeError | OSError):
        return True
    for note in getattr(error, "__notes__", ()):
        if found := NOTE_STATUS.match(note):
            status = found.group(1)
            return status in PERMANENT_STATUSES or status.startswith("BadCertificate")
    return False


def nan_counts(readings):
    """How many readings had no pH and how many no temperature."""
    return (sum(math.isnan(r["pH"]) for r in readings),
            sum(math.isnan(r["temperature"]) for r in readings))


class Interrupts:
    """Ctrl-C and SIGTERM. While readings are taken, the first one stops them (KeyboardInterrupt);
    once they are being stored it is only counted, so that they are stored whole; a second one
    always raises, giving up what is under way."""

    def __init__(self):
        self.count = 0
        self.storing = False

    def install(self):
        # A job started in the background without job control inherits SIGINT ignored: kept so.
        if signal.getsignal(signal.SIGINT) is not signal.SIG_IGN:
            signal.signal(signal.SIGINT, self.handle)
        signal.signal(signal.SIGTERM, self.handle)

    def handle(self, signum, frame):
        self.count += 1
        if not self.storing or self.count > 1:
            raise KeyboardInterrupt
