"""What runs in a worker process: a share of the fleet's meters, read in turn, each at the
requested rate, until each has its readings, the run is stopped, or the scheduler is gone.

Every reading's line goes to the meter's own readings.csv as it is taken (lines of earlier runs
and of other attempts stay), under the run id "<run>#<attempt>": a worker that dies is replaced
and the scheduler runs its share again as a new attempt, whose lines stand beside the first
one's. Afterwards each meter's pH readings are checkpointed into its own meter.duckdb, a table
per run and attempt. Nothing a task wrote is ever removed. A pipeline failure never raises out of
the task (the scheduler would run it again): it becomes the meter's status, with the op's reason.

A meter whose connect fails for a reason that passes (nothing listens, no answer, a closed
connection) is tried again after a pause that doubles, less a random part. One refused for good
(its password, its identity, a certificate, its settings) is not tried again in the run, by any
attempt: servers lock an account after a few wrong passwords.
"""

import contextlib
import math
import os
import random
import socket
import time
import uuid
from pathlib import Path

from tarnwell import out_files

STOP_POLL = 0.5  # seconds between two looks at the run's stop event
RETRY_FIRST, RETRY_LONGEST = 1.0, 30.0  # pauses after failed connects, doubling
# Up to this part of each pause is left out at random, so that meters that failed together (a
# server that restarted) do not all come back at the same moment.
RETRY_JITTER = 0.25
RETRIES_WITHOUT_RATE = 3  # failed connects in a row that end a meter read as fast as it answers
PROGRESS_INTERVAL = 0.5


def meter_folder(out, name):
    return Path(out) / "meters" / name


def csv_path(out, name):
    from tarnwell import readings

    return meter_folder(out, name) / readings.CSV_NAME


def database_path(out, name):
    return meter_folder(out, name) / "meter.duckdb"


def stop_requested(event):
    """True once the driver asked the run to stop, or when the scheduler cannot be asked."""
    try:
        return event.is_set()
    except Exception:  # the scheduler is gone: nobody is left to merge later readings
        return True


def retry_pause(failures, random_fraction=random.random):
    """The pause after `failures` failed connects in a row (1, 2, ...): RETRY_FIRST, doubling up
    to RETRY_LONGEST, less a random part of up to RETRY_JITTER of it."""
    return (min(RETRY_LONGEST, RETRY_FIRST * 2 ** (failures - 1))
            * (1.0 - RETRY_JITTER * random_fraction()))


def refusals_key(run_id):
    """Where the scheduler keeps the run's meters refused for good (their statuses, by name)."""
    return ["tarnwell-fleet", run_id, "refused"]


def earlier_refusals(run_id):
    """The statuses of the run's meters that an earlier attempt found refused for good."""
    from distributed import get_client

    try:
        return get_client().get_metadata(refusals_key(run_id), default={})
    except Exception:  # the scheduler is gone: the run is ending anyway
        return {}


def record_refusal(run_id, name, status):
    from distributed import get_client

    with contextlib.suppress(Exception):
        get_client().set_metadata([*refusals_key(run_id), name], status)


def report(queue, counts):
    if queue is not None:
        with contextlib.suppress(Exception):  # progress is a courtesy; the readings count
            queue.put(counts)


def new_state(meter, plan, attempt, start):
    from tarnwell import readings

    settings = readings.reading_payload(meter["endpoint"], meter["ph_node"],
                                        meter["temperature_node"], plan["window"],
                                        f"{meter['name']}#{attempt}")
    settings.update(meter.get("security", {}))
    return {"meter": meter, "settings": settings, "due": start, "readings": [], "in_flight": {},
            "failures": 0, "status": None, "refused": False}


def verdict(state):
    """The meter's status once its readings ended: ok, partial or no data (judged on pH)."""
    taken = state["readings"]
    nan = sum(math.isnan(r["pH"]) for r in taken)
    if taken and nan == len(taken):
        return f"no data: all {len(taken)} pH readings came back NaN"
    if nan:
        return f"partial: {nan} of {len(taken)} pH readings came back NaN"
    return "ok"


def failure_status(error):
    """A failed meter's status: the op's message and its reason (the exception's notes)."""
    from tarnwell import readings

    kind = "" if isinstance(error, RuntimeError) else f"{type(error).__name__}: "
    return f"failed: {kind}{readings.reason_of(error)}"


