#!/usr/bin/python3
"""The reference backend's own time to readiness, without the shell.

Starts the same uvicorn command the shell starts (same interpreter, working
directory and options, a fresh data directory), asks /api/health every 10 ms
and prints the milliseconds from the start of the process to the first 200.
With --serve it then keeps the backend running and prints its URL, until
stdin closes (the memory benchmark shows that page in another browser).

  backend_ready.py PYTHON BACKEND_DIR [--serve]
"""

import http.client
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthy(port):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=0.5)
    try:
        connection.request("GET", "/api/health")
        return connection.getresponse().status == 200
    except OSError:
        return False
    finally:
        connection.close()


def stop(signum, frame):
    # The backend is killed in main's finally clause.
    raise SystemExit(0)


def main():
    signal.signal(signal.SIGTERM, stop)
    python, backend_dir = sys.argv[1], sys.argv[2]
    serve = "--serve" in sys.argv[3:]
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="bv-bench-data-") as data_dir:
        env = dict(os.environ, BV_DATA_DIR=data_dir, PYTHONUNBUFFERED="1")
        start = time.monotonic()
        backend = subprocess.Popen(
            [python, "-m", "uvicorn", "app.main:app", "--host", "127.0.0.1", "--port", str(port), "--no-access-log"],
            cwd=backend_dir, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            while not healthy(port):
                if backend.poll() is not None or time.monotonic() - start > 30:
                    print("backend did not become ready", file=sys.stderr)
                    return 1
                time.sleep(0.010)
            ready_ms = (time.monotonic() - start) * 1000
            if serve:
                print(f"http://127.0.0.1:{port}/", flush=True)
                sys.stdin.read()
            else:
                print(f"ready_ms {ready_ms:.1f}")
        finally:
            backend.send_signal(signal.SIGKILL)
            backend.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
