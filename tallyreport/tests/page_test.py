#!/usr/bin/python3
"""tallyreport tests: the page of `tallyreport -f html` in a real browser.

Debian's chromium, headless, driven through chromedriver by selenium, with
a fresh profile each run; html5lib in strict mode for the parse. Each case
writes its logs at test time.

Usage: page_test.py CASE TALLYREPORT GENLOG WORKDIR
CASE: clean_load, hostile_names, html5, chart_bars.
"""

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# Generous bounds against a hang on a busy machine; no case waits on them.
LOAD_SECONDS = 90
RUN_SECONDS = 120

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what, flush=True)
    return ok


def run_report(tool, args, tz="UTC"):
    env = {"TZ": tz, "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}
    r = subprocess.run([tool] + args, env=env, capture_output=True, timeout=RUN_SECONDS)
    if r.returncode != 0:
        raise RuntimeError(f"tallyreport {args} ended {r.returncode}: {r.stderr!r}")
    return r.stdout


def log_lines(lines):
    """Lines as bytes; "HH:MM:SS rest" gets the day 2026.03.02 in front."""
    out = b""
    for line in lines:
        if isinstance(line, str):
            line = line.encode()
        if len(line) > 8 and line[2:3] == b":" and line[5:6] == b":" and line[8:9] == b" ":
            line = b"2026.03.02 " + line
        out += line + b"\n"
    return out


class Requests(http.server.BaseHTTPRequestHandler):
    """Counts every request made to it: a page that loads nothing makes none."""

    seen = []

    def do_GET(self):
        Requests.seen.append(self.path)
        self.send_response(204)
        self.end_headers()

    do_POST = do_GET
    do_HEAD = do_GET

    def log_message(self, *args):
        pass


class Browser:
    def __init__(self, work):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service

        self.profile = tempfile.mkdtemp(prefix="profile-", dir=work)
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for a in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--no-first-run",
                  "--user-data-dir=" + self.profile):
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
        self.service = Service(CHROMEDRIVER, log_path=os.path.join(work, "chromedriver.log"))
        self.driver = webdriver.Chrome(service=self.service, options=opts)
        self.driver.set_page_load_timeout(LOAD_SECONDS)
        self.driver.set_script_timeout(LOAD_SECONDS)
        # The browser starts on its own new-tab page, which loads its own
        # resources: leave it before anything is counted.
        self.driver.get("about:blank")

    def close(self):
        try:
            self.driver.quit()
        finally:
            proc = getattr(self.service, "process", None)
            if proc and proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
            shutil.rmtree(self.profile, ignore_errors=True)

    def load(self, path, bypass_csp=False):
        """Loads the page; returns its console entries and the URLs it asked for."""
        self.driver.get_log("browser")
        self.driver.get_log("performance")
        self.driver.execute_cdp_cmd("Page.setBypassCSP", {"enabled": bypass_csp})
        url = "file://" + path
        self.driver.get(url)
        # Whatever a page would fetch or run on its own has begun by the load
        # event; a second more covers a refresh or a timer.
        time.sleep(1)
        console = self.driver.get_log("browser")
        asked = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] != "Network.requestWillBeSent":
                continue
            request = message["params"]["request"]["url"]
            # The page's own requests, and any to the network whoever made them.
            if request != url and (message["params"].get("documentURL") == url or
                                   not request.startswith(("chrome:", "about:"))):
                asked.append(request)
        return console, asked

    def script(self, text):
        return self.driver.execute_script(text)


# ---- cases ------------------------------------------------------------------------


def case_clean_load(tool, genlog, work):
    """A log as the benchmark makes it: the page loads with no console entry
    of any level, asks for nothing, prints, and reads without its style."""
    log = os.path.join(work, "brisande.log")
    with open(log, "wb") as f:
        subprocess.run([genlog, "20000"], stdout=f, check=True, timeout=RUN_SECONDS)
    page = os.path.join(work, "page.html")
    html = run_report(tool, ["-f", "html", log], tz="Europe/Berlin")
    with open(page, "wb") as f:
        f.write(html)
    # Without its style, the text says it all: the style is one element.
    text = html.decode()
    style_start, style_end = text.index("<style>"), text.index("</style>")
    check(text.count("<style") == 1 and "style=" not in text, "style outside the one element")
    unstyled = os.path.join(work, "unstyled.html")
    with open(unstyled, "w") as f:
        f.write(text[:style_start] + text[style_end + len("</style>"):])
    browser = Browser(work)
    try:
        console, asked = browser.load(page)
        check(console == [], f"console entries: {console}")
        check(asked == [], f"the page asked for {asked}")
        rows = browser.script("return document.querySelectorAll('tbody tr').length")
        check(rows > 0, "no rows shown")
        # On paper: every row and every chart is laid out, within the page's width.
        browser.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
        hidden = browser.script(
            "return Array.from(document.querySelectorAll('tr, section, svg')).filter("
            "e => e.getBoundingClientRect().height == 0).length")
        check(hidden == 0, f"{hidden} rows or charts not laid out for print")
        browser.driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})

        console, asked = browser.load(unstyled)
        body = browser.script("return document.body.innerText")
        check("Peak: " in body and "Totals" in body and "RUNS" in body, "unstyled page lacks its text")
        check(browser.script("return document.querySelectorAll('tbody tr').length") == rows, "unstyled rows")
        check(console == [] and asked == [], f"unstyled page: {console} {asked}")
    finally:
        browser.close()


