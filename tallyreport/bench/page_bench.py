#!/usr/bin/python3
"""tallyreport benchmark: the page of a year by day for 200 applications.

Writes a log of 200 applications, each run every day of 2026 (two runs of
each a day, overlapping, so that every bar of every chart is drawn), makes
`tallyreport --every day -f html` of it, and loads the page ROUNDS times in
Debian's headless chromium (through chromedriver, as the browser tests do).
Prints the page's size, the time tallyreport took, and the median time from
navigation to the load event and to the first paint after it.

Usage: page_bench.py TALLYREPORT WORKDIR [ROUNDS]
"""

import datetime
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def write_log(path, apps=200, days=365):
    start = datetime.datetime(2026, 1, 1)
    pid = 1000
    with open(path, "w") as f:
        for d in range(days):
            day = start + datetime.timedelta(days=d)
            lines = []
            for a in range(apps):
                for k in range(2):
                    pid += 1
                    s = day + datetime.timedelta(hours=8 + k, minutes=a % 60)
                    e = s + datetime.timedelta(hours=2)
                    lines.append((s, f"[{pid}] startserver pid={pid} user=user{a % 37}"))
                    lines.append((s, f"[{pid}] startapp application {a:03d}"))
                    lines.append((e, f"[{pid}] stopapp application {a:03d}"))
                    lines.append((e, f"[{pid}] stopserver"))
            lines.sort(key=lambda x: x[0])
            f.writelines(f"{t:%Y.%m.%d %H:%M:%S} {rest}\n" for t, rest in lines)


def main():
    tool, work = sys.argv[1], sys.argv[2]
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    os.makedirs(work, exist_ok=True)
    log, page = os.path.join(work, "year.log"), os.path.join(work, "year.html")
    if not os.path.exists(log):
        write_log(log)
    env = {"TZ": "Europe/Berlin", "LC_ALL": "C.UTF-8", "PATH": "/usr/bin:/bin"}
    began = time.monotonic()
    with open(page, "wb") as f:
        subprocess.run([tool, "--every", "day", "-f", "html", log], stdout=f, env=env, check=True, timeout=600)
    made = time.monotonic() - began
    with open(page, "rb") as f:
        html = f.read()

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    profile = tempfile.mkdtemp(prefix="profile-", dir=work)
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--user-data-dir=" + profile):
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    driver.set_page_load_timeout(300)
    try:
        loads, paints = [], []
        for _ in range(rounds):
            driver.get("about:blank")
            driver.get("file://" + page)
            timing = driver.execute_script(
                "const t = performance.getEntriesByType('navigation')[0];"
                "return new Promise(done => requestAnimationFrame(() => requestAnimationFrame("
                "() => done([t.loadEventEnd, performance.now()]))));")
            loads.append(timing[0] / 1000)
            paints.append(timing[1] / 1000)
        bars = driver.execute_script("return document.querySelectorAll('rect').length")
        charts = driver.execute_script("return document.querySelectorAll('section').length")
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    print(f"page: {len(html) / 1e6:.2f} MB ({len(html)} bytes), {charts} charts, {bars} bars; made in {made:.2f} s")
    print(f"load event, median of {rounds}: {statistics.median(loads):.2f} s "
          f"(min {min(loads):.2f}, max {max(loads):.2f}); painted after it: {statistics.median(paints):.2f} s")


if __name__ == "__main__":
    main()
