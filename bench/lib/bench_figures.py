"""Figures from raw samples and tool reports, and the Markdown tables made from them."""

import math
import os
import re


def stats(samples):
    """Median, p90 (by nearest rank), min, max and count of a list of numbers, or None."""
    v = sorted(samples)
    n = len(v)
    if n == 0:
        return None
    median = v[(n - 1) // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2
    return {
        "median": round(median, 3),
        "p90": round(v[math.ceil(n * 0.9) - 1], 3),
        "min": round(v[0], 3),
        "max": round(v[-1], 3),
        "count": n,
    }


def numbers(text):
    """The numbers of a text with one a line (a measuring program's samples)."""
    out = []
    for line in text.splitlines():
        try:
            out.append(float(line.split()[0]))
        except (ValueError, IndexError):
            pass
    return out


def mib(kb):
    return round((kb or 0) / 1024, 1)


def kb_field(path, name):
    """A "Name: N kB" field of a /proc file, in kB (or the count, for Threads)."""
    try:
        with open(path, encoding="ascii") as f:
            for line in f:
                parts = line.split()
                if parts and parts[0] == name + ":":
                    return int(parts[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


def memory(pid):
    """Resident and proportional memory of a running process, in kB, and its threads."""
    status, rollup = f"/proc/{pid}/status", f"/proc/{pid}/smaps_rollup"
    return {
        "rss_kb": kb_field(status, "VmRSS"),
        "threads": kb_field(status, "Threads"),
        "pss_kb": kb_field(rollup, "Pss"),
        "pss_anon_kb": kb_field(rollup, "Pss_Anon"),
        "pss_file_kb": kb_field(rollup, "Pss_File"),
    }


def cpu_ticks(pids):
    """User and system CPU time of the given processes (all their threads), in clock ticks."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", encoding="ascii") as f:
                # The fields after the name, which may hold spaces, start with the state (3rd).
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total


def wrk_rps(report):
    m = re.search(r"^Requests/sec:\s+([0-9.]+)", report, re.M)
    return float(m.group(1)) if m else None


def wrk_requests(report):
    m = re.search(r"^\s*(\d+) requests in ", report, re.M)
    return int(m.group(1)) if m else 0


def wrk_latencies(report):
    """wrk's latency percentiles, as {"p50": "1.2ms", ...}."""
    out, on = {}, False
    for line in report.splitlines():
        parts = line.split()
        if "Latency Distribution" in line:
            on = True
        elif on and parts and parts[0].endswith("%"):
            out["p" + parts[0][:-1]] = parts[1]
        elif on:
            on = False
    return out


def cpu_per_request(ticks, report):
    """CPU microseconds per answer: `ticks` spent over the requests of a wrk report."""
    n = wrk_requests(report)
    return round(ticks * 1e6 / os.sysconf("SC_CLK_TCK") / n, 1) if n > 0 else 0.0


def ms(s):
    return "-" if s is None else f"{s['median']:.3f} ms (p90 {s['p90']:.3f})"


def table(figures):
    """The README's tables: each measured figure beside its aim."""
    rows = []
    s = figures.get("sections", {})

    def row(what, value, aim=""):
        rows.append(f"| {what} | {value} | {aim} |")

    if "start" in s and s["start"].get("launcher"):
        row("Start to banner", ms(s["start"]["launcher"]), "under 5 ms")
    if "idle" in s and s["idle"].get("rss_kb"):
        row("Idle resident memory", f"{mib(s['idle']['rss_kb'])} MiB", "under 6 MB")
    for c in s.get("throughput", {}).get("connections", []):
        row(f"GET / at -c{c['connections']}: nginx's CPU per answer over the launcher's",
            c.get("cpu_ratio", "-"), "at least 1.10")
        row(f"GET / at -c{c['connections']}: launcher / nginx requests per second",
            c.get("rate_ratio", "-"))
    if "version" in s and s["version"].get("overhead_warm_ms") is not None:
        row("Version round trip through the launcher", ms(s["version"]["launcher"]))
        row("Its overhead over a bare GET (warm client)",
            f"{s['version']['overhead_warm_ms']:.3f} ms", "under 1 ms")
    for soak in s.get("memory", {}).get("bursts", []):
        samples = soak.get("samples", [])
        if samples:
            row(f"Resident memory through a burst on {soak['path']}",
                " → ".join(f"{mib(x['rss_kb'])}" for x in samples) + " MiB",
                "flat, back near the start")
    if "editor" in s and s["editor"].get("overhead_ms") is not None:
        row("Opening the editor through the launcher", ms(s["editor"]["launcher"]))
        row("Its overhead over the same steps directly", f"{s['editor']['overhead_ms']:.3f} ms",
            "under 5 ms")
    if "editor_cost" in s:
        e = s["editor_cost"]
        row("The built-in editor adds", f"{(e['config_bytes'] - e['bench_bytes']) // 1024} kB")
    if "page_load" in s and s["page_load"].get("load"):
        p = s["page_load"]
        row("Page load in headless Chromium", ms(p["load"]), "under 100 ms")
        row("Bytes the page transfers", f"{p['bytes']:.0f}", "under 60 KB")
    head = [
        f"Measured {figures.get('date', '?')} on {figures.get('machine', {}).get('cores', '?')} "
        f"cores ({figures.get('build_type', '?')} build).",
        "",
        "| Figure | Measured | Aim |",
        "|---|---|---|",
    ]
    return "\n".join(head + rows) + "\n"
