#!/usr/bin/python3
"""Runs the benchmarks of bench/README.md and prints their results as ratios
against baselines measured in the same run. scripts/bench builds everything
and calls this under an X display; run it directly only with the same
arguments.

  run_bench.py --build DIR --python PYTHON --backend DIR [--runs N]
               [--only startup,memory,download,binary] [--sizes 64,256]
               [--shell PATH] [--report FILE]
"""

import argparse
import hashlib
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent

# Start-up phases the shell logs at level info, as show_watch marks.
MARKS = {"start_backend": "Starte Backend", "backend_ready": "Backend bereit"}
# The memory of the program and its WebKit processes, not of the backend.
EXCLUDE = "python"
SETTLE_MS = 3000
WINDOW = "1400x900"  # the main window's size in the build-time settings


def parse_pairs(text):
    """The "key value" lines of a helper's output as a dict of floats
    (or strings where the value is not a number)."""
    values = {}
    for line in text.splitlines():
        key, _, value = line.partition(" ")
        if not value or key == "proc":
            continue
        try:
            values[key] = float(value)
        except ValueError:
            values[key] = value
    return values


def median(values):
    return statistics.median(values) if values else float("nan")


def fmt_ms(value):
    return f"{value:.0f} ms"


def fmt_mib(kib):
    return f"{kib / 1024:.1f} MiB"


class Report:
    def __init__(self, path):
        self.file = open(path, "w") if path else None

    def __call__(self, text=""):
        print(text, flush=True)
        if self.file:
            self.file.write(text + "\n")
            self.file.flush()