# Names a hostile local user can log, each with the text the page must show
# for it. A user name holds no blank (tallyd reads it with %32s).
def hostile_names(port):
    url = f"http://127.0.0.1:{port}"
    apps = [
        (b"<script>window.__pwned=1</script>", None),
        (b"\"><svg onload=window.__pwned=2>", None),
        (b"'><img src=" + url.encode() + b"/img onerror=window.__pwned=3>", None),
        (b"</style><script>window.__pwned=4</script>", None),
        (b"]]><script>window.__pwned=5</script><![CDATA[", None),
        (b"</title></svg><script>window.__pwned=6</script>", None),
        (b"<link rel=stylesheet href=" + url.encode() + b"/css>", None),
        (b"<base href=" + url.encode() + b"/base/><a href=x>x</a>", None),
        (b"<meta http-equiv=refresh content=\"0;url=" + url.encode() + b"/refresh\">", None),
        (b"<iframe src=" + url.encode() + b"/frame></iframe>", None),
        (b"<style>body{background:url(" + url.encode() + b"/bg)}</style>", None),
        (b"<!-- open comment", None),
        (url.encode() + b"/plain", None),
        (b"&amp; &lt;b&gt;", None),
        (b"bad\xff\xfe<x>", "bad#xFF#xFE<x>"),
        (b"tab\there\x1b[31m", "tab#x09here#x1B[31m"),
        (b"c1\xc2\x85nonchar\xef\xb7\x90\xef\xbf\xbe", "c1#xC2#x85nonchar#xEF#xB7#x90#xEF#xBF#xBE"),
        (b"#x41 stays apart from A", "#x23x41 stays apart from A"),
        (b"Caf\xc3\xa9 \xe2\x80\xae\xe6\x96\x87", "Caf\u00e9 \u202e\u6587"),
    ]
    users = [
        (b"<script>window.__pwned=7</script>", None),
        (b"\"'><svg/onload=window.__pwned=8>", None),
        (b"j\xc3\xb6rg\xff", "j\u00f6rg#xFF"),
    ]
    return [(n, t if t is not None else n.decode()) for n, t in apps], \
           [(n, t if t is not None else n.decode()) for n, t in users]


def case_hostile_names(tool, genlog, work):
    """Hostile names run no script, load nothing and show as text: checked
    with the page's policy, and again with the browser told to ignore it, so
    that the escaping alone holds."""
    Requests.seen = []
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Requests)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        apps, users = hostile_names(server.server_address[1])
        lines = []
        pid = 100
        for user, _ in users:
            pid += 1
            lines.append(f"09:00:00 [{pid}] startserver pid={pid} user=".encode() + user)
            for app, _ in apps:
                lines.append(f"09:00:01 [{pid}] startapp ".encode() + app)
            for app, _ in reversed(apps):
                lines.append(f"09:30:00 [{pid}] stopapp ".encode() + app)
            lines.append(f"09:30:00 [{pid}] stopserver".encode())
        log = os.path.join(work, "hostile.log")
        with open(log, "wb") as f:
            f.write(log_lines(lines))
        page = os.path.join(work, "hostile.html")
        html = run_report(tool, ["-f", "html", log])
        with open(page, "wb") as f:
            f.write(html)
        check(b"<script" not in html.lower() and b"<svg onload" not in html.lower(), "a tag in the page's bytes")
        browser = Browser(work)
        try:
            for bypass in (False, True):
                what = "with the policy ignored" if bypass else "with the page's policy"
                console, asked = browser.load(page, bypass_csp=bypass)
                check(console == [], f"{what}: console entries (a refused load shows here): {console}")
                check(asked == [], f"{what}: the page asked for {asked}")
                check(browser.script("return window.__pwned === undefined"), f"{what}: a script ran")
                check(browser.script("return document.title") == "Applications run", f"{what}: the title changed")
                tags = browser.script(
                    "return Array.from(new Set(Array.from(document.querySelectorAll('*')).map(e => e.localName)))")
                allowed = {"html", "head", "meta", "title", "style", "body", "h1", "h2", "h3", "p", "time", "table",
                           "thead", "tbody", "tr", "th", "td", "section", "svg", "g", "rect", "text", "line",
                           "desc", "span", "abbr"}
                check(set(tags) <= allowed, f"{what}: elements the page does not write: {set(tags) - allowed}")
                handlers = browser.script(
                    "return Array.from(document.querySelectorAll('*')).flatMap(e => "
                    "Array.from(e.attributes).map(a => a.name)).filter(n => n.startsWith('on'))")
                check(handlers == [], f"{what}: event handler attributes {handlers}")
                cells = browser.script(
                    "return Array.from(document.querySelectorAll('tbody tr')).map("
                    "r => Array.from(r.cells).map(c => c.textContent))")
                shown_pairs = {(c[0], c[1]) for c in cells}
                for _, user_text in users:
                    for _, app_text in apps:
                        check((user_text, app_text) in shown_pairs, f"{what}: row {user_text!r} {app_text!r} not shown")
                check(len(cells) == len(users) * len(apps), f"{what}: {len(cells)} rows")
                # Each application's chart names it as text in its heading,
                # in the chart's SVG title and in its label attribute.
                charts = browser.script(
                    "return Array.from(document.querySelectorAll('section')).map(s => ["
                    "s.querySelector('h3').textContent, s.querySelector('svg > title').textContent,"
                    "s.querySelector('svg').getAttribute('aria-label'), s.querySelectorAll('rect').length])")
                check(sorted(c[0] for c in charts) == sorted(t for _, t in apps),
                      f"{what}: charts for {[c[0] for c in charts]}")
                for name, title, label, bars in charts:
                    check(title == name + ": Most runs at once per hour" and label == title and bars == 1,
                          f"{what}: chart of {name!r}: {title!r} {label!r} {bars} bars")
        finally:
            browser.close()
        check(Requests.seen == [], f"the server was asked for {Requests.seen}")
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=30)


