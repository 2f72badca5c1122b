"""Processes the benchmarks start: each is stopped on the way out, and every wait is bounded."""

import os
import signal
import socket
import subprocess
import time


class Processes:
    def __init__(self, tmp):
        self.tmp = tmp
        self.started = []

    def spawn(self, args, name, env=None, stderr=None):
        """Starts `args` with its output in tmp/NAME.out, and its errors in tmp/NAME.err unless
        `stderr` says otherwise (subprocess.STDOUT: with the output)."""
        out = open(os.path.join(self.tmp, name + ".out"), "wb")
        err = stderr or open(os.path.join(self.tmp, name + ".err"), "wb")
        try:
            p = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                 env=dict(os.environ, **(env or {})))
        finally:
            out.close()
            if err is not stderr:
                err.close()
        self.started.append(p)
        return p

    def run(self, args, timeout=None, env=None):
        """Runs `args` to its end; returns (status, stdout, stderr), status None on time-out."""
        p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             stdin=subprocess.DEVNULL, env=dict(os.environ, **(env or {})),
                             text=True)
        self.started.append(p)
        try:
            out, err = p.communicate(timeout=timeout)
            return p.returncode, out, err
        except subprocess.TimeoutExpired:
            self.stop(p)
            return None, "", "timed out"
        finally:
            self.forget(p)

    def forget(self, p):
        if p in self.started:
            self.started.remove(p)

    def stop(self, p):
        """SIGTERM, up to 5 s to end, then SIGKILL; reaped, so its id is not reused under us."""
        self.forget(p)
        if p.poll() is not None:
            return
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()

    def stop_all(self):
        for p in list(self.started):
            self.stop(p)


def read_file(path, limit=None):
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", "replace")
    except OSError:
        return ""


def listening(port):
    """Whether anything on this machine listens on TCP `port` (IPv4 or IPv6)."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def free_port():
    """A loopback TCP port nobody listens on; the program given it still reports a lost race."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(condition, seconds, step=0.05):
    deadline = time.monotonic() + seconds
    while True:
        if condition():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