class Bench:
    def __init__(self, args, report):
        self.args = args
        self.say = report
        self.build = Path(args.build).resolve()
        self.tools = self.build / "bench"
        self.shell = Path(args.shell).resolve() if args.shell else self.build / "brimvale-desktop"
        self.scratch = Path(tempfile.mkdtemp(prefix="bv-bench-"))
        # WebKit keeps caches and data under the XDG directories; both
        # browsers get the same empty ones, warmed by the first round.
        self.env = dict(os.environ)
        for name, sub in (("HOME", "home"), ("XDG_CACHE_HOME", "home/.cache"),
                          ("XDG_DATA_HOME", "home/.local/share"), ("XDG_CONFIG_HOME", "home/.config")):
            path = self.scratch / sub
            path.mkdir(parents=True, exist_ok=True)
            self.env[name] = str(path)
        for name in ("BV_LOG_STYLE", "BV_UPDATE_URL", "BV_UPDATE_CREDENTIAL", "BV_UPDATE_CA_FILE"):
            self.env.pop(name, None)

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)

    # ------------------------------------------------------------ helpers

    def backend_alone(self):
        out = subprocess.run([sys.executable, str(BENCH_DIR / "backend_ready.py"), self.args.python,
                              self.args.backend], capture_output=True, text=True, env=self.env, timeout=60)
        values = parse_pairs(out.stdout)
        if "ready_ms" not in values:
            raise RuntimeError("backend alone: " + out.stderr.strip())
        return values["ready_ms"]

    def watch(self, command, extra_env=None, marks=None, size=None, settle_ms=SETTLE_MS):
        argv = [str(self.tools / "show_watch"), "--settle-ms", str(settle_ms), "--exclude", EXCLUDE,
                "--log", str(self.scratch / "watched.log")]
        for name, text in (marks or {}).items():
            argv += ["--mark", f"{name}={text}"]
        if size:
            argv += ["--size", size]
        env = dict(self.env, **(extra_env or {}))
        out = subprocess.run(argv + ["--"] + command, capture_output=True, text=True, env=env, timeout=90)
        values = parse_pairs(out.stdout)
        if values.get("shown_ms", -1) < 0:
            raise RuntimeError(f"{command[0]}: the start page was never shown; see {self.scratch}/watched.log")
        return values

    def run_shell(self):
        data_dir = Path(tempfile.mkdtemp(dir=self.scratch, prefix="data-"))
        env = {"BV_PYTHON": self.args.python, "BV_BACKEND_DIR": self.args.backend, "BV_DATA_DIR": str(data_dir),
               "BV_LOG": "info"}
        try:
            return self.watch([str(self.shell)], env, MARKS)
        finally:
            shutil.rmtree(data_dir, ignore_errors=True)

    # ------------------------------------------------------- start-up, memory

    def startup_and_memory(self, do_startup, do_memory):
        runs = self.args.runs
        served = None
        if do_memory:
            # One backend for every page surf shows; the shell starts its own.
            served = subprocess.Popen([sys.executable, str(BENCH_DIR / "backend_ready.py"), self.args.python,
                                       self.args.backend, "--serve"], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=True, env=self.env)
            url = served.stdout.readline().strip()
            if not url.startswith("http://"):
                raise RuntimeError("the backend for surf did not start")
        rounds = []
        try:
            for index in range(runs + 1):  # the first round warms caches and is not counted
                row = {}
                if do_startup:
                    row["alone"] = self.backend_alone()
                row["shell"] = self.run_shell()
                if do_memory:
                    row["surf"] = self.watch(["surf", url], size=WINDOW)
                if index > 0:
                    rounds.append(row)
                label = "warm-up" if index == 0 else f"round {index}/{runs}"
                self.say(f"  {label}: " + ", ".join(
                    f"{name} {fmt_ms(values['shown_ms'] if isinstance(values, dict) else values)}"
                    for name, values in row.items()))
        finally:
            if served:
                served.stdin.close()
                served.wait(timeout=10)
        if do_startup:
            self.report_startup(rounds)
        if do_memory:
            self.report_memory(rounds)

    def report_startup(self, rounds):
        say = self.say
        shell = [r["shell"] for r in rounds]
        alone = [r["alone"] for r in rounds]
        overhead = [r["shell"]["shown_ms"] - r["alone"] for r in rounds]
        ratio = [r["shell"]["shown_ms"] / r["alone"] for r in rounds]
        say("")
        say("## Start-up: exec of the shell -> backend's start page on screen")
        say(f"runs: {len(rounds)} (paired with the backend alone, one warm-up round not counted)")
        say(f"backend alone, ready (10 ms polls):   median {fmt_ms(median(alone))}, worst {fmt_ms(max(alone))}")
        say(f"shell, start page shown:              median {fmt_ms(median([s['shown_ms'] for s in shell]))}, "
            f"worst {fmt_ms(max(s['shown_ms'] for s in shell))}")
        say(f"OVERHEAD (shown - backend alone):     median {fmt_ms(median(overhead))}, worst {fmt_ms(max(overhead))}"
            f"   (goal: median < 150 ms)")
        say(f"ratio shown / backend alone:          median {median(ratio):.2f}x, worst {max(ratio):.2f}x")
        if "surf" in rounds[0]:
            floor = [r["surf"]["shown_ms"] for r in rounds]
            say(f"for scale: surf showing the same page, backend already up: median {fmt_ms(median(floor))}, "
                f"worst {fmt_ms(max(floor))} after exec")
        say("where the time goes (medians, ms after exec):")
        phases = [("window mapped", "mapped_ms"), ("splash on screen", "splash_ms"),
                  ("setup step starts the backend", "start_backend_ms"),
                  ("backend ready (shell's probe)", "backend_ready_ms"), ("start page on screen", "shown_ms")]
        for label, key in phases:
            say(f"  {label:32s} {fmt_ms(median([s.get(key, float('nan')) for s in shell]))}")
        spawn_to_ready = [s["backend_ready_ms"] - s["start_backend_ms"] for s in shell]
        say(f"  splash-first cost (exec -> backend started): {fmt_ms(median([s['start_backend_ms'] for s in shell]))}")
        say(f"  backend start -> ready inside the shell: {fmt_ms(median(spawn_to_ready))} "
            f"(alone: {fmt_ms(median(alone))}; the rest is the 200 ms probe pause and a busy CPU)")
        say(f"  backend ready -> start page on screen: "
            f"{fmt_ms(median([s['shown_ms'] - s['backend_ready_ms'] for s in shell]))}")

    def report_memory(self, rounds):
        say = self.say
        say("")
        say(f"## Memory: shell + WebKit processes vs surf, same page, {WINDOW} window, {SETTLE_MS} ms after shown")
        say(f"runs: {len(rounds)}; the backend (python) is left out of both")
        for key, label in (("pss_kib", "PSS summed (headline)"), ("unique_kib", "distinct resident pages"),
                           ("rss_kib", "RSS summed")):
            shell = [r["shell"][key] for r in rounds]
            surf = [r["surf"][key] for r in rounds]
            if not all(surf):
                say(f"{label:26s} not measured (page frames are visible to root only)")
                continue
            ratios = [a / b for a, b in zip(shell, surf)]
            goal = "   (goal: <= 0.80x)" if key == "pss_kib" else ""
            say(f"{label:26s} shell {fmt_mib(median(shell))}, surf {fmt_mib(median(surf))}: "
                f"RATIO median {median(ratios):.3f}x, worst {max(ratios):.3f}x{goal}")

    # ------------------------------------------------------------ download

    def make_certificates(self, directory):
        def openssl(*args):
            subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                "-subj", "/CN=bench CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                "keyUsage=critical,keyCertSign,cRLSign", "-keyout", "ca.key", "-out", "ca.pem")
        (directory / "server.ext").write_text(
            "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
                "/CN=127.0.0.1", "-keyout", "server.key", "-out", "server.csr")
        openssl("x509", "-req", "-days", "2", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-extfile", "server.ext", "-out", "server.pem")

    def timed(self, argv, env=None):
        start = time.monotonic()
        out = subprocess.run(argv, capture_output=True, text=True, env=env or self.env, timeout=300)
        seconds = time.monotonic() - start
        if out.returncode != 0:
            raise RuntimeError(f"{argv[0]} failed ({out.returncode}): {out.stdout}{out.stderr}")
        return seconds, parse_pairs(out.stdout)

    def download(self):
        say = self.say
        work = self.scratch / "download"
        (work / "www/pkg/latest").mkdir(parents=True)
        self.make_certificates(work)
        sizes = [int(s) for s in self.args.sizes.split(",")]
        files = {}
        for mib in sizes:
            name = f"brimvale-desktop-{mib}m"
            path = work / "www/pkg/latest" / name
            digest = hashlib.sha256()
            with open(path, "wb") as out:
                for _ in range(mib):
                    block = os.urandom(1 << 20)
                    digest.update(block)
                    out.write(block)
            files[mib] = (name, digest.hexdigest())
        port_file = work / "port"
        server = subprocess.Popen([str(self.tools / "https_file_server"), str(work / "server.pem"),
                                   str(work / "server.key"), str(work / "www"), str(port_file)])
        try:
            for _ in range(200):
                if port_file.exists() or server.poll() is not None:
                    break
                time.sleep(0.02)
            base = f"https://127.0.0.1:{int(port_file.read_text())}/pkg"
            staging = work / "tmp"
            staging.mkdir()
            out_file = work / "curl.out"
            curl = ["sh", "-c", 'curl -s --cacert "$1" -o "$2" "$3" && sha256sum "$2" >/dev/null', "curl",
                    str(work / "ca.pem"), str(out_file)]
            curl_sync = ["sh", "-c", 'curl -s --cacert "$1" -o "$2" "$3" && sha256sum "$2" >/dev/null && sync "$2"',
                         "curl", str(work / "ca.pem"), str(out_file)]
            say("")
            say("## Download: download_update over loopback HTTPS vs `curl -s -o file URL && sha256sum file`")
            say("same server (bench/tools/https_file_server), same file system; whole-process wall time")
            for mib in sizes:
                name, sha = files[mib]
                url = f"{base}/latest/{name}"
                driver = [str(self.tools / "download_bench"), base, name, sha, str(work / "ca.pem"), str(staging)]
                rows = []
                for index in range(self.args.download_runs + 1):
                    d_wall, d = self.timed(driver)
                    c_wall, _ = self.timed(curl + [url])
                    s_wall, _ = self.timed(curl_sync + [url])
                    if d.get("ok") != 1 or d.get("bytes") != mib << 20:
                        raise RuntimeError(f"download_bench: {d}")
                    if index > 0:
                        rows.append((d_wall, c_wall, s_wall, d))
                ratio = [r[0] / r[1] for r in rows]
                ratio_sync = [r[0] / r[2] for r in rows]
                growth = [r[3]["growth_kib"] for r in rows]
                events = rows[0][3]["events"]
                say(f"{mib} MiB, {len(rows)} runs (one warm-up not counted):")
                say(f"  download_update (process) median {median([r[0] for r in rows]):.3f} s "
                    f"(inside the call {median([r[3]['seconds'] for r in rows]):.3f} s, fsync included)")
                say(f"  curl + sha256sum           median {median([r[1] for r in rows]):.3f} s")
                say(f"  curl + sha256sum + sync    median {median([r[2] for r in rows]):.3f} s")
                say(f"  WALL-TIME RATIO vs curl + sha256sum: median {median(ratio):.3f}x, worst {max(ratio):.3f}x"
                    f"   (goal: <= 1.0x); vs the same with sync: median {median(ratio_sync):.3f}x")
                say(f"  PEAK RSS GROWTH during the call: median {fmt_mib(median(growth))}, worst "
                    f"{fmt_mib(max(growth))}   (goal: < 8 MiB at every size)")
                say(f"  progress events: {events:.0f} ({(mib << 20) / events / 1024:.0f} KiB each)")
                # The same download with every event going into a real page.
                window = [str(self.tools / "download_bench_window"), base, name, sha, str(work / "ca.pem"),
                          str(staging)]
                windowed = []
                for index in range(self.args.download_runs + 1):
                    _, w = self.timed(window)
                    if w.get("ok") != 1 or w.get("page_events") != events:
                        raise RuntimeError(f"download_bench_window: {w}")
                    if index > 0:
                        windowed.append(w)
                counted = median([r[3]["seconds"] for r in rows])
                seconds = median([w["seconds"] for w in windowed])
                say(f"  events into a real page: the call takes {seconds:.3f} s instead of {counted:.3f} s; "
                    f"the page has taken in the last event "
                    f"{median([w['page_drain_seconds'] for w in windowed]) * 1000:.0f} ms after the call returned")
                say(f"  COST PER EVENT: {(seconds - counted) / events * 1e6:.0f} us on the UI thread; events are "
                    f"{(seconds - counted) / seconds * 100:.0f}% of the call's time in the window; RSS growth of "
                    f"the window process {fmt_mib(median([w['growth_kib'] for w in windowed]))}")
        finally:
            server.send_signal(signal.SIGTERM)
            server.wait(timeout=10)

    # -------------------------------------------------------------- binary

    def binary(self):
        say = self.say
        say("")
        say("## Binary")
        stripped = self.scratch / "stripped"
        surf = shutil.which("surf")
        for label, path in (("brimvale-desktop", self.shell), ("surf (reference)", Path(surf) if surf else None)):
            if path is None:
                continue
            subprocess.run(["strip", "-o", str(stripped), str(path)], check=True)
            needed = [line.split("[", 1)[1].rstrip("]") for line in
                      subprocess.run(["readelf", "-d", str(path)], capture_output=True, text=True).stdout.splitlines()
                      if "(NEEDED)" in line]
            loaded = [line for line in subprocess.run(["ldd", str(path)], capture_output=True,
                                                      text=True).stdout.splitlines() if "=>" in line]
            say(f"{label}: stripped {stripped.stat().st_size / 1024 / 1024:.2f} MiB "
                f"(unstripped {path.stat().st_size / 1024 / 1024:.2f} MiB); "
                f"{len(needed)} NEEDED, {len(loaded)} libraries loaded in all (ldd)")
            say("  NEEDED: " + " ".join(needed))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--python", required=True)
    parser.add_argument("--backend", required=True)
    parser.add_argument("--shell", help="measure this build of the shell instead of BUILD/brimvale-desktop")
    parser.add_argument("--runs", type=int, default=7, help="start-up and memory rounds (default 7)")
    parser.add_argument("--download-runs", type=int, default=5, help="runs per download size (default 5)")
    parser.add_argument("--sizes", default="64,256", help="download sizes in MiB (default 64,256)")
    parser.add_argument("--only", default="startup,memory,download,binary")
    parser.add_argument("--report", help="also write the report to this file")
    args = parser.parse_args()
    only = set(args.only.split(","))

    say = Report(args.report)
    bench = Bench(args, say)
    webkit = subprocess.run(["pkg-config", "--modversion", "webkit2gtk-4.1"], capture_output=True,
                            text=True).stdout.strip()
    surf = subprocess.run(["dpkg-query", "-W", "-f=${Version}", "surf"], capture_output=True, text=True).stdout
    say(f"# brimvale-desktop benchmarks, {time.strftime('%Y-%m-%d %H:%M %Z')}")
    say(f"machine: {os.cpu_count()} cores, {platform.release()}, load {os.getloadavg()[0]:.2f}; "
        f"WebKitGTK {webkit}, surf {surf}; display {os.environ.get('DISPLAY', '?')}")
    say(f"shell: {bench.shell}")
    try:
        if only & {"startup", "memory"}:
            say("")
            say("start-up and memory rounds (time to the start page on screen):")
            bench.startup_and_memory("startup" in only, "memory" in only)
        if "download" in only:
            bench.download()
        if "binary" in only:
            bench.binary()
    finally:
        bench.close()
    say("")
    say(f"load at the end: {os.getloadavg()[0]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
