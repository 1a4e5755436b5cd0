#!/usr/bin/env python3
"""Checks administration pages of a running server as a browser sees them.

usage: adminPageCheck.py parse|browser|tail PORT USER PASSWORD JSON
JSON is a list of {"path": "/admin.cgi?...", "expect": ["text", ...]}; in browser mode a page may also name a
"click" (CSS selector of a button) and the "alert" text that clicking it must show.

parse:   fetches each page and parses it with html5lib (the HTML5 parsing rules browsers use); fails when the page
         holds an element or attribute that no page of the server writes (text from sources, listeners or the
         directory that escaped into markup), or when an expected text is missing from the page's text.
browser: loads each page in headless Chromium with Basic credentials; fails when an expected text is not rendered or
         the console shows a script error.
tail:    follows the server log in headless Chromium (mode=viewlog&viewlog=tail, JSON unused) while title updates add
         lines: the view must open at the newest line and follow new lines, and stay where the reader scrolled up to
         (also when the page's timer runs before the browser has reported the scroll).
Prints one line per problem and exits 1 when there was any.
"""
import base64
import json
import os
import shutil
import sys
import tempfile
import urllib.request

from heldPort import held_port
from refusedRetry import retried

# What the pages themselves write: scripts start with the $ helper, the only event handler is the authhash help
# button, and links go to web addresses, the server's own paths or the fixed vek: contact form.
OWN_SCRIPT_START = "function $(id)"
SAFE_SCHEMES = ("http://", "https://", "irc://", "vek:", "data:image/png;base64,")


def fetch(port, user, password, path):
    request = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path))
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    request.add_header("Authorization", "Basic " + token)

    def load():
        with urllib.request.urlopen(request, timeout=10) as answer:
            return answer.read().decode("utf-8", "replace")

    return retried(load)


def link_ok(value):
    v = value.strip().lower()
    if ":" not in v.split("/")[0].split("?")[0]:
        return True  # relative: the server's own pages
    return v.startswith(SAFE_SCHEMES)


def parse_problems(path, page, expect):
    import html5lib

    problems = []
    tree = html5lib.parse(page, namespaceHTMLElements=False)
    known = {"html", "head", "title", "link", "meta", "body", "table", "tr", "td", "font", "a", "b", "i", "br", "hr",
             "img", "div", "ol", "li", "form", "input", "script", "pre", "code", "tbody"}
    for element in tree.iter():
        tag = element.tag if isinstance(element.tag, str) else ""
        if tag and tag not in known:
            problems.append("%s: unexpected element <%s>" % (path, tag))
        for name, value in element.attrib.items():
            if name.startswith("on") and not (tag == "input" and name == "onclick" and element.get("value") == "?"):
                problems.append("%s: unexpected attribute %s on <%s>" % (path, name, tag))
            if name in ("href", "src", "action") and not link_ok(value):
                problems.append("%s: unsafe %s %r" % (path, name, value))
        if tag == "script" and not (element.text or "").startswith(OWN_SCRIPT_START):
            problems.append("%s: foreign script %r" % (path, (element.text or "")[:60]))
        if tag == "font" and element.get("class") not in (None, "logo"):
            problems.append("%s: unexpected font class %r" % (path, element.get("class")))
    text = "".join(tree.itertext())
    for want in expect:
        if want not in text:
            problems.append("%s: text %r not found" % (path, want))
    return problems


def start_browser(profile, load_strategy="normal"):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.page_load_strategy = load_strategy
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    binary = shutil.which("chromium")
    if binary:
        options.binary_location = binary
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver_path = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=Service(driver_path, port=held_port()), options=options)


def send_credentials(driver, user, password):
    token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    driver.execute_cdp_cmd("Network.enable", {})
    driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})


def browser_problems(port, user, password, pages):
    problems = []
    profile = tempfile.mkdtemp(prefix="cvadmin-chromium-")
    driver = start_browser(profile)
    try:
        driver.set_page_load_timeout(20)
        send_credentials(driver, user, password)
        for page in pages:
            retried(lambda: driver.get("http://127.0.0.1:%d%s" % (port, page["path"])))
            # Let the counters run once.
            driver.execute_script("return 1;")
            text = driver.find_element("tag name", "body").text
            for want in page["expect"]:
                if want not in text:
                    problems.append("%s: not rendered: %r" % (page["path"], want))
            if "Uptime:" not in text:
                problems.append("%s: the uptime counter did not run" % page["path"])
            if "click" in page:
                # A button whose script shows a text: the text must arrive whole, as text.
                driver.find_element("css selector", page["click"]).click()
                alert = driver.switch_to.alert
                shown = alert.text
                alert.accept()
                if page["alert"] not in shown:
                    problems.append("%s: alert shows %r" % (page["path"], shown))
            for entry in driver.get_log("browser"):
                # Resources the page links (style sheet, icon) may be missing; scripts must not fail.
                if entry.get("source") != "network" and entry.get("level") in ("SEVERE", "WARNING"):
                    problems.append("%s: console: %s" % (page["path"], entry.get("message")))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return problems


