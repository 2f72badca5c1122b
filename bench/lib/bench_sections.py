"""The eight measurements: each prints its figures beside their aims and returns them."""

import os
import re
import shutil
import subprocess
import tempfile
import time

from bench_figures import (cpu_per_request, cpu_ticks, memory, mib, numbers, stats,
                           wrk_latencies, wrk_requests, wrk_rps)
from bench_nginx import start_nginx
from bench_processes import Processes, listening, read_file, wait_for

SERVER_PATH = "/api/vk7r-config/v1/version"


def env_int(name, default):
    return int(os.environ.get(name, default))


def fmt(s):
    return "- ms" if s is None else f"median {s['median']:.3f} ms, p90 {s['p90']:.3f} ms"


class Bench:
    def __init__(self, repo, build):
        self.repo, self.build, self.bin = repo, build, os.path.join(build, "bin")
        self.start_runs = env_int("BENCH_START_RUNS", 50)
        self.rounds = env_int("BENCH_ROUNDS", 3)
        self.wrk_seconds = env_int("BENCH_WRK_SECONDS", 5)
        self.version_requests = env_int("BENCH_VERSION_REQUESTS", 200)
        self.editor_launches = env_int("BENCH_EDITOR_LAUNCHES", 200)
        self.soak_seconds = env_int("BENCH_SOAK_SECONDS", 60)
        self.page_loads = env_int("BENCH_PAGE_LOADS", 20)
        self.port_wait = env_int("BENCH_PORT_WAIT", 60)
        self.connections = [int(c) for c in os.environ.get("BENCH_CONNECTIONS", "8 32").split()]
        self.sections = os.environ.get("BENCH_SECTIONS", "1 2 3 4 5 6 7 8").split()
        self.tmp = tempfile.mkdtemp(prefix="vk7r-bench.")
        # nginx's workers run as an unprivileged user and must be able to reach its folder.
        os.chmod(self.tmp, 0o755)
        self.procs = Processes(self.tmp)

    def want(self, n):
        return str(n) in self.sections

    def stop_all(self):
        self.procs.stop_all()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # ---- tools and build --------------------------------------------------------------------

    def tools(self):
        needed = {"curl": "curl"} if any(map(self.want, (3, 4, 5))) else {}
        if self.want(3) or self.want(5):
            needed["wrk"] = "wrk"
        if self.want(3):
            needed["nginx"] = "nginx-light"
        missing = [pkg for tool, pkg in needed.items()
                   if not shutil.which(tool) and not (tool == "nginx" and
                                                       os.access("/usr/sbin/nginx", os.X_OK))]
        if not missing:
            return
        if os.geteuid() != 0:
            raise SystemExit(f"bench/run: missing packages: {' '.join(missing)} "
                             f"(apt-get install -y {' '.join(missing)})")
        print(f"installing {' '.join(missing)}...")
        install = ["apt-get", "install", "-y", *missing]
        if subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0:
            if (subprocess.run(["apt-get", "update"], stdout=subprocess.DEVNULL).returncode != 0
                    or subprocess.run(install, stdout=subprocess.DEVNULL).returncode != 0):
                raise SystemExit(f"bench/run: could not install {' '.join(missing)}")

    def configure_and_build(self):
        # An existing folder keeps its own settings (it may be someone's test build); only the
        # benchmarks are switched on there.
        cache = os.path.join(self.build, "CMakeCache.txt")
        configure = ["cmake", "-S", self.repo, "-B", self.build, "-DVK7R_BENCH=ON"]
        if not os.path.exists(cache):
            configure += ["-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DVK7R_TESTS=OFF"]
        # Only what the chosen sections run is built.
        targets = {"vk7r-config"}
        for n, more in ((1, ["vk7r-bench-banner"]),
                        (4, ["vk7r-config-local", "vk7r-config-server", "vk7r-bench-version"]),
                        (5, ["vk7r-config-local", "vk7r-config-server"]),
                        (8, ["vk7r-config-local", "vk7r-config-server"]),
                        (6, ["vk7r-config-server", "vk7r-config-bench", "vk7r-bench-editor",
                             "vk7r-bench-quick-editor"]),
                        (7, ["vk7r-config-bench", "vk7r-editor"])):
            if self.want(n):
                targets.update(more)
        print(f"building in {self.build}...")
        log = ""
        for args in (configure, ["cmake", "--build", self.build, "--target", *sorted(targets)]):
            r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            log += r.stdout
            if r.returncode != 0:
                print("\n".join(log.splitlines()[-40:]))
                raise SystemExit("bench/run: build failed")
        settings = {}
        with open(cache, encoding="utf-8") as f:
            for line in f:
                m = re.match(r"^(CMAKE_BUILD_TYPE|VK7R_LOCAL_SERVER_PORT):[A-Z]*=(.*)$", line)
                if m:
                    settings[m.group(1)] = m.group(2).strip()
        self.build_type = settings.get("CMAKE_BUILD_TYPE", "")
        # The local launcher builds ask this port; it is fixed at build time.
        self.server_port = int(settings.get("VK7R_LOCAL_SERVER_PORT") or 29871)

    # ---- launcher and server ----------------------------------------------------------------

    def start_launcher(self, program, name, env=None):
        """Starts a launcher and waits up to 5 s for its banner; returns (process, host:port,
        token), or None."""
        p = self.procs.spawn([os.path.join(self.bin, program)], name, env=env)
        out = os.path.join(self.tmp, name + ".out")
        first = lambda: read_file(out).split("\n", 1)[0]  # noqa: E731
        if not wait_for(lambda: re.search(r"http://\S*#", first()), 5):
            print(f"   {name} printed no banner: "
                  f"{read_file(os.path.join(self.tmp, name + '.err'), 300)}")
            self.procs.stop(p)
            return None
        url = first().split()[-1]
        return p, url[len("http://"):].split("/", 1)[0], url.rsplit("#", 1)[1]

    def start_config_server(self):
        """The stand-in configuration server on the port the local launcher build asks. Tests
        also run stand-in servers on this port; a short wait usually sees theirs go."""
        port = self.server_port
        if listening(port):
            print(f"   port {port} is taken; waiting up to {self.port_wait} s")
            wait_for(lambda: not listening(port), self.port_wait, 1)
        if listening(port):
            print(f"   not measured: port {port} is taken (another stand-in server?); the local "
                  "launcher can only ask that port")
            return None
        p = self.procs.spawn([os.path.join(self.bin, "vk7r-config-server"), "-listen",
                              f"127.0.0.1:{port}"], "server", stderr=subprocess.STDOUT)
        out = os.path.join(self.tmp, "server.out")
        if wait_for(lambda: re.search(r"^listening on", read_file(out), re.M), 5, 0.1):
            return p
        print(f"   not measured: the stand-in server did not start: {read_file(out, 300)}")
        self.procs.stop(p)
        return None

    def measure(self, args, env=None):
        """Samples a measuring program prints, one a line; its complaints become notes."""
        status, out, err = self.procs.run(args, env=env)
        return numbers(out), err.strip()

    # ---- the run ----------------------------------------------------------------------------

    def run(self, sections):
        """Runs the chosen ones of `sections`, rows of (number, key, function of the bench)."""
        self.tools()
        self.configure_and_build()
        nginx = shutil.which("nginx") or "/usr/sbin/nginx"
        with open("/proc/loadavg", encoding="ascii") as f:
            load = " ".join(f.read().split()[:3])
        figures = {
            "date": time.strftime("%Y-%m-%d %H:%M:%S"),
            "machine": {"cores": os.cpu_count(), "load_average_start": load},
            "build": self.build,
            "build_type": self.build_type,
            "sections": {},
        }
        print(f"\nvK7R Config benchmarks — {figures['date']}")
        print(f"   machine: {os.cpu_count()} cores, load average {load}; "
              f"build: {self.build} ({self.build_type})")
        versions = []
        for tool, args in (("nginx", [nginx, "-v"]), ("wrk", ["wrk", "--version"]),
                           ("curl", ["curl", "--version"])):
            if shutil.which(args[0]) or os.access(args[0], os.X_OK):
                r = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
                first = r.stdout.split("\n", 1)[0]
                versions.append(first if tool == "nginx" else " ".join(first.split()[:2]))
        if versions:
            print("   " + "; ".join(versions))
        figures["tools"] = versions
        for n, key, section in sections:
            if self.want(n):
                figures["sections"][key] = section(self)
        with open("/proc/loadavg", encoding="ascii") as f:
            load = " ".join(f.read().split()[:3])
        figures["machine"]["load_average_end"] = load
        print(f"\n   load average at the end: {load} (other work on this machine")
        print("   shows up as scheduling delays, mostly in the p90 figures)")
        return figures