def case_html5(tool, genlog, work):
    """Every page the cases make is UTF-8 and parses as HTML5 without an error."""
    import html5lib

    log = os.path.join(work, "brisande.log")
    with open(log, "wb") as f:
        subprocess.run([genlog, "20000"], stdout=f, check=True, timeout=RUN_SECONDS)
    apps, users = hostile_names(8)
    lines = [b"09:00:00 [7] startserver pid=7 user=" + users[2][0]]
    lines += [b"09:00:01 [7] startapp " + a for a, _ in apps]
    lines += [b"garbage", b"09:00:02 [8] stopapp nothing"]
    hostile = os.path.join(work, "hostile.log")
    with open(hostile, "wb") as f:
        f.write(log_lines(lines))
    empty = os.path.join(work, "empty.log")
    open(empty, "wb").close()
    pages = [
        ("generated log", ["-f", "html", log], "Europe/Berlin"),
        ("generated log by user", ["-f", "html", "--by", "user", log], "America/New_York"),
        ("hostile names", ["-f", "html", hostile], "UTC"),
        ("empty log", ["-f", "html", empty], "UTC"),
        ("window", ["-f", "html", "-s", "2026-03-02 09:00", "-u", "2026-03-03", hostile], "Asia/Kolkata"),
    ]
    for name, args, tz in pages:
        data = run_report(tool, args, tz)
        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError as e:
            check(False, f"{name}: not UTF-8: {e}")
            continue
        parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=False)
        try:
            parser.parse(text)
        except Exception as e:
            check(False, f"{name}: {e!r} {parser.errors[:3]}")


def digits(text):
    return re.sub(r"\D", "", text)


def chart_log():
    """Three applications over 130 days in Europe/Berlin (across the clocks'
    change in March), on two hosts: runs that overlap, one over midnight,
    one over a month's end, and a busy week."""
    hosts = {"pc-01": [], "pc-02": []}
    pid = 1000

    def run(host, user, app, start, end):
        nonlocal pid
        pid += 1
        hosts[host].append((start, f"[{pid}] startserver pid={pid} user={user}"))
        hosts[host].append((start, f"[{pid}] startapp {app}"))
        hosts[host].append((end, f"[{pid}] stopapp {app}"))
        hosts[host].append((end, f"[{pid}] stopserver"))

    run("pc-01", "alice", "excel", "2026.03.02 08:00:00", "2026.03.02 12:00:00")
    run("pc-01", "bob", "excel", "2026.03.02 08:10:00", "2026.03.02 09:00:00")
    run("pc-02", "carol", "excel", "2026.03.02 08:10:00", "2026.03.02 08:30:00")
    run("pc-02", "carol", "Lotus Notes", "2026.03.02 23:30:00", "2026.03.03 01:15:00")
    run("pc-01", "dave", "Lotus Notes", "2026.03.03 00:30:00", "2026.03.03 00:45:00")
    run("pc-02", "erin", "word", "2026.03.28 22:00:00", "2026.03.29 04:00:00")
    run("pc-01", "erin", "word", "2026.03.29 01:30:00", "2026.03.29 03:30:00")
    run("pc-01", "alice", "excel", "2026.03.31 23:00:00", "2026.04.01 01:00:00")
    for day in range(6, 11):
        for k in range(day - 5):
            run("pc-0%d" % (k % 2 + 1), f"u{k}", "word", f"2026.04.{day:02d} 09:{k:02d}:00", f"2026.04.{day:02d} 17:00:00")
    run("pc-02", "bob", "excel", "2026.07.09 10:00:00", "2026.07.09 11:00:00")
    out = {}
    for host, lines in hosts.items():
        lines.sort(key=lambda x: x[0])
        out[host] = "".join(f"{t} {rest}\n" for t, rest in lines).encode()
    return out


