"""The measurements against the stand-in configuration server, and the built-in editor's cost."""

import os
import shutil
import subprocess
import time

from bench_figures import memory, mib, stats, wrk_requests, wrk_rps
from bench_sections import SERVER_PATH, fmt, run_wrk

# ---- 4. version round trip ------------------------------------------------------------------


def version_round_trip(b):
    print(f"\n4. Version round trip: {b.version_requests} sequential requests each, in two "
          "alternating halves, 5 more per half first as warm-up")
    half = (b.version_requests + 1) // 2
    server = b.start_config_server()
    if not server:
        return {}
    out = {}
    started = b.start_launcher("vk7r-config-local", "local")
    if not started:
        print("   not measured")
        b.procs.stop(server)
        return out
    launcher, hostport, token = started
    version = os.path.join(b.bin, "vk7r-bench-version")
    server_url = f"http://127.0.0.1:{b.server_port}{SERVER_PATH}"
    samples = {"launcher": [], "curl": [], "upstream": []}
    notes, bad_curl = [], 0
    for _ in range(2):
        s, err = b.measure([version, "launcher", hostport, token, str(half)])
        samples["launcher"] += s
        notes += [err] if err else []
        for _ in range(half):
            _, line, _ = b.procs.run(["curl", "--noproxy", "*", "-s", "-o", "/dev/null",
                                      "--max-time", "5", "-w", "%{http_code} %{time_total}",
                                      server_url], timeout=10)
            code, _, seconds = line.partition(" ")
            if code == "200":
                samples["curl"].append(float(seconds) * 1000)
            else:
                bad_curl += 1
        s, err = b.measure([version, "upstream", f"127.0.0.1:{b.server_port}", SERVER_PATH,
                            str(half)])
        samples["upstream"] += s
        notes += [err] if err else []
    for k, v in samples.items():
        out[k] = stats(v)
    lm, cm, um = out["launcher"], out["curl"], out["upstream"]

    def line(s, what):
        return f"{fmt(s)} (min {s['min']:.3f}; {s['count']} {what})" if s else "-"

    print(f"   through the launcher:  {line(lm, 'requests')}")
    print("      POST /api/version on one kept-alive connection, from writing the request to the")
    print("      answer read: guard, the handler's own thread, a libcurl GET on a fresh connection")
    print("      to the stand-in server, the policy check and the JSON answer")
    print(f"   bare GET, curl CLI:    {line(cm, 'requests')}")
    print("      curl's time_total, one curl process per request (its start-up not included):")
    print(f"      connect, GET {SERVER_PATH}, answer read")
    print(f"   bare GET, warm client: {line(um, 'requests')}")
    print("      the same GET on a fresh connection each time from one warm process")
    print("      (vk7r-bench-version upstream)")
    if lm and cm and um:
        out["overhead_curl_ms"] = round(lm["median"] - cm["median"], 3)
        out["overhead_warm_ms"] = round(lm["median"] - um["median"], 3)
        print(f"   overhead (launcher minus bare GET, medians): {out['overhead_curl_ms']:.3f} ms "
              f"against curl's command line, {out['overhead_warm_ms']:.3f} ms against the warm "
              "client     aim: under 1 ms")
    if bad_curl:
        print(f"   note: {bad_curl} curl requests did not answer 200 and are left out")
    print_notes(notes)
    b.procs.stop(launcher)
    b.procs.stop(server)
    return out


# ---- 5. memory through a burst --------------------------------------------------------------


def print_notes(notes):
    for n in notes:
        print("\n".join("   note: " + x for x in n.splitlines()))


def memory_line(m):
    return (f"VmRSS {mib(m['rss_kb'])} MiB (anonymous {mib(m['pss_anon_kb'])} MiB), "
            f"{m['threads']} threads")