def take_next(state, plan, out, tag, end_of_schedule):
    """One reading of the meter. A failure that passes sets the next try after a growing pause,
    or ends the meter once its schedule is over; any other ends the meter's tries for the run
    (a refused password, a certificate, the meter's own file)."""
    from tarnwell import readings

    name = state["meter"]["name"]
    started = time.monotonic()
    try:
        reading = readings.take_reading(state["settings"], csv_path(out, name), tag,
                                        state["in_flight"])
    except Exception as error:
        if not isinstance(error, RuntimeError) or readings.is_permanent(error):
            state["status"] = failure_status(error)
            state["refused"] = True
            return
        state["failures"] += 1
        pause = retry_pause(state["failures"])
        give_up = (time.monotonic() + pause > end_of_schedule if plan["rate"] > 0
                   else state["failures"] >= RETRIES_WITHOUT_RATE)
        if give_up:
            state["status"] = failure_status(error)
        state["due"] = time.monotonic() + pause
        return
    state["failures"] = 0
    state["readings"].append(reading)
    if len(state["readings"]) >= plan["readings"]:
        state["status"] = verdict(state)
    if plan["rate"] > 0:
        # On the schedule, but a reading that came late is not followed by one too early.
        interval = 1.0 / plan["rate"]
        state["due"] = max(state["due"] + interval, started + 0.8 * interval)
    else:
        state["due"] = time.monotonic()


def checkpoint(state, out, tag):
    """The meter's pH readings into its own database, a table of this run and attempt; a failure
    is noted in the status, the lines on disk are kept either way."""
    from tarnwell import store

    if not state["readings"]:
        return
    try:
        store.checkpoint([r["pH"] for r in state["readings"]],
                         database_path(out, state["meter"]["name"]), tag)
    except Exception as error:
        state["status"] += f"; checkpoint failed: {error}"


def result(state, attempt, out):
    taken, meter = state["readings"], state["meter"]
    return {"name": meter["name"], "status": state["status"], "attempt": attempt,
            "count": len(taken), "ph_nan": sum(math.isnan(r["pH"]) for r in taken),
            "ph_node": meter["ph_node"], "temperature_node": meter["temperature_node"],
            "host": socket.gethostname(), "pid": os.getpid(),
            "csv": str(csv_path(out, meter["name"])), "times": [r["t"] for r in taken],
            "means": [r["mean"] for r in taken]}


def read_meters(group, plan, out, run_id, progress_queue, stop_event_name):
    """Reads every meter of `group` in turn (see the module's text); returns a result per meter.
    `plan` holds "readings" (per meter), "rate" (per meter and second; 0: as fast as each
    answers) and "window"."""
    from distributed import Event

    import _dornick  # noqa: F401  registers the table ops
    import corrivan  # noqa: F401  the host, which the ops register with

    attempt = uuid.uuid4().hex[:8]
    tag = f"{run_id}#{attempt}"
    stop_event = Event(stop_event_name)
    start = time.monotonic()
    end_of_schedule = start + (plan["readings"] / plan["rate"] if plan["rate"] > 0 else 0.0)
    states = [new_state(meter, plan, attempt, start) for meter in group]
    refused = earlier_refusals(run_id)
    for state in states:
        name = state["meter"]["name"]
        if name in refused:
            state["status"] = refused[name]
            continue
        try:
            out_files.refuse_links([meter_folder(out, name), csv_path(out, name),
                                    *out_files.database_files(database_path(out, name))])
            meter_folder(out, name).mkdir(parents=True, exist_ok=True)
        except (ValueError, OSError) as error:
            state["status"] = failure_status(error)
    next_poll = next_report = start
    while active := [state for state in states if state["status"] is None]:
        now = time.monotonic()
        if now >= next_poll:
            next_poll = now + STOP_POLL
            if stop_requested(stop_event):
                for state in active:
                    state["status"] = "stopped"
                break
        if now >= next_report:
            next_report = now + PROGRESS_INTERVAL
            report(progress_queue, {s["meter"]["name"]: len(s["readings"]) for s in states})
        state = min(active, key=lambda s: s["due"])
        if state["due"] > now:
            time.sleep(min(state["due"], next_poll, next_report) - now)
            continue
        take_next(state, plan, out, tag, end_of_schedule)
        if state["refused"]:
            record_refusal(run_id, state["meter"]["name"], state["status"])
    for state in states:
        checkpoint(state, out, tag)
    report(progress_queue, {s["meter"]["name"]: len(s["readings"]) for s in states})
    return [result(state, attempt, out) for state in states]
