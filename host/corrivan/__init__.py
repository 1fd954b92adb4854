"""A small pipeline host: keeps a table of compiled ops and runs them on payload dicts.

Op modules register themselves at import through the capsule ``_register_op_capsule``:
``import _kelvara`` (fifo_window_buffer, average, csv_sink), ``import _dornick``
(duckdb_checkpoint_cpp, duckdb_sql_cpp), ``import _velmora`` (opcua_ph_source). Then
``call(op, payload)`` runs one op on a dict and ``run(ops, payload)`` several in order.
Every op's payload keys and errors: ``ops.md``, the op reference, installed beside this file.
"""

import atexit

from corrivan._host import (
    __version__,
    _close_at_exit,
    _register_op_capsule,  # noqa: F401  (not used here: the op modules look it up here)
    call,
    ops,
    registrations,
    run,
)

# Exit hooks run before the interpreter ends its daemon threads: this one lets calls inside ops
# finish first, so that no thread is ended in the middle of an op.
atexit.register(_close_at_exit)

__all__ = ["__version__", "call", "ops", "registrations", "run"]
