"""A small pipeline host: keeps a table of compiled ops and runs them on payload dicts.

Op modules register themselves at import through the capsule ``_register_op_capsule``:
``import _kelvara`` (fifo_window_buffer, average, csv_sink), ``import _dornick``
(duckdb_checkpoint_cpp, duckdb_sql_cpp), ``import _velmora`` (opcua_ph_source). Then
``call(op, payload)`` runs one op on a dict and ``run(ops, payload)`` several in order.
Every op's payload keys and errors: docs/ops.md.
"""

from corrivan._host import __version__, _register_op_capsule, call, ops, registrations, run

__all__ = ["call", "run", "ops", "registrations", "__version__"]
