"""The fleet's surroundings: the lock that keeps one run per output folder, the Dask cluster (a
local one on loopback without a dashboard, closed to every other process by TLS with certificates
made for the run, or a scheduler of one's own, over TLS when given its settings) and the workers'
logs, which go to a file in the output folder."""

import contextlib
import fcntl
import logging
import os
import socket

from distributed.diagnostics.plugin import WorkerPlugin

from tarnwell.out_files import NoFollowFileHandler, open_no_follow

LOCK_NAME = ".tarnwell-fleet.lock"
LOG_NAME = "workers.log"
WORKERS_TIMEOUT = 60  # seconds to wait for a scheduler of one's own to have a worker


class RunLocked(RuntimeError):
    """Another run holds the output folder."""


@contextlib.contextmanager
def run_lock(out):
    """Holds an exclusive lock on `out` for this run; RunLocked names the holder. The lock file
    stays (removing it would race with the next run); the kernel lets the lock go with the
    process, however it ends."""
    descriptor = open_no_follow(out / LOCK_NAME, os.O_RDWR | os.O_CREAT)
    try:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = os.pread(descriptor, 200, 0).decode(errors="replace").strip()
            raise RunLocked(f"another run ({holder or 'unknown'}) is writing to {out}") from None
        os.ftruncate(descriptor, 0)
        os.pwrite(descriptor, f"pid {os.getpid()} on {socket.gethostname()}\n".encode(), 0)
        yield
    finally:
        os.close(descriptor)


def log_to_file(path):
    """Sends distributed's log records to `path` instead of the terminal; run in every process
    of the cluster that is ours."""
    handler = NoFollowFileHandler(path)
    handler.setFormatter(logging.Formatter("%(asctime)s %(process)d %(name)s %(levelname)s: "
                                           "%(message)s"))
    names = [name for name in logging.root.manager.loggerDict
             if name.split(".")[0] in ("distributed", "tornado", "bokeh")]
    for name in {"distributed", "tornado", "bokeh", *names}:
        logger = logging.getLogger(name)
        for old in list(logger.handlers):
            if isinstance(old, logging.StreamHandler) and not isinstance(old, logging.FileHandler):
                logger.removeHandler(old)
        logger.addHandler(handler)
        logger.setLevel(logging.INFO)
        logger.propagate = False


class LogToFile(WorkerPlugin):
    """A worker plugin that points each worker's log at the output folder's file, the workers
    that replace dead ones included."""

    name = "tarnwell-fleet-log"

    def __init__(self, path):
        self.path = str(path)

    def setup(self, worker):
        log_to_file(self.path)


def security(args):
    """Dask's TLS settings from the options, or None for a plain connection."""
    if not args.tls_ca_file:
        return None
    from distributed.security import Security

    return Security(tls_ca_file=str(args.tls_ca_file), tls_client_cert=str(args.tls_cert),
                    tls_client_key=str(args.tls_key), require_encryption=True)


def connect(args, meter_count, stack):
    """A client of the scheduler given, or of a local cluster of worker processes (one thread
    each: the ops hold the interpreter lock while they wait for a meter) on 127.0.0.1 that
    serves no dashboard."""
    import dask
    from distributed import Client, LocalCluster

    # A worker that dies has its share read again once; a second death gives up on it.
    dask.config.set({"distributed.scheduler.allowed-failures": 1})
    log = args.out / LOG_NAME
    log_to_file(log)
    if args.scheduler:
        client = stack.enter_context(Client(args.scheduler, timeout=30,
                                            security=security(args)))
        client.wait_for_workers(1, timeout=WORKERS_TIMEOUT)
    else:
        from distributed.security import Security

        workers = args.workers or max(1, min(meter_count, os.cpu_count() or 1))
        cluster = stack.enter_context(LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
            # Mutual TLS with a certificate made for this run and held in memory only: a process
            # without it can neither connect to the scheduler nor to a worker (either would run
            # code on the workers, which hold the meters' passwords). The client takes the
            # cluster's security with it.
            protocol="tls://", security=Security.temporary(),
            # The scheduler's HTTP routes on a free loopback port, and no dashboard on them.
            dashboard_address="127.0.0.1:0", scheduler_kwargs={"dashboard": False},
            # Quiet until each worker's log is pointed at the file.
            silence_logs=logging.ERROR))
        client = stack.enter_context(Client(cluster))
        client.register_plugin(LogToFile(log))
    return client
