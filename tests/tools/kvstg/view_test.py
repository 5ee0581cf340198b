#!/usr/bin/python3
"""kvstg view in a real browser: Debian's chromium, headless, driven through
chromedriver (python3-selenium). On an office document and an installer
package, the page's tree is kvstg ls -R, its hex view kvstg cat, its
property view kvstg props; pictures show as images; the server refuses
requests without the token and paths and ranges outside the file; a
100,000-element storage opens at once (logged); the server stops when the
page goes away. Screenshots of the page go into the folder --shots names.

Skipped, saying so, where chromium, chromedriver or selenium are missing.

  view_test.py --kvstg KVSTG --module LIBKVSTG --register KVSTG_REGISTER --shots DIR [unittest arguments]
"""

import argparse
import http.client
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "interop"))
sys.path.insert(0, HERE)
import cfb_fixture  # noqa: E402
from mount_test import installer_package  # noqa: E402

TOOLS = {}
ENV = {}
RUN_DIR = None
SHOTS = None

MISSING = None
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.options import Options
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    MISSING = "python3-selenium is not installed"
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if not MISSING and not CHROMIUM:
    MISSING = "chromium is not installed"
if not MISSING and not DRIVER:
    MISSING = "chromium-driver is not installed"


def setUpModule():
    global RUN_DIR
    RUN_DIR = tempfile.TemporaryDirectory(prefix="kvstg-view-")
    ENV.update(os.environ, KVSTG_REGISTRY=os.path.join(RUN_DIR.name, "registry"), LC_ALL="C.UTF-8")
    ENV.pop("DISPLAY", None)
    ENV.pop("WAYLAND_DISPLAY", None)
    subprocess.run([TOOLS["register"], TOOLS["module"]], check=True, capture_output=True, env=ENV)


def tearDownModule():
    RUN_DIR.cleanup()


def kv(*args, **kw):
    return subprocess.run([TOOLS["kvstg"], *args], capture_output=True, env=ENV, check=True, **kw).stdout


