#!/usr/bin/env python3
"""Network benchmark: karven through a server left as it comes against the
same server told to send at once (nodelay).

A server with Nagle's algorithm on (ser2net's accepter without `nodelay`,
socat without `nodelay`) sends the end of a block only once the start of it
is acknowledged, and a receiver that replies to every block has the system
delay its acknowledgements (about 40 ms). karven's network port asks for
quick acknowledgements after every read; this measures what is left of the
wait. Each run moves 1 MiB of random bytes between karven on the network
side of the server and karven on the serial line the server serves (the
line simulator, unpaced), one way or the other; default and nodelay runs
alternate, and the median is shown.

Usage: network_bench.py BUILD_DIR [--quick]
  BUILD_DIR  a build holding transfer/karven and tools/karven_linesim
  --quick    one run of each, 256 KiB (a smoke test of the benchmark itself)

Environment:
  KARVEN_BENCH_REPEATS  runs of each case, the median is shown (5)

Times. "total" runs from starting the receiver (the sender 50 ms after it)
until both have ended, so it holds the port's settle (0.5 s), the
handshake and the half second the network side keeps its connection after
its last bytes. "data" runs from the first block to the last one in the
receiver's log. "default / nodelay" is the ratio of the medians; the goal
is at most 1.2.
"""

import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import karvenharness as kh  # noqa: E402
from karvenharness import MIB, fmt, ratio  # noqa: E402

GOAL = 1.2
# (server, accepter's stack in front of TCP, karven's scheme)
SERVERS = [("ser2net", "", "tcp"), ("ser2net", "telnet,", "telnet"),
           ("ser2net", "telnet(rfc2217),", "rfc2217"), ("socat", "", "tcp")]
DIRECTIONS = [("network side receives", False), ("network side sends", True)]
BLOCK_LINE = re.compile(r"^\s*([0-9.]+) R block \d+ received")


def program(name):
    found = shutil.which(name) or shutil.which(name, path="/usr/sbin:/usr/local/sbin")
    if found is None:
        sys.exit(f"network_bench: {name} is not installed (apt-get install {name})")
    return found


def start_server(work, server, stack, nodelay, device):
    """The server on a port of its own for device; (process, port) once it
    listens, or it is started afresh on another port."""
    for _ in range(3):
        port = kh.free_ports(1)[0]
        if server == "socat":
            argv = [program("socat"),
                    f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr" + (",nodelay" if nodelay else ""),
                    f"{device},raw,echo=0"]
        else:
            config = os.path.join(work, "ser2net.yaml")
            with open(config, "w") as f:
                f.write(f"connection: &line\n"
                        f"  accepter: {stack}{'tcp(nodelay)' if nodelay else 'tcp'},127.0.0.1,{port}\n"
                        f"  connector: serialdev,{device},115200n81,local\n")
            argv = [program("ser2net"), "-n", "-d", "-u", "-c", config]
        with open(os.path.join(work, "server.log"), "wb") as log:
            proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and port not in kh.listening_ports():
            time.sleep(0.02)
        if port in kh.listening_ports():
            return proc, port
        proc.kill()
        proc.wait()
    sys.exit(f"network_bench: {server} does not listen; see {work}/server.log")


def data_seconds(log_path):
    with open(log_path) as f:
        times = [float(m.group(1)) for m in map(BLOCK_LINE.match, f) if m]
    return times[-1] - times[0] if len(times) > 1 else None


def one_run(build, src, case, nodelay):
    """One transfer; {"ok", "total", "data"}."""
    server, stack, scheme = case["server"]
    karven, linesim = kh.karven_paths(build)
    work = tempfile.mkdtemp(prefix="karven-netbench-")
    send_dir, recv_dir = os.path.join(work, "send"), os.path.join(work, "recv")
    os.mkdir(send_dir)
    os.mkdir(recv_dir)
    name = os.path.basename(src)
    shutil.copy(src, os.path.join(send_dir, name))
    line = kh.Line(linesim, work, 0, max_seconds=120, trace=False)
    proc = None
    try:
        proc, port = start_server(work, server, stack, nodelay, line.a)
        net = f"{scheme}://127.0.0.1:{port}"
        network_sends = case["network_sends"]
        recv_port, send_port = (line.b, net) if network_sends else (net, line.b)
        log = os.path.join(work, "R.log")
        started = time.monotonic()
        receiver = kh.start_karven(karven, "R1", name, recv_dir, recv_port, log=log)
        time.sleep(0.05)
        sender = kh.start_karven(karven, "S1", name, send_dir, send_port)
        codes = []
        for p in (sender, receiver):
            try:
                codes.append(p.wait(120))
            except subprocess.TimeoutExpired:
                p.kill()
                codes.append(p.wait())
        total = time.monotonic() - started
        ok = codes == [0, 0] and kh.same_file(src, os.path.join(recv_dir, name))
        return {"ok": ok, "total": total, "data": data_seconds(log)}
    finally:
        if proc is not None:
            kh.end(proc)
        line.stop()
        shutil.rmtree(work, ignore_errors=True)


def median_of(runs, key):
    values = [r[key] for r in runs if r["ok"] and r[key] is not None]
    return statistics.median(values) if values else None


def main():
    if len(sys.argv) < 2 or sys.argv[1].startswith("-"):
        sys.exit(__doc__)
    build = sys.argv[1]
    quick = "--quick" in sys.argv[2:]
    repeats = int(os.environ.get("KARVEN_BENCH_REPEATS", "1" if quick else "5"))
    size = (256 << 10) if quick else MIB
    cases = [{"server": s, "direction": d, "network_sends": sends}
             for s in SERVERS for d, sends in DIRECTIONS]
    print(f"Unpaced line, {size} bytes random, median of {repeats} runs.\n")
    print(kh.md_header(["server", "scheme", "direction", "ok", "total s default",
                        "total s nodelay", "data s default", "data s nodelay",
                        "default / nodelay total", "default / nodelay data", "goal"],
                       ["l", "l", "l", "l", "r", "r", "r", "r", "r", "r", "l"]))
    met = True
    with tempfile.TemporaryDirectory(prefix="karven-netbench-files-") as files_dir:
        src = kh.make_bench_files(files_dir, size, ["random"])["random"]
        for case in cases:
            runs = {True: [], False: []}
            for _ in range(repeats):
                for nodelay in (False, True):
                    runs[nodelay].append(one_run(build, src, case, nodelay))
            ok = all(r["ok"] for rs in runs.values() for r in rs)
            total = {n: median_of(runs[n], "total") for n in runs}
            data = {n: median_of(runs[n], "data") for n in runs}
            total_ratio = ratio(total[False], total[True])
            data_ratio = ratio(data[False], data[True])
            case_met = ok and total_ratio is not None and total_ratio <= GOAL
            met = met and case_met
            server, _, scheme = case["server"]
            print(kh.md_row([server, scheme, case["direction"],
                             "yes" if ok else "NO", fmt(total[False], ".2f"),
                             fmt(total[True], ".2f"), fmt(data[False], ".3f"),
                             fmt(data[True], ".3f"), fmt(total_ratio, ".2f"),
                             fmt(data_ratio, ".2f"), "met" if case_met else "NOT MET"]),
                  flush=True)
    print(f"\nGoal: a transfer through a server left as it comes takes at most {GOAL}x "
          f"the time through the same server with nodelay: {'met' if met else 'NOT MET'}.")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
