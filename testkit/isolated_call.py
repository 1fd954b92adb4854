"""One call of "opcua_ph_source" in a process of its own, for calls that may block, crash or grow
the process: run by `attack_kit.call_isolated`.

    python isolated_call.py < {"payload": {...}, "warmup": {...} or null}

Prints one JSON line: what the call did ("outcome": "ok" or the exception's type name, its
message, notes, errno and filename, the payload's sample and status, the seconds it took) and
the process's resident memory in bytes before the call ("rss_before") and at its peak during the
call ("rss_peak"). A warm-up payload is called first (its failure ignored), so that the figures
leave out what any first call loads.
"""

import contextlib
import json
import sys
import time


def memory_figures():
    """(VmRSS, VmHWM) of this process, in bytes."""
    figures = {}
    with open("/proc/self/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                figures[name] = int(value.split()[0]) * 1024
    return figures["VmRSS"], figures["VmHWM"]


def main():
    request = json.load(sys.stdin)
    import _velmora  # noqa: F401  (registers the op)
    import corrivan

    if request.get("warmup"):
        with contextlib.suppress(Exception):
            corrivan.call("opcua_ph_source", request["warmup"])
    # The peak is reset, so that VmHWM is the peak of the call alone.
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    rss_before, _ = memory_figures()
    payload = request["payload"]
    result = {"outcome": "ok"}
    started = time.monotonic()
    try:
        corrivan.call("opcua_ph_source", payload)
        result["sample"] = payload.get("opcua_sample")
        result["status"] = payload.get("opcua_status")
    except BaseException as error:  # the outcome itself is what the caller wants
        result = {"outcome": type(error).__name__, "message": str(error),
                  "notes": list(getattr(error, "__notes__", [])),
                  "errno": getattr(error, "errno", None),
                  "filename": getattr(error, "filename", None)}
    result["seconds"] = time.monotonic() - started
    _, rss_peak = memory_figures()
    result.update(rss_before=rss_before, rss_peak=rss_peak)
    print(json.dumps(result, default=repr), flush=True)


if __name__ == "__main__":
    main()
