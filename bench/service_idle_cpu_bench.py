#!/usr/bin/env python3
"""Idle CPU of quorinservice: the built service run in the foreground
(--run) from a scratch folder, against the build's scale simulator, in the
idle states a service spends most of its life in:

  - TCP, the scale connected and silent, the store working;
  - TCP, the store down (a MySQL target where no server listens) with
    records waiting in the queue, the scale silent;
  - TCP, the scale's port closed (the service reconnects);
  - serial, a pseudo-terminal that sends nothing.

Each case lets the service settle for 3 s, then reads utime + stime of every
thread from /proc/<pid>/task/*/stat over --seconds (default 30) and prints
the share of one core, in all and per thread name with its wake-ups
(context switches) per second.

    /usr/bin/python3 bench/service_idle_cpu_bench.py --build build-bench
"""
import argparse
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

FIELDS = ("[Podatek]\r\ntip01=Datum in ura\r\npolje01=Cas\r\ntip02=P01Stevilo\r\n"
          "polje02=Teza\r\n[Nastavitve]\r\nPisiLog=1\r\n")


def cpu_by_thread(pid):
    """{thread name: (ticks, context switches)}, summed over threads of one name."""
    ticks = {}
    task_dir = f"/proc/{pid}/task"
    for tid in os.listdir(task_dir):
        try:
            with open(f"{task_dir}/{tid}/stat") as f:
                line = f.read()
            with open(f"{task_dir}/{tid}/status") as f:
                switches = sum(int(l.split(":")[1]) for l in f if "ctxt_switches" in l)
        except OSError:
            continue  # the thread ended
        name = line[line.index("(") + 1:line.rindex(")")]
        rest = line[line.rindex(")") + 2:].split()
        # rest[0] is field 3; utime and stime are fields 14 and 15
        used, woken = ticks.get(name, (0, 0))
        ticks[name] = (used + int(rest[11]) + int(rest[12]), woken + switches)
    return ticks


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Scale:
    def __init__(self, scalesim, *arguments):
        self.process = subprocess.Popen([scalesim, *arguments], stdout=subprocess.PIPE, text=True)
        self.where = self.process.stdout.readline().split()[1]  # HOST:PORT or /dev/pts/N

    def port(self):
        return int(self.where.rsplit(":", 1)[1])

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait()


def measure(service, ini, seconds):
    folder = tempfile.mkdtemp(prefix="quorin-idle-")
    try:
        exe = os.path.join(folder, "quorinservice")
        shutil.copy(service, exe)
        with open(os.path.join(folder, "vaga.ini"), "w", newline="") as f:
            f.write(ini(folder))
        with open(os.path.join(folder, "service.out"), "w") as out:
            run = subprocess.Popen([exe, "--run"], stdout=out, stderr=subprocess.STDOUT,
                                   stdin=subprocess.DEVNULL)
        time.sleep(3)
        before = cpu_by_thread(run.pid)
        start = time.monotonic()
        time.sleep(seconds)
        after = cpu_by_thread(run.pid)
        span = time.monotonic() - start
        status = subprocess.run([exe, "--status"], capture_output=True, text=True).stdout
        run.send_signal(signal.SIGTERM)
        run.wait(timeout=30)
        hz = os.sysconf("SC_CLK_TCK")
        share = {name: ((after[name][0] - before.get(name, (0, 0))[0]) / hz / span,
                        (after[name][1] - before.get(name, (0, 0))[1]) / span) for name in after}
        total = sum(cpu for cpu, _ in share.values())
        waiting = [l for l in status.splitlines() if l.startswith("V vrsti")]
        return total, share, span, (waiting[0] if waiting else "")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build-bench", help="the build folder")
    parser.add_argument("--seconds", type=float, default=30)
    args = parser.parse_args()
    service = os.path.join(args.build, "service", "quorinservice")
    scalesim = os.path.join(args.build, "tools", "scalesim", "scalesim")
    for path in (service, scalesim):
        if not os.access(path, os.X_OK):
            sys.exit(f"{path} is missing: build with -DQUORIN_BUILD_TESTS=ON or point --build at it")

    def workbook(port):
        return lambda folder: (f"[Povezava]\r\nip=127.0.0.1\r\nport={port}\r\n[Cilj]\r\n"
                               f"tip=datoteka\r\n[Shranjevanje]\r\ndatoteka={folder}/t.csv\r\n"
                               + FIELDS)

    cases = []
    silent = Scale(scalesim, "--silent")
    cases.append(("TCP, silent scale, store working", workbook(silent.port()), silent))
    # Three weighings, then silence, into a database that is not there.
    three = Scale(scalesim, "--count", "3", "--interval-ms", "100")
    nobody = free_port()
    cases.append(("TCP, store down, records waiting",
                  lambda folder: (f"[Povezava]\r\nip=127.0.0.1\r\nport={three.port()}\r\n"
                                  f"[Cilj]\r\ntip=MySQL 5.6\r\n[SQL]\r\nhost=127.0.0.1\r\n"
                                  f"port={nobody}\r\nbaza=q\r\ntabela=t\r\nuser=u\r\npass=p\r\n"
                                  + FIELDS), three))
    cases.append(("TCP, scale port closed", workbook(free_port()), None))
    pty = Scale(scalesim, "--pty", "--silent")
    cases.append(("serial, silent pseudo-terminal",
                  lambda folder: (f"[Povezava]\r\ncomname={pty.where}\r\n[Cilj]\r\n"
                                  f"tip=datoteka\r\n[Shranjevanje]\r\ndatoteka={folder}/t.csv\r\n"
                                  + FIELDS), pty))
    print(f"{'case':36} {'CPU':>8}  per thread")
    for name, ini, scale in cases:
        total, share, span, waiting = measure(service, ini, args.seconds)
        threads = "  ".join(f"[{t} {100 * cpu:.2f} %, {woken:.0f}/s]"
                            for t, (cpu, woken) in sorted(share.items()) if cpu > 0 or woken >= 1)
        note = f"  ({waiting})" if "store down" in name else ""
        print(f"{name:36} {100 * total:6.2f} %  {threads}{note}  over {span:.0f} s", flush=True)
        if scale is not None:
            scale.stop()


if __name__ == "__main__":
    main()
