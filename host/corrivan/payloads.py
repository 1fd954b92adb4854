"""The payload of each of our ops as a TypedDict: every key the op reads and every key it writes.

Annotate a payload with its op's type, and a type checker completes the keys and flags a
misspelt one, which the op itself would quietly ignore (a typo is an absent key)::

    from corrivan.payloads import CsvSinkPayload

    payload: CsvSinkPayload = {"stats": {"mean": 7.0}, "csvPath": "out/ph.csv"}

Every key is optional (``total=False``): an op takes a default for a key that is absent, or
raises when it needs it. The types say what each key is meant to hold; what an op does with a
value of another type (often a quiet fallback) is in the op reference, ``ops.md`` beside this
module. These classes are plain dicts at run time.
"""

from collections.abc import Iterable, Mapping
from typing import TypedDict

__all__ = [
    "AveragePayload",
    "AverageStats",
    "CsvSinkPayload",
    "DuckdbCheckpointPayload",
    "DuckdbSqlPayload",
    "FifoWindowBufferPayload",
    "OpcuaPhSourcePayload",
    "OpcuaSample",
    "Row",
    "Samples",
    "Text",
]

# What the ops read as text: a str (as UTF-8) or raw bytes. Results are always str.
Text = str | bytes | bytearray
# A sequence of numbers (list, tuple, range, array, ...), also a generator, a set or a dict view.
Samples = Iterable[float]
# A CSV row: a dict of column names to cells, or the pairs that dict() takes.
Row = Mapping[str, object] | Mapping[bytes, object] | Iterable[tuple[Text, object]]


class AverageStats(TypedDict):
    """The "stats" dict that the average op writes, in this key order."""

    mean: float
    se: float
    standardError: float


class OpcuaSample(TypedDict):
    """The "opcua_sample" dict that the OPC UA source writes; the op adds no time."""

    pH: float
    temperature: float
    timestamp: None


class FifoWindowBufferPayload(TypedDict, total=False):
    """fifo_window_buffer: a named sliding window of the latest samples, kept across calls."""

    # Read: the new samples, from the first of these keys that is present.
    sampleChunk: Samples | float
    values: Samples | float
    data: Samples | float
    # Read: how many samples the window keeps ("windowSize" first); 0 means no limit.
    windowSize: int
    window_size: int
    # Read: the window's name ("default" when absent).
    fifoId: Text
    # Written: the window after the call, oldest first.
    window: list[float]


class AveragePayload(TypedDict, total=False):
    """average: the mean of the samples and the standard error of that mean (divisor n)."""

    # Read: the samples, "window" first, then "values"; "data" when both gave none.
    window: Samples | float
    values: Samples | float
    data: Samples | float
    # Read: "arithmetic" (the default), "harmonic" or "geometric"; "averageMethod" first.
    averageMethod: Text
    mode: Text
    # Written.
    stats: AverageStats
    mean: float
    se: float
    standardError: float


class CsvSinkPayload(TypedDict, total=False):
    """csv_sink: appends one row to a CSV file and acknowledges the call in "status"."""

    # Read: the target, "handleUri" first; a URI ("csv://out/ph.csv") or, for "csvPath", a path.
    handleUri: Text
    handle: Text
    csvPath: Text
    # Read: the row, "data" first: a dict (column name to cell) or what dict() accepts; any
    # other "data" is written as the one column "value".
    data: object
    stats: Row
    # Read: the columns written when "data" is absent and "stats" gave no row.
    mean: object
    se: object
    # Written: "handled via " followed by the target URI.
    status: str


class DuckdbCheckpointPayload(TypedDict, total=False):
    """duckdb_checkpoint_cpp: stores the samples and a JSON snapshot of the payload in DuckDB."""

    # Read: required; names the table and is stored as it is.
    run_id: Text
    # Read: names the table too ("C" when absent).
    step: Text
    # Read ("work.duckdb" when absent) and written: the database file.
    duckdb_path: Text
    # Read, then removed: the samples to store (None counts as absent).
    values: Samples | None
    # Read: stored in every row of the call (0 when absent).
    sample_id: int
    # Written: the data table's name.
    data_table: str


class DuckdbSqlPayload(TypedDict, total=False):
    """duckdb_sql_cpp: runs SQL over a stored table; all four keys it reads are required."""

    # Read: the database file.
    duckdb_path: Text
    # Read: the input table, for every {in_table} in the text; written: "out_table"'s value.
    data_table: Text
    # Read: the SQL text, one statement or several.
    sql: Text
    # Read: the output table, for every {out_table} in the text.
    out_table: Text


class OpcuaPhSourcePayload(TypedDict, total=False):
    """opcua_ph_source: reads pH and temperature from an OPC UA server, appends the pH."""

    # Read: the server and the two node ids (the simulated meter's by default).
    endpoint: Text
    phNode: Text
    temperatureNode: Text
    # Read: the earlier samples, "values" first; written: those samples and the new pH.
    values: Samples
    sampleChunk: Samples
    # Read: a secured session (paths of DER or PEM files, a folder of trusted certificates) and
    # the login; "reportStatus" True asks for "opcua_status".
    securityMode: Text
    securityPolicy: Text
    certificate: Text
    privateKey: Text
    trustList: Text
    username: Text
    password: Text
    userCertificate: Text
    userPrivateKey: Text
    reportStatus: bool
    # Read: keep the session open for the next call with the same settings, for this many
    # seconds unused.
    keepSession: float
    # Written.
    opcua_sample: OpcuaSample
    opcua_status: dict[str, str]
