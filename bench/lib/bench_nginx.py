"""nginx serving a copy of the launcher's page, for the throughput figure's comparison."""

import os
import re
import shutil
import urllib.request

from bench_processes import free_port, read_file, wait_for

# The launcher's own security headers, which nginx is made to send too.
COPIED_HEADERS = ("Cache-Control", "X-Content-Type-Options", "Referrer-Policy",
                  "Content-Security-Policy")


def start_nginx(b, headers, body):
    """Returns (process, url), or None. The answer copies the launcher's page: status 200, the
    same bytes from memory, its Content-Type, and the launcher's four security headers."""
    # nginx reads the body as a single-quoted string, where these three would mean something.
    if re.search(rb"['\\$]", body):
        print("   the page holds a quote, backslash or dollar sign; nginx cannot serve it verbatim")
        return None
    fields = {}
    for line in headers.decode("latin-1").split("\r\n")[1:]:
        name, _, value = line.partition(": ")
        fields[name.lower()] = value
    adds = ""
    for name in COPIED_HEADERS:
        if not fields.get(name.lower()):
            print(f"   the launcher sent no {name} header")
            return None
        adds += f'            add_header {name} "{fields[name.lower()]}" always;\n'
    # One newline at the end, as the launcher's page has.
    page = body.decode("utf-8").rstrip("\n")
    workers = os.environ.get("BENCH_NGINX_WORKERS")
    port = free_port()
    d = os.path.join(b.tmp, "nginx")
    os.makedirs(d, exist_ok=True)
    conf = f"""{f"worker_processes {workers};" if workers else ""}
pid {d}/nginx.pid;
error_log {d}/error.log warn;
events {{
    worker_connections 1024;
}}
http {{
    access_log off;
    client_body_temp_path {d}/body;
    proxy_temp_path {d}/proxy;
    fastcgi_temp_path {d}/fastcgi;
    uwsgi_temp_path {d}/uwsgi;
    scgi_temp_path {d}/scgi;
    # The launcher never ends a kept-alive connection by count; nor does nginx here.
    keepalive_requests 1000000;
    server {{
        listen 127.0.0.1:{port};
        location = / {{
            default_type "text/html; charset=utf-8";
{adds}            return 200 '{page}
';
        }}
    }}
}}
"""
    with open(os.path.join(d, "nginx.conf"), "w", encoding="utf-8") as f:
        f.write(conf)
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    p = b.procs.spawn([nginx, "-p", d + "/", "-c", f"{d}/nginx.conf", "-e", f"{d}/error.log",
                       "-g", "daemon off; master_process on;"], "nginx/out")
    url = f"http://127.0.0.1:{port}/"
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))

    def answers():
        try:
            opener.open(url, timeout=1).read()
            return True
        except OSError:
            return False

    if wait_for(answers, 5, 0.1):
        return p, url
    print("   nginx did not start:")
    print("\n".join((read_file(f"{d}/out.out") + read_file(f"{d}/error.log")).splitlines()[:5]))
    b.procs.stop(p)
    return None
