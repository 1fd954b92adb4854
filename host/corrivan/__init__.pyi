from typing import Any, Final, Literal, overload

from corrivan.payloads import (
    AveragePayload,
    CsvSinkPayload,
    DuckdbCheckpointPayload,
    DuckdbSqlPayload,
    FifoWindowBufferPayload,
    OpcuaPhSourcePayload,
)

__version__: Final[str]
__all__ = ["__version__", "call", "ops", "registrations", "run"]

# The capsule "corrivan.register_op_v1" through which op modules register their ops.
_register_op_capsule: object

# The result is the payload itself, after the op wrote into it: its values are of whatever type
# the ops made them, so it is typed dict[str, Any] (never the type of the dict passed in, which
# would claim that a float result is still the list it was). A payload annotated with its op's
# TypedDict (corrivan.payloads) has its keys checked; the last overload takes the ops that other
# modules register.
@overload
def call(
    op: Literal["fifo_window_buffer"], payload: FifoWindowBufferPayload, /
) -> dict[str, Any]: ...
@overload
def call(op: Literal["average"], payload: AveragePayload, /) -> dict[str, Any]: ...
@overload
def call(op: Literal["csv_sink"], payload: CsvSinkPayload, /) -> dict[str, Any]: ...
@overload
def call(
    op: Literal["duckdb_checkpoint_cpp"], payload: DuckdbCheckpointPayload, /
) -> dict[str, Any]: ...
@overload
def call(op: Literal["duckdb_sql_cpp"], payload: DuckdbSqlPayload, /) -> dict[str, Any]: ...
@overload
def call(op: Literal["opcua_ph_source"], payload: OpcuaPhSourcePayload, /) -> dict[str, Any]: ...
@overload
def call(op: str, payload: dict[str, Any], /) -> dict[str, Any]: ...

# One payload goes through several ops: any op's TypedDict, or a plain dict.
def run(
    ops: list[str] | tuple[str, ...],
    payload: FifoWindowBufferPayload
    | AveragePayload
    | CsvSinkPayload
    | DuckdbCheckpointPayload
    | DuckdbSqlPayload
    | OpcuaPhSourcePayload
    | dict[str, Any],
    /,
) -> dict[str, Any]: ...
def ops() -> list[str]: ...
def registrations() -> list[str]: ...