class Viewer:
    """A running kvstg view of one file."""

    def __init__(self, file, *options):
        self.process = subprocess.Popen([TOOLS["kvstg"], "view", "--no-browser", *options, file], env=ENV,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.process.stdout.readline()
        found = re.search(r" at (http://127\.0\.0\.1:(\d+)/([0-9a-f]{32})/) \(Ctrl-C stops\)$", line)
        if not found:
            self.process.kill()
            raise AssertionError("kvstg view said: %r %r" % (line, self.process.stderr.read()))
        self.url, self.port, self.token = found.group(1), int(found.group(2)), found.group(3)

    def get(self, path, host=None):
        """(status, headers, body) of a GET of `path` (from the server's root)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        connection.putrequest("GET", path, skip_host=host is not None)
        if host is not None:
            connection.putheader("Host", host)
        connection.endheaders()
        response = connection.getresponse()
        body = response.read()
        connection.close()
        return response.status, dict(response.getheaders()), body

    def api(self, name, **params):
        return self.get("/%s/api/%s?%s" % (self.token, name, urllib.parse.urlencode(params)))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
        try:
            self.process.wait(timeout=30)
        finally:
            if self.process.poll() is None:
                self.process.kill()
        self.process.stdout.close()
        self.process.stderr.close()
        return self.process.returncode


def hex_bytes(text):
    """The bytes a hex view shows ("00000010: 4865 6c6c ...  Hello")."""
    out = bytearray()
    for line in text.splitlines():
        found = re.match(r"^[0-9a-f]+: ((?:[0-9a-f ]{5}){8})", line)
        if found:
            out += bytes.fromhex(found.group(1).replace(" ", ""))
    return bytes(out)


def value_text(value):
    """A property's value as the page prints it (view.js valueText)."""
    if value is None:
        return "\u2014"
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


@unittest.skipIf(MISSING, MISSING)
class Page(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        options = Options()
        options.binary_location = CHROMIUM
        cls.profile = tempfile.mkdtemp(dir=RUN_DIR.name)
        for flag in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--window-size=1400,900", "--user-data-dir=" + cls.profile):
            options.add_argument(flag)
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            options.add_argument("--no-sandbox")  # Chromium will not start as root without it
        cls.browser = webdriver.Chrome(service=Service(DRIVER), options=options)
        cls.browser.set_script_timeout(60)

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=RUN_DIR.name)
        self.viewers = []

    def tearDown(self):
        self.browser.get("about:blank")
        for viewer in self.viewers:
            viewer.stop()

    def view(self, file, *options):
        viewer = Viewer(file, *options)
        self.viewers.append(viewer)
        return viewer

    def wait(self, condition, timeout=30):
        return WebDriverWait(self.browser, timeout).until(lambda driver: condition())

    def open(self, viewer):
        self.browser.get(viewer.url)
        self.wait(lambda: self.browser.execute_script("return document.body.dataset.rootShownMs"))
        return int(self.browser.execute_script("return document.body.dataset.rootShownMs"))

    def items(self):
        return self.browser.execute_script(
            "return [...document.querySelectorAll('#tree [role=treeitem]')]"
            ".filter(i => !i.dataset.more).map(i => [i.dataset.path, i.dataset.type]);")

    def expand_everything(self):
        """Opens every storage of the tree, as a user clicking each would."""
        while True:
            closed = self.browser.find_elements(By.CSS_SELECTOR, '#tree [aria-expanded="false"]')
            if not closed:
                return
            closed[0].find_element(By.CSS_SELECTOR, ":scope > .row").click()
            self.wait(lambda: closed[0].get_attribute("aria-expanded") == "true")

    def choose(self, path):
        row = self.browser.find_element(By.CSS_SELECTOR, '#tree [data-path="%s"] > .row' % path.replace('"', '\\"'))
        row.click()
        self.wait(lambda: self.browser.execute_script("return document.getElementById('element').dataset.shown") == path)

    def shown_hex(self):
        self.wait(lambda: "bytes " in self.browser.find_element(By.ID, "hex-where").text)
        return self.browser.find_element(By.ID, "hex").text

    def shot(self, name):
        if SHOTS:
            os.makedirs(SHOTS, exist_ok=True)
            self.browser.save_screenshot(os.path.join(SHOTS, name + ".png"))

    def check_tree(self, file):
        self.expand_everything()
        listed = kv("ls", "-R", file).decode().splitlines()
        shown = [path + "/" if kind == "storage" else path for path, kind in self.items() if path != ""]
        self.assertEqual(sorted(shown), sorted(listed))

    def check_hex(self, file, path):
        self.choose(path)
        self.browser.find_element(By.ID, "tab-bytes").click()
        data = kv("cat", file, path)
        self.assertEqual(hex_bytes(self.shown_hex()), data[:512])
        if len(data) > 4096:
            offset = self.browser.find_element(By.ID, "hex-offset")
            offset.clear()
            offset.send_keys("0x1000")
            self.browser.find_element(By.ID, "hex-go").click()
            self.wait(lambda: self.browser.find_element(By.ID, "hex").text.startswith("00001000:"))
            self.assertEqual(hex_bytes(self.shown_hex()), data[4096:4096 + 512])
            # The keyboard pages on from there.
            self.browser.find_element(By.ID, "hex").send_keys(Keys.PAGE_DOWN)
            self.wait(lambda: self.browser.find_element(By.ID, "hex").text.startswith("00001200:"))
            self.assertEqual(hex_bytes(self.shown_hex()), data[4608:4608 + 512])
            # To the end: only the bytes on screen are fetched, however long the stream.
            self.browser.execute_script("performance.clearResourceTimings()")
            self.browser.find_element(By.ID, "hex").send_keys(Keys.END)
            last = (len(data) - 1) // 16 * 16
            self.wait(lambda: ("%08x:" % last) in self.browser.find_element(By.ID, "hex").text)
            self.assertTrue(hex_bytes(self.shown_hex()) and data.endswith(hex_bytes(self.shown_hex())))
            fetched = self.browser.execute_script(
                "return performance.getEntriesByType('resource').filter(e => e.name.includes('/api/bytes')).length")
            self.assertLessEqual(fetched, 2)

    def check_properties(self, file, path=""):
        self.choose(path or "")
        self.browser.find_element(By.ID, "tab-properties").click()
        expected = json.loads(kv("props", "--json", file, *([path] if path else [])))
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#properties table") or not expected)
        shown = self.browser.execute_script("""
            return [...document.querySelectorAll('#properties table')].flatMap(t =>
              [...t.querySelectorAll('tr[data-propid]')].map(r =>
                [t.dataset.set, t.dataset.section, ...[...r.cells].map(c => c.textContent)]));""")
        self.assertEqual(shown, [[p["set"], p["section"], str(p["propid"]), p["name"] or "", p["type"],
                                  value_text(p["value"])] for p in expected])
        return expected

    def test_office_document(self):
        doc = os.path.join(SOURCE, "tests", "interop", "office", "letter.doc")
        viewer = self.view(doc)
        self.open(viewer)
        self.assertEqual(self.browser.find_element(By.ID, "file-name").text, "letter.doc")
        self.check_tree(doc)
        self.check_hex(doc, "WordDocument")
        self.shot("office-document-bytes")
        properties = self.check_properties(doc)
        self.assertTrue(properties)
        self.shot("office-document-properties")
        # The root's details: its class, with the well-known name.
        self.choose("")
        details = self.browser.find_element(By.ID, "details").text
        self.assertIn("{00020906-0000-0000-C000-000000000046}", details)
        self.assertIn("Word document", details)

    def test_installer_package(self):
        msi = installer_package(self.dir)
        if msi is None:
            self.skipTest("wixl (msitools) cannot make an installer package here")
        viewer = self.view(msi)
        self.open(viewer)
        # Its table streams' names lie far outside ASCII, and its summary
        # stream's begins with a control character (%05): printed as ls prints them.
        self.check_tree(msi)
        streams = [path for path, kind in self.items() if kind == "stream"]
        for path in streams[:3]:
            self.check_hex(msi, path)
        self.check_properties(msi)
        self.shot("installer-package")

    def test_pictures_show_as_images(self):
        file = os.path.join(self.dir, "pictures.cfs")
        pictures = os.path.join(SOURCE, "tests", "component", "stream", "pictures")
        for name in ("picture.png", "picture.bmp", "picture.gif", "picture.jpg", "picture.ico", "picture.wmf"):
            kv("put", file, "Pictures/" + name, os.path.join(pictures, name))
        kv("put", file, "Pictures/not-a-picture", "/dev/null")
        viewer = self.view(file)
        self.open(viewer)
        self.expand_everything()
        for name in ("picture.png", "picture.bmp", "picture.gif", "picture.jpg", "picture.ico"):
            self.choose("Pictures/" + name)
            self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#picture img"))
            image = self.browser.find_element(By.CSS_SELECTOR, "#picture img")
            self.wait(lambda: self.browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth",
                                                          image))
            self.assertGreater(self.browser.execute_script("return arguments[0].naturalWidth", image), 0, name)
        self.shot("picture")
        self.choose("Pictures/picture.wmf")
        self.wait(lambda: "metafile" in self.browser.find_element(By.ID, "picture").text)
        self.assertIn(str(os.path.getsize(os.path.join(pictures, "picture.wmf"))),
                      self.browser.find_element(By.ID, "picture").text)
        status, _, _ = viewer.api("picture", path="Pictures/not-a-picture")
        self.assertEqual(status, 404)

    def test_keyboard_and_search(self):
        file = os.path.join(self.dir, "tree.cfs")
        for path in ("A/one", "A/two", "B/deep/three", "%05SummaryInformation"):
            kv("put", file, path, "/dev/null")
        subprocess.run([TOOLS["kvstg"], "put", file, "B/big"], input=os.urandom(3 * 1000 * 1000), env=ENV, check=True)
        viewer = self.view(file)
        self.open(viewer)
        self.expand_everything()
        self.check_hex(file, "B/big")
        for storage in ("A", "B"):
            self.browser.find_element(By.CSS_SELECTOR, '#tree [data-path="%s"] > .row' % storage).click()
        focused = lambda: self.browser.execute_script("return document.activeElement.dataset.path")
        root = self.browser.find_element(By.CSS_SELECTOR, '#tree [data-path=""]')
        root.send_keys(Keys.ARROW_DOWN)
        self.wait(lambda: focused() == "%05SummaryInformation")
        self.browser.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
        self.wait(lambda: focused() == "A")
        self.browser.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, '#tree [data-path="A/one"]'))
        self.browser.switch_to.active_element.send_keys(Keys.ARROW_RIGHT)
        self.wait(lambda: focused() == "A/one")
        self.browser.switch_to.active_element.send_keys(Keys.ENTER)
        self.wait(lambda: self.browser.execute_script("return document.getElementById('element').dataset.shown") == "A/one")
        self.browser.switch_to.active_element.send_keys(Keys.ARROW_LEFT)
        self.wait(lambda: focused() == "A")
        # Search by name, and the found element chosen in the tree.
        box = self.browser.find_element(By.ID, "search-text")
        box.send_keys("THREE", Keys.ENTER)
        self.wait(lambda: self.browser.find_elements(By.CSS_SELECTOR, "#matches .row"))
        matches = [m.text for m in self.browser.find_elements(By.CSS_SELECTOR, "#matches .row")]
        self.assertEqual(matches, ["B/deep/three"])
        self.browser.find_element(By.CSS_SELECTOR, "#matches .row").click()
        self.wait(lambda: self.browser.find_element(By.ID, "element-name").text == "B/deep/three")

    def test_what_the_check_finds_is_on_the_page(self):
        corpus = os.path.join(SOURCE, "tests", "interop", "corpus")
        for name, kind, says in (("dir_case_sensitive_order.cfb", "problems", "order"),
                                 ("minor_version_3b.cfb", "warnings", "minor version"),
                                 ("good_v3.cfb", None, None)):
            with self.subTest(file=name):
                viewer = self.view(os.path.join(corpus, name))
                self.open(viewer)
                self.wait(lambda: self.browser.execute_script("return document.body.dataset.checked"))
                check = self.browser.find_element(By.ID, "check")
                if kind is None:
                    self.assertFalse(check.is_displayed())
                else:
                    self.assertEqual(check.get_attribute("class"), kind)
                    self.assertIn(says, check.text)
                self.check_tree(os.path.join(corpus, name))
                if kind == "problems":
                    self.shot("check-findings")

    def test_a_wide_storage_opens_at_once(self):
        file = os.path.join(self.dir, "wide.cfs")
        tree = cfb_fixture.root([cfb_fixture.stream("s%06d" % i, b"") for i in range(100000)])
        with open(file, "wb") as f:
            f.write(cfb_fixture.build(tree).to_bytes())
        viewer = self.view(file)
        shown = self.open(viewer)
        print("a storage of 100,000 elements: the page showed the root in %d ms" % shown, file=sys.stderr)
        items = self.items()
        self.assertEqual(items[1], ["s000000", "stream"])
        self.assertEqual(len(items), 1 + 500)
        more = self.browser.find_element(By.CSS_SELECTOR, "#tree .more").text
        self.assertIn("99500 more", more)
        self.shot("wide-storage")

    def test_the_server_stops_when_the_page_goes(self):
        file = os.path.join(self.dir, "small.cfs")
        kv("put", file, "x", "/dev/null")
        viewer = self.view(file, "--idle", "2")
        self.open(viewer)
        self.browser.get("about:blank")
        viewer.process.wait(timeout=60)
        self.assertEqual(viewer.process.returncode, 0)
        # While it ran, writers were kept out; now the file is free again.
        kv("put", file, "y", "/dev/null")


