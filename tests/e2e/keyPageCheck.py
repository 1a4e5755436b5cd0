"""Drives the directory-key page in headless Chromium against a small fake directory service.

Usage: keyPageCheck.py SERVER_PORT DIRECTORY_PORT USER PASSWORD
The fake directory answers the page's choice-list requests with select fragments, one of which carries markup
that would run script if the page wrote it into the document. Prints one line per problem; exit status 1 when
there was any.
"""
import base64
import http.server
import os
import shutil
import sys
import tempfile
import threading
import time
import urllib.parse

from heldPort import held_port
from refusedRetry import retried

FRAGMENTS = {
    "/authutil_primarygenre": '<select><option value="Select">Select</option><option value="Rock">Rock</option>'
                              '<option value="Jazz">Jazz</option><img src="x" onerror="window.pwned=1"></select>',
    "/authutil_secondarygenre": '<select><option value="Select">Select</option>'
                                '<option value="Classic Rock">Classic Rock</option></select>',
    "/authutil_country": '<select><option value="Select">Select</option><option value="US">United States</option>'
                         '<option value="DE">Germany</option></select>',
    "/authutil_states": '<select><option value="CA">California</option></select>',
    "/authutil_languages": '<select><option value="Select">Select</option><option value="EN">English</option>'
                           '</select><script>window.pwned=2</script>',
    "/authutil_parentgenre": "Rock\n",
}

CREATED = ("<response><statusCode>200</statusCode><statusText>OK</statusText>"
           "<data><authhash>HarbourLights0123456</authhash></data></response>")


class Directory(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path, _, query = self.path.partition("?")
        body = FRAGMENTS.get(path)
        if path == "/genrelookup":  # the directory's spelling of a genre: here, as asked
            body = urllib.parse.parse_qs(query).get("genre", [""])[0] + "\n"
        self.send_response(200 if body is not None else 404)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Content-Type", "text/html")
        data = (body or "").encode()
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # The server's own directory client posts the key form here; the key it gets back completes the action.
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        created = self.path == "/createauthhash"
        data = (CREATED if created else "").encode()
        self.send_response(200 if created else 404)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    # The test's browser adds the administrator's credentials to every request, so the browser asks first.
    def do_OPTIONS(self):
        self.send_response(204)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.send_header("Access-Control-Allow-Headers", "authorization")
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


def wait_for(driver, script, limit=15):
    end = time.time() + limit
    while time.time() < end:
        value = driver.execute_script(script)
        if value:
            return value
        time.sleep(0.1)
    return None


def main():
    port, directory_port, user, password = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    directory = http.server.ThreadingHTTPServer(("127.0.0.1", directory_port), Directory)
    threading.Thread(target=directory.serve_forever, daemon=True).start()

    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    problems = []
    profile = tempfile.mkdtemp(prefix="cvkey-chromium-")
    options = webdriver.ChromeOptions()
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--lang=en-US", "--user-data-dir=" + profile):
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    binary = shutil.which("chromium")
    if binary:
        options.binary_location = binary
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(
        service=Service(shutil.which("chromedriver") or "/usr/bin/chromedriver", port=held_port()), options=options)
    try:
        driver.set_page_load_timeout(20)
        token = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
        driver.execute_cdp_cmd("Network.enable", {})
        driver.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {"Authorization": "Basic " + token}})
        retried(lambda: driver.get("http://127.0.0.1:%d/admin.cgi?sid=1&mode=register" % port))
        if not wait_for(driver, "return lists >= 4 && $('subgenre').options.length > 1;"):
            problems.append("the choice lists did not load: %r" % driver.find_element("tag name", "body").text)
        chosen = driver.execute_script(
            "return [$('primarygenre').value, $('subgenre').value, $('ctry').value, $('lang').value];")
        if chosen != ["Rock", "Classic Rock", "US", "EN"]:
            problems.append("preselected %r" % chosen)
        if driver.execute_script("return window.pwned || document.getElementsByTagName('img').length;"):
            problems.append("markup from the directory reached the document")
        # A reserved station name keeps the form closed; a real one opens it.
        name = driver.find_element("id", "stationname")
        name.clear()
        name.send_keys("radio")
        if driver.execute_script("return !$('submitbutton').disabled;"):
            problems.append("a reserved station name was accepted")
        name.clear()
        name.send_keys("Harbour Lights FM")
        if not wait_for(driver, "return !$('submitbutton').disabled;", 5):
            problems.append("a valid form stayed disabled")
        else:
            driver.find_element("id", "submitbutton").click()
            if not wait_for(driver, "return $('status').textContent.indexOf('Authhash was created') >= 0;"):
                problems.append("no outcome shown: %r" % driver.find_element("id", "status").text)
        # A browser without cross-origin requests is told that it needs one.
        told = driver.execute_script(
            "delete XMLHttpRequest.prototype.withCredentials; listFailed(); return $('status').textContent;")
        if "does not support cross-origin requests" not in told:
            problems.append("a browser without cross-origin requests was told %r" % told)
        for entry in driver.get_log("browser"):
            if entry.get("source") != "network" and entry.get("level") in ("SEVERE", "WARNING"):
                problems.append("console: %s" % entry.get("message"))
    finally:
        driver.quit()
        directory.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