def soak(b, path, api=False):
    """A fresh local launcher under wrk -t1 -c4 for the soak's seconds on `path` (a POST with
    the token and "{}" when `api`), sampled every 10 s and twice after the burst."""
    started = b.start_launcher("vk7r-config-local", "soak")
    if not started:
        return None
    launcher, hostport, token = started
    url = f"http://{hostport}{path}"
    args = []
    if api:
        script = os.path.join(b.tmp, "api.lua")
        with open(script, "w", encoding="utf-8") as f:
            f.write('wrk.method = "POST"\nwrk.body = "{}"\n'
                    'wrk.headers["Content-Type"] = "application/json"\n'
                    f'wrk.headers["X-Session-Token"] = "{token}"\n')
        args = ["-s", script]
        # One request first: the HTTPS client library is loaded on the first check and stays.
        b.procs.run(["curl", "--noproxy", "*", "-s", "-o", "/dev/null", "--max-time", "15",
                     "-X", "POST", "-H", f"X-Session-Token: {token}", "-H",
                     "Content-Type: application/json", "-d", "{}", url], timeout=20)
        time.sleep(0.5)
    print(f"   {path}")
    samples = [dict(memory(launcher.pid), at="before")]
    print(f"      before:       {memory_line(samples[-1])}")
    wrk = b.procs.spawn(["timeout", str(b.soak_seconds + 20), "wrk", "-t1", "-c4",
                         f"-d{b.soak_seconds}s", *args, url], "soak-wrk",
                        stderr=subprocess.STDOUT)
    for elapsed in range(10, b.soak_seconds + 1, 10):
        time.sleep(10)
        samples.append(dict(memory(launcher.pid), at=f"{elapsed} s"))
        print(f"      after {elapsed:3d} s:  {memory_line(samples[-1])}")
    wrk.wait()
    b.procs.forget(wrk)
    with open(os.path.join(b.tmp, "soak-wrk.out"), encoding="utf-8", errors="replace") as f:
        report = f.read()
    non_2xx = [x for x in report.splitlines() if "Non-2xx or 3xx responses" in x]
    print(f"      ({wrk_rps(report)} req/s, {wrk_requests(report)} requests"
          + "".join("; " + x.strip() for x in non_2xx) + ")")
    for wait, label in ((3, "3 s after:    "), (7, "10 s after:   ")):
        time.sleep(wait)
        samples.append(dict(memory(launcher.pid), at=label.strip().rstrip(":")))
        print(f"      {label}{memory_line(samples[-1])}")
    b.procs.stop(launcher)
    return {"path": path, "rps": wrk_rps(report), "requests": wrk_requests(report),
            "samples": samples}


def memory_through_burst(b):
    print(f"\n5. Memory through a {b.soak_seconds} s burst (wrk -t1 -c4), a fresh launcher each; "
          "aim: flat during the burst, back near the figure before it")
    server = b.start_config_server()
    if not server:
        return {}
    bursts = []
    for path, api in (("/", False), ("/api/version", True)):
        r = soak(b, path, api)
        if r:
            bursts.append(r)
        else:
            print("   not measured")
    b.procs.stop(server)
    return {"seconds": b.soak_seconds, "bursts": bursts}


# ---- 6. opening the editor ------------------------------------------------------------------


def opening_the_editor(b):
    print(f"\n6. Opening the editor: {b.editor_launches} launches each way, alternating halves, "
          "5 more per half first as warm-up; the editor prints its address at once")
    half = (b.editor_launches + 1) // 2
    server = b.start_config_server()
    if not server:
        return {}
    out = {}
    # The launcher's editor folders go here, so nothing is left in the system's folder.
    folders = os.path.join(b.tmp, "editor-tmp")
    os.makedirs(folders, exist_ok=True)
    started = b.start_launcher("vk7r-config-bench", "bench", env={"TMPDIR": folders})
    if not started:
        print("   not measured")
        b.procs.stop(server)
        return out
    launcher, hostport, token = started
    editor = os.path.join(b.bin, "vk7r-bench-editor")
    samples = {"launcher": [], "direct": []}
    notes = []
    for _ in range(2):
        s, err = b.measure([editor, "launcher", hostport, token, str(half)])
        samples["launcher"] += s
        notes += [err] if err else []
        s, err = b.measure([editor, "direct", os.path.join(b.bin, "vk7r-bench-quick-editor"),
                            str(half)], env={"TMPDIR": folders})
        samples["direct"] += s
        notes += [err] if err else []
    lm, dm = out["launcher"], out["direct"] = stats(samples["launcher"]), stats(samples["direct"])
    if lm:
        print(f"   through the launcher:  {fmt(lm)} (min {lm['min']:.3f}; {lm['count']} launches)")
    print("      POST /api/login on one kept-alive connection until the answer: guard, the")
    print("      handler's thread, the compatibility check against the stand-in server, the")
    print("      image copied, written and zeroed, the editor started, its line read and judged")
    if dm:
        print(f"   directly:              {fmt(dm)} (min {dm['min']:.3f}; {dm['count']} launches)")
    print("      the same image written to a new file in a fresh private folder, started with")
    print("      its output on a pipe, its first line read")
    if lm and dm:
        out["overhead_ms"] = round(lm["median"] - dm["median"], 3)
        print(f"   overhead (medians): {out['overhead_ms']:.3f} ms     aim: under 5 ms")
    out["folders_left"] = len(os.listdir(folders))
    if out["folders_left"]:
        print(f"   note: {out['folders_left']} editor folders were left behind")
    print_notes(notes)
    b.procs.stop(launcher)
    b.procs.stop(server)
    return out