@unittest.skipIf(MISSING, MISSING)
class Requests(unittest.TestCase):
    """What the server answers without a browser."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=RUN_DIR.name)
        self.file = os.path.join(self.dir, "f.cfs")
        self.data = bytes(range(256)) * 40
        subprocess.run([TOOLS["kvstg"], "put", self.file, "S/data"], input=self.data, env=ENV, check=True,
                       capture_output=True)
        self.viewer = Viewer(self.file)

    def tearDown(self):
        self.assertEqual(self.viewer.stop(), 0)

    def test_refused_and_bounded(self):
        v = self.viewer
        cases = [
            ("/api/file", None, 403),                                  # no token
            ("/%s/api/file" % ("0" * 32), None, 403),                  # another token
            ("/%s/api/file" % v.token, "evil.example:%d" % v.port, 403),  # a page of another site
            ("/%s/api/entry?path=Nope" % v.token, None, 404),
            ("/%s/api/entry?path=S/data/x" % v.token, None, 404),
            ("/%s/api/entry?path=..%%2F..%%2Fetc%%2Fpasswd" % v.token, None, 404),
            ("/%s/api/entry?path=%%25zz" % v.token, None, 400),        # a malformed %HH
            ("/%s/api/bytes?path=S/data&offset=%d" % (v.token, len(self.data) + 1), None, 400),
            ("/%s/api/bytes?path=S/data&length=%d" % (v.token, (1 << 20) + 1), None, 400),
            ("/%s/api/bytes?path=S/data&offset=-1" % v.token, None, 400),
            ("/%s/api/bytes?path=S&offset=0" % v.token, None, 400),      # a storage
            ("/%s/api/list?path=S/data" % v.token, None, 404),            # a stream
            ("/%s/api/list?path=&count=100000" % v.token, None, 400),
            ("/%s/api/search?text=" % v.token, None, 400),
            ("/%s/../../etc/passwd" % v.token, None, 404),
            ("/%s/api/nothing" % v.token, None, 404),
        ]
        for path, host, status in cases:
            with self.subTest(path=path):
                got, headers, body = v.get(path, host)
                self.assertEqual(got, status, body)
                self.assertIn("error", json.loads(body))
        # Nothing but reading.
        connection = http.client.HTTPConnection("127.0.0.1", v.port, timeout=30)
        connection.request("POST", "/%s/api/file" % v.token, body=b"x")
        self.assertEqual(connection.getresponse().status, 405)
        connection.close()

    def test_bytes_and_downloads_are_the_streams(self):
        v = self.viewer
        status, headers, body = v.api("bytes", path="S/data", offset=1000, length=5000)
        self.assertEqual((status, body), (200, self.data[1000:6000]))
        # Never more than asked, never past the end.
        status, _, body = v.api("bytes", path="S/data", offset=len(self.data) - 10, length=100)
        self.assertEqual(body, self.data[-10:])
        status, headers, body = v.api("download", path="S/data")
        self.assertEqual((status, body), (200, self.data))
        self.assertIn('filename="data"', headers["Content-Disposition"])
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")
        self.assertIn("default-src 'none'", headers["Content-Security-Policy"])
        # While the viewer holds the file, writers are kept out.
        put = subprocess.run([TOOLS["kvstg"], "put", self.file, "other", "/dev/null"], capture_output=True, env=ENV)
        self.assertEqual(put.returncode, 1)


def main():
    global SHOTS
    parser = argparse.ArgumentParser()
    for tool in ("kvstg", "module", "register", "shots"):
        parser.add_argument("--" + tool, required=True)
    args, rest = parser.parse_known_args()
    SHOTS = os.path.abspath(args.shots)
    TOOLS.update((k, os.path.abspath(v)) for k, v in vars(args).items() if k != "shots")
    if MISSING:
        print("kvstg view tests skipped: " + MISSING)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