# The log view's position: [scrollTop, clientHeight, scrollHeight, whether the text holds the marker].
POSITION = ("var e=document.getElementById('log');"
            "return e?[e.scrollTop,e.clientHeight,e.scrollHeight,e.textContent.indexOf(arguments[0])>=0]:null;")


def wait_for(driver, marker, seconds):
    """The view's position once its text holds the marker and a moment has passed for the page's own scrolling."""
    import time

    end = time.time() + seconds
    while time.time() < end:
        p = driver.execute_script(POSITION, marker)
        if p and p[3]:
            time.sleep(1.0)
            return driver.execute_script(POSITION, marker)
        time.sleep(0.1)
    return None


def add_log_lines(port, user, password, marker, count):
    """Title updates for a stream without a source: each logs two lines and is closed without an answer."""
    import http.client

    for n in range(count):
        try:
            fetch(port, user, password, "/admin.cgi?sid=1&mode=updinfo&song=%s-%d" % (marker, n))
        except http.client.RemoteDisconnected:
            pass


def at_end(p):
    return p[0] + p[1] >= p[2] - 2


# Keeps the page's timer callbacks (still run by the page's own timers too), so that a check can run them at a moment
# of its choosing.
KEEP_TIMERS = ("(function(){var every=window.setInterval;window.pageTimers=[];window.setInterval=function(f){"
               "window.pageTimers.push(f);return every.apply(window,arguments);};})();")

# The reader scrolls up, and the page's timers come due before the browser has told the page of the scroll.
SCROLL_UP_THEN_TIMERS = ("document.getElementById('log').scrollTop=100;"
                         "window.pageTimers.forEach(function(f){f();});")


def tail_problems(port, user, password):
    problems = []
    add_log_lines(port, user, password, "before", 150)  # taller than the view
    profile = tempfile.mkdtemp(prefix="cvadmin-chromium-")
    driver = start_browser(profile, "none")  # a followed log never finishes loading
    try:
        send_credentials(driver, user, password)
        driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": KEEP_TIMERS})
        driver.set_window_size(1200, 800)
        retried(lambda: driver.get("http://127.0.0.1:%d/admin.cgi?sid=1&mode=viewlog&viewlog=tail" % port))
        p = wait_for(driver, "before-149]", 20)
        if not p:
            return ["the log did not arrive"]
        if p[2] <= p[1]:
            problems.append("the log is not taller than its view: %r" % p)
        if not at_end(p):
            problems.append("the view did not open at the newest line: %r" % p)

        add_log_lines(port, user, password, "follow", 20)
        p = wait_for(driver, "follow-19]", 30)
        if not p:
            return problems + ["the appended lines did not arrive"]
        if not at_end(p):
            problems.append("the view did not follow the appended lines: %r" % p)

        driver.execute_script(SCROLL_UP_THEN_TIMERS)
        add_log_lines(port, user, password, "stay", 20)
        p = wait_for(driver, "stay-19]", 30)
        if not p:
            return problems + ["the later lines did not arrive"]
        if p[0] != 100:
            problems.append("the view moved away from where the reader scrolled to: %r" % p)
        for entry in driver.get_log("browser"):
            if entry.get("source") != "network" and entry.get("level") in ("SEVERE", "WARNING"):
                problems.append("console: %s" % entry.get("message"))
    finally:
        driver.quit()
        shutil.rmtree(profile, ignore_errors=True)
    return problems


def main():
    mode, port, user, password, spec = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
    pages = json.loads(spec)
    problems = []
    if mode == "parse":
        for page in pages:
            problems += parse_problems(page["path"], fetch(port, user, password, page["path"]), page["expect"])
    elif mode == "tail":
        problems = tail_problems(port, user, password)
    else:
        problems = browser_problems(port, user, password, pages)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