# ---- 7. what the built-in editor costs ------------------------------------------------------


def editor_cost(b):
    print("\n7. The built-in editor: vk7r-config carries vk7r-editor; vk7r-config-bench is the same")
    print("   launcher carrying a 16 kB stand-in")
    size = {p: os.path.getsize(os.path.join(b.bin, p))
            for p in ("vk7r-config", "vk7r-config-bench", "vk7r-editor")}
    print(f"   sizes: vk7r-config {size['vk7r-config'] // 1024} kB, vk7r-config-bench "
          f"{size['vk7r-config-bench'] // 1024} kB, vk7r-editor {size['vk7r-editor'] // 1024} kB: "
          f"the editor adds {(size['vk7r-config'] - size['vk7r-config-bench']) // 1024} kB")
    out = {"config_bytes": size["vk7r-config"], "bench_bytes": size["vk7r-config-bench"],
           "editor_bytes": size["vk7r-editor"], "idle_rss_kb": {}}
    for program in ("vk7r-config", "vk7r-config-bench"):
        started = b.start_launcher(program, f"idle-{program}")
        if started:
            time.sleep(0.5)
            rss = memory(started[0].pid)["rss_kb"]
            out["idle_rss_kb"][program] = rss
            print(f"   idle {program}: VmRSS {mib(rss)} MiB ({rss} kB)     aim: under 6 MB")
            b.procs.stop(started[0])
    return out


# ---- 8. page load ---------------------------------------------------------------------------


def page_load_samples(b, args):
    """Runs bench/page_load.mjs; its samples as rows of numbers, or (None, why)."""
    if not os.access("/usr/bin/chromium", os.X_OK) or not shutil.which("node"):
        return None, "chromium or node missing"
    browser_dir = os.path.join(b.repo, "e2e", "browser")
    if not os.path.isdir(os.path.join(browser_dir, "node_modules")):
        r = subprocess.run(["npm", "ci", "--ignore-scripts", "--no-audit", "--no-fund",
                            "--loglevel=error"], cwd=browser_dir, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
        if r.returncode != 0:
            return None, r.stdout
    status, out, err = b.procs.run(["node", os.path.join(b.repo, "bench", "page_load.mjs"), *args,
                                    str(b.page_loads)], timeout=300,
                                   env={"VK7R_BUILD_DIR": b.build})
    rows = [[float(x) for x in line.split()] for line in out.splitlines() if line.strip()]
    return (rows, "") if status == 0 and rows else (None, err)


def page_load(b):
    print("\n8. Page load in headless Chromium (/usr/bin/chromium), against the local stand-in "
          "server:")
    print("   navigation start until the page has loaded and its first version check is answered")
    server = b.start_config_server()
    if not server:
        return {}
    out = {}
    started = b.start_launcher("vk7r-config-local", "load")
    if not started:
        print("   not measured")
    else:
        launcher, hostport, token = started
        rows, why = page_load_samples(b, [f"http://{hostport}/#{token}"])
        if rows:
            out["load"] = s = stats([r[0] for r in rows])
            out["bytes"] = stats([r[1] for r in rows])["median"]
            out["version_check_sent"] = stats([r[2] for r in rows])
            print(f"   {fmt(s)} (min {s['min']:.3f}, max {s['max']:.3f}; {s['count']} loads)"
                  "     aim: under 100 ms")
            print(f"   the version check sent at: median {out['version_check_sent']['median']:.3f}"
                  " ms (once app.js and the version widget have arrived and run)")
            print(f"   transferred: {out['bytes']:.0f} bytes (page, scripts, styles, icons, the "
                  "version answer; headers included)     aim: under 60 KB")
            bare, _ = page_load_samples(b, ["--bare", f"http://{hostport}/icons/"])
            if bare:
                out["bare"] = s = stats([r[0] for r in bare])
                print("   for scale, a page that loads nothing else (the /icons/ listing), to its "
                      f"load event: {fmt(s)}")
        else:
            print(f"   not measured: {' '.join(why.splitlines()[-3:])}")
        b.procs.stop(launcher)
    b.procs.stop(server)
    return out
