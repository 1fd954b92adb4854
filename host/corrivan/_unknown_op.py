"""The text of the KeyError for an op name that no imported module registered."""

import difflib

from corrivan._host import ops

# Our modules' ops, so that the error can say which import registers a missing one.
MODULE_OF_OP = {
    "fifo_window_buffer": "_kelvara",
    "average": "_kelvara",
    "csv_sink": "_kelvara",
    "duckdb_checkpoint_cpp": "_dornick",
    "duckdb_sql_cpp": "_dornick",
    "opcua_ph_source": "_velmora",
}


def _registered_text(registered):
    if not registered:
        return "none yet (importing _kelvara, _dornick or _velmora registers their ops)"
    return ", ".join(repr(name) for name in registered)


def message(name):
    """What the host says when `name` is not registered: the name, how to get it registered
    when it is one of our ops, a close registered or known name for a typo, and the registered
    ops. Only called on the error path."""
    registered = ops()
    if name in MODULE_OF_OP:
        module = MODULE_OF_OP[name]
        return (f"no op named {name!r} is registered: it comes with {module}, "
                f"so `import {module}` first. Registered ops: {_registered_text(registered)}")
    text = f"no op named {name!r} is registered; "
    close = difflib.get_close_matches(name, list(registered) + list(MODULE_OF_OP), n=1)
    if close:
        text += f"did you mean {close[0]!r}"
        if close[0] not in registered:
            text += f" (from `import {MODULE_OF_OP[close[0]]}`)"
        text += "? Registered ops: "
    else:
        text += "registered ops: "
    return text + _registered_text(registered)