# ---- 1. start to banner ---------------------------------------------------------------------


def start_to_banner(b):
    print(f"\n1. Start to banner: spawn vk7r-config until its banner line is read "
          f"({b.start_runs} runs, 3 more first as warm-up)")
    banner = os.path.join(b.bin, "vk7r-bench-banner")
    out = {}
    samples, _ = b.measure([banner, os.path.join(b.bin, "vk7r-config"), str(b.start_runs)])
    out["launcher"] = s = stats(samples)
    if s:
        print(f"   launcher:        {fmt(s)} (min {s['min']:.3f}, max {s['max']:.3f}; "
              f"{s['count']} runs)     aim: under 5 ms")
    else:
        print("   not measured: the launcher printed no banner")
    # The floor of this machine: a trivial program spawned and read the same way.
    samples, _ = b.measure([banner, "/usr/bin/pwd", "20"])
    out["floor_pwd"] = s = stats(samples)
    if s:
        print(f"   for scale, /usr/bin/pwd: {fmt(s)} (20 runs)")
    r = subprocess.run(["ldd", os.path.join(b.bin, "vk7r-config")], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    out["shared_libraries"] = r.stdout.count("=>")
    print(f"   shared libraries the launcher loads: {out['shared_libraries']}")
    return out


# ---- 2. idle memory -------------------------------------------------------------------------


def idle_memory(b):
    print("\n2. Idle resident memory: a freshly started launcher, 0.5 s after its banner, "
          "no request")
    started = b.start_launcher("vk7r-config", "idle")
    if not started:
        print("   not measured")
        return {}
    # Serving threads start right after the banner; this lets them reach their first wait.
    time.sleep(0.5)
    m = memory(started[0].pid)
    print(f"   VmRSS {mib(m['rss_kb'])} MiB ({m['rss_kb']} kB), {m['threads']} threads"
          "     aim: under 6 MB")
    if m["pss_kb"] is not None:
        print(f"   Pss   {mib(m['pss_kb'])} MiB ({m['pss_kb']} kB): anonymous "
              f"{mib(m['pss_anon_kb'])} MiB, file-backed (code, libraries) "
              f"{mib(m['pss_file_kb'])} MiB")
    b.procs.stop(started[0])
    return m


# ---- 3. throughput --------------------------------------------------------------------------


def curl_get(b, url, name):
    """The answer to GET `url` as curl saw it: header bytes, body bytes."""
    headers, body = os.path.join(b.tmp, name + ".headers"), os.path.join(b.tmp, name + ".body")
    b.procs.run(["curl", "--noproxy", "*", "-s", "-D", headers, "-o", body, "--max-time", "5",
                 url], timeout=10)
    with open(headers, "rb") as h, open(body, "rb") as f:
        return h.read(), f.read()


def run_wrk(b, url, connections, seconds=None, extra=()):
    seconds = seconds or b.wrk_seconds
    _, out, err = b.procs.run(["timeout", str(seconds + 20), "wrk", "-t1", f"-c{connections}",
                               f"-d{seconds}s", "--timeout", "5s", "--latency", *extra, url])
    return out + err


def throughput(b):
    print(f"\n3. Throughput of GET / with keep-alive: wrk -t1 -d{b.wrk_seconds}s at "
          f"-c{' and -c'.join(map(str, b.connections))}, launcher and nginx alternating, "
          f"{b.rounds} rounds each")
    started = b.start_launcher("vk7r-config", "page")
    if not started:
        print("   not measured")
        return {}
    launcher, hostport, _ = started
    out = {"connections": []}
    try:
        page_url = f"http://{hostport}/"
        page_headers, page_body = curl_get(b, page_url, "page")
        nginx = start_nginx(b, page_headers, page_body)
        if not nginx:
            print("   not measured: nginx did not start")
            return out
        nginx_proc, nginx_url = nginx
        nginx_headers, nginx_body = curl_get(b, nginx_url, "nginx")
        workers = [int(p) for p in subprocess.run(["pgrep", "-P", str(nginx_proc.pid)],
                                                  stdout=subprocess.PIPE, text=True).stdout.split()]
        setting = os.environ.get("BENCH_NGINX_WORKERS")
        setting = (f"worker_processes {setting}" if setting
                   else "worker_processes unset, nginx's built-in default")
        print(f"   nginx: {len(workers)} worker process(es) ({setting}); it answers with "
              "return 200 and the page's bytes from memory, no file read")
        status = lambda h: h.split(b"\r\n", 1)[0].decode()  # noqa: E731
        print(f"   answers: launcher \"{status(page_headers)}\", {len(page_body)} body bytes, "
              f"{len(page_headers)} header bytes; nginx \"{status(nginx_headers)}\", "
              f"{len(nginx_body)} body bytes, {len(nginx_headers)} header bytes "
              "(adds Server, Date, Connection)")
        if page_body != nginx_body:
            print("   note: the two bodies differ")
        out.update(page_body_bytes=len(page_body), nginx_workers=len(workers))
        for c in b.connections:
            out["connections"].append(throughput_at(b, c, launcher, page_url, workers, nginx_url))
        m = memory(launcher.pid)
        out["after_load"] = m
        print(f"   launcher after the load: VmRSS {mib(m['rss_kb'])} MiB, {m['threads']} threads")
        b.procs.stop(nginx_proc)
    finally:
        b.procs.stop(launcher)
    return out


def throughput_at(b, c, launcher, page_url, workers, nginx_url):
    print(f"   -c{c}:")
    # Warm-up: connections, caches and the CPU frequency settle before anything counts.
    run_wrk(b, page_url, c, 1)
    run_wrk(b, nginx_url, c, 1)
    rps = {"launcher": [], "nginx": []}
    cpu = {"launcher": [], "nginx": []}
    reports = {}
    for round_ in range(1, b.rounds + 1):
        for who, url, pids in (("launcher", page_url, [launcher.pid]),
                               ("nginx", nginx_url, workers)):
            before = cpu_ticks(pids)
            reports[who] = run_wrk(b, url, c)
            cpu[who].append(cpu_per_request(cpu_ticks(pids) - before, reports[who]))
            rps[who].append(wrk_rps(reports[who]) or 0.0)
        print(f"      round {round_}: launcher {rps['launcher'][-1]:10.2f} req/s, "
              f"{cpu['launcher'][-1]:5} us CPU/req   nginx {rps['nginx'][-1]:10.2f} req/s, "
              f"{cpu['nginx'][-1]:5} us CPU/req")
        for who in reports:
            for line in reports[who].splitlines():
                if "Socket errors" in line:
                    print(f"      wrk.{who}.{round_}: {line}")
    med = {k: stats(v)["median"] for k, v in rps.items()}
    cpu_med = {k: stats(v)["median"] for k, v in cpu.items()}
    # Both ratios read "how many times nginx's": above 1 the launcher is the better one. The
    # CPU ratio is the steadier on a busy machine, since a rate also counts the time waited.
    rate_ratio = round(med["launcher"] / med["nginx"], 2) if med["nginx"] > 0 else None
    cpu_ratio = round(cpu_med["nginx"] / cpu_med["launcher"], 2) if cpu_med["launcher"] > 0 else None
    print(f"      median:  launcher {med['launcher']:10.0f} req/s   nginx {med['nginx']:10.0f} "
          f"req/s   rate ratio {rate_ratio if rate_ratio is not None else '-'}")
    print(f"      CPU per answer (user + system, all threads; median of rounds): launcher "
          f"{cpu_med['launcher']} us, nginx {cpu_med['nginx']} us; nginx's CPU over the "
          f"launcher's: {cpu_ratio if cpu_ratio is not None else '-'}    aim: at least 1.10")
    lat = {who: wrk_latencies(reports[who]) for who in reports}
    for who in ("launcher", "nginx"):
        print(f"      {who:8} latency (wrk, last round): "
              + ", ".join(f"{k} {v}" for k, v in lat[who].items()))
    return {"connections": c, "rps": rps, "cpu_us_per_request": cpu, "rps_median": med,
            "cpu_median_us": cpu_med, "rate_ratio": rate_ratio, "cpu_ratio": cpu_ratio,
            "latency_last_round": lat, "requests_last_round": wrk_requests(reports["launcher"])}