def case_chart_bars(tool, genlog, work):
    """Each application's bars have the heights and titles that the report's
    JSON by application (--every with the chart's unit) gives, for one log
    and for a store, with the unit given and chosen by the window's length."""
    logs = chart_log()
    store = os.path.join(work, "store")
    for host, data in logs.items():
        os.makedirs(os.path.join(store, host))
        with open(os.path.join(store, host, "brisande.log"), "wb") as f:
            f.write(data)
    one = os.path.join(work, "one.log")
    with open(one, "wb") as f:
        f.write(logs["pc-01"])
    cases = [
        # what, the page's arguments, the unit its charts have
        ("unit given", ["--every", "day", "--by", "user,app", one], "day"),
        ("two days by hour", ["-s", "2026-03-02 06:00", "-u", "2026-03-04", one], "hour"),
        ("a month by day", ["-s", "2026-03-01", "-u", "2026-04-01", one], "day"),
        ("whole log by day", [one], "day"),
        ("store by week", ["--hosts", store], "week"),
        ("store by hour", ["--hosts", store, "-s", "2026-03-28 20:00", "-u", "2026-03-30"], "hour"),
        ("store by month", ["--hosts", store, "-s", "2024-01-01", "--by", "user"], "month"),
    ]
    browser = Browser(work)
    try:
        for what, args, unit in cases:
            page = os.path.join(work, "chart.html")
            with open(page, "wb") as f:
                f.write(run_report(tool, ["-f", "html"] + args, tz="Europe/Berlin"))
            json_args = [a for a in args if a not in ("--every", "day")]
            if "--by" in json_args:
                i = json_args.index("--by")
                del json_args[i:i + 2]
            report = json.loads(run_report(tool, ["-f", "json", "--every", unit, "--by", "app"] + json_args,
                                           tz="Europe/Berlin"))
            want = {}
            for row in report["groups"]:
                if row["peak"] > 0:
                    # JSON's interval is ISO 8601 with the offset; its local
                    # part is what the bar's title names.
                    want.setdefault(row["app"], []).append((digits(row["interval"][:19]), row["peak"]))
            console, asked = browser.load(page)
            check(console == [] and asked == [], f"{what}: {console} {asked}")
            charts = browser.script(
                "return Array.from(document.querySelectorAll('section')).map(s => ["
                "s.querySelector('h3').textContent, s.querySelector('svg > title').textContent,"
                "Array.from(s.querySelectorAll('rect')).map(r => [r.querySelector('title').textContent,"
                "parseFloat(r.getAttribute('height'))])])")
            check([c[0] for c in charts] == sorted(want, key=lambda n: n.encode()),
                  f"{what}: charts {[c[0] for c in charts]}, JSON has {sorted(want)}")
            for name, caption, bars in charts:
                check(caption.startswith(name + ": Most runs at once per " + unit), f"{what}: caption {caption!r}")
                rows = want.get(name, [])
                check(len(bars) == len(rows), f"{what}: {name}: {len(bars)} bars, JSON {len(rows)} intervals")
                top = max((p for _, p in rows), default=1)
                for (title, height), (interval, peak) in zip(bars, rows):
                    m = re.fullmatch(r"([0-9. :]+): (\d+) at once from [0-9. :]+", title)
                    if not check(m, f"{what}: {name}: title {title!r}"):
                        continue
                    check(interval.startswith(digits(m.group(1))) and int(m.group(2)) == peak,
                          f"{what}: {name}: bar {title!r}, JSON {interval} {peak}")
                    check(abs(height - 150 * peak / top) < 0.01, f"{what}: {name}: bar {title!r} {height} high")
    finally:
        browser.close()


CASES = {"clean_load": case_clean_load, "hostile_names": case_hostile_names, "html5": case_html5,
         "chart_bars": case_chart_bars}


def main():
    case, tool, genlog, work = sys.argv[1:5]
    os.makedirs(work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix=case + "-", dir=work)
    try:
        CASES[case](tool, genlog, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed", flush=True)
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
