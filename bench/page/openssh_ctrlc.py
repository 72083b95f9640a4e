#!/usr/bin/env python3
"""Ctrl+C during a flood in a plain OpenSSH terminal, for comparison with the page:
ssh -tt to the test sshd on a pty of our own, `cat` of FILE REPEATS times, Ctrl+C after
1.5 s, then the time until the shell's answer to a typed echo comes back. The output is read
as fast as it comes, or at QUILLO_READ_MBPS when set (a slower terminal).
Usage: openssh_ctrlc.py FILE REPEATS RUNS"""
import os
import pty
import select
import statistics
import sys
import time

path, repeats, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rate = float(os.environ.get("QUILLO_READ_MBPS") or "0") * 1e6
env = os.environ
argv = ["sshpass", "-p", env["QUILLO_TEST_SSH_PASSWORD"], "ssh", "-tt", "-o", "StrictHostKeyChecking=no",
        "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p", env["QUILLO_TEST_SSH_PORT"],
        f'{env["QUILLO_TEST_SSH_USER"]}@{env["QUILLO_TEST_SSH_HOST"]}']
pid, fd = pty.fork()
if pid == 0:
    os.execvp(argv[0], argv)

tail = b""


def pump(until, deadline):
    """Reads (throttled when asked) until `until` is in the output or the deadline passes."""
    global tail
    start, got = time.monotonic(), 0
    while time.monotonic() < deadline:
        if rate:
            ahead = got / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(min(ahead, 0.05))
                continue
        r, _, _ = select.select([fd], [], [], 0.05)
        if not r:
            continue
        data = os.read(fd, 65536)
        got += len(data)
        tail = (tail + data)[-4096:]
        if until is not None and until in tail:
            return True
    return False


os.write(fd, b"stty -echo; echo READY-$((40+2))\n")
pump(b"READY-42", time.monotonic() + 30)
times = []
for i in range(runs):
    os.write(fd, ("cat " + " ".join([path] * repeats) + "\n").encode())
    pump(None, time.monotonic() + 1.5)
    t0 = time.monotonic()
    os.write(fd, b"\x03")
    os.write(fd, f"echo BACK-$((6*7))-{i}\n".encode())
    if not pump(f"BACK-42-{i}".encode(), time.monotonic() + 120):
        print("openssh ctrl+c: no answer", file=sys.stderr)
        break
    times.append((time.monotonic() - t0) * 1000)
os.write(fd, b"exit\n")
label = f"reader at {rate / 1e6:.0f} MB/s" if rate else "reader unthrottled"
if times:
    print(f"openssh ctrl+c to prompt during a flood ({label}): median {statistics.median(times):.1f} ms over "
          f"{len(times)} runs ({' '.join(f'{t:.0f}' for t in times)})")
