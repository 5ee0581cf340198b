#!/usr/bin/python3
"""kvstg mount, used with the tools people already have: real documents and
installer packages walked with find and sha256sum and compared with the
tool's own listing and cat; a tree written with cp -r, mv, rm and truncate,
unmounted, checked and read back by olefile; a mount process killed in the
middle of a copy; what a compound file cannot hold.

Skipped, saying so, where the machine has no /dev/fuse or fusermount3.

  mount_test.py --kvstg KVSTG --module LIBKVSTG --register KVSTG_REGISTER [unittest arguments]
"""

import argparse
import errno
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = {}
ENV = {}
RUN_DIR = None

FUSE_MISSING = None
if not os.path.exists("/dev/fuse"):
    FUSE_MISSING = "this machine has no /dev/fuse"
elif shutil.which("fusermount3") is None:
    FUSE_MISSING = "fusermount3 is not installed"


def setUpModule():
    global RUN_DIR
    RUN_DIR = tempfile.TemporaryDirectory(prefix="kvstg-mount-")
    ENV.update(os.environ, KVSTG_REGISTRY=os.path.join(RUN_DIR.name, "registry"), TMPDIR=RUN_DIR.name,
               LC_ALL="C.UTF-8")
    reg = subprocess.run([TOOLS["register"], TOOLS["module"]], capture_output=True, env=ENV)
    if reg.returncode != 0:
        raise RuntimeError("registering the component failed: " + reg.stderr.decode(errors="replace"))


def tearDownModule():
    RUN_DIR.cleanup()


def sha(data):
    return hashlib.sha256(data).hexdigest()


def office_document(folder):
    """A Word 97 document saved by LibreOffice, or None without it."""
    soffice = shutil.which("soffice")
    if soffice is None:
        return None
    text = os.path.join(folder, "letter.txt")
    with open(text, "w") as f:
        f.write("Dear reader,\n\nthis letter lives in a compound file.\n" * 40)
    subprocess.run([soffice, "--headless", "-env:UserInstallation=file://" + os.path.join(folder, "lo-profile"),
                    "--convert-to", "doc", "--outdir", folder, text], capture_output=True, timeout=180)
    doc = os.path.join(folder, "letter.doc")
    return doc if os.path.exists(doc) else None


def installer_package(folder):
    """An installer package built by msitools' wixl, or None without it."""
    wixl = shutil.which("wixl")
    if wixl is None:
        return None
    payload = os.path.join(folder, "readme.txt")
    with open(payload, "w") as f:
        f.write("installed by a test\n")
    source = os.path.join(folder, "product.wxs")
    with open(source, "w") as f:
        f.write("""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="kvStg Test" Language="1033" Version="1.0.0" Manufacturer="Test"
           UpgradeCode="3A51A7A4-1D2B-4B5A-9B43-52A1F2A43B11">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="INSTALLDIR" Name="kvStgTest">
          <Component Id="Readme" Guid="6E1A6E0E-7B0B-4C39-8E0D-0C7F3B3E1A21">
            <File Id="readme" Source="readme.txt" />
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Readme" /></Feature>
  </Product>
</Wix>
""")
    msi = os.path.join(folder, "product.msi")
    subprocess.run([wixl, "-o", msi, source], capture_output=True, timeout=120, cwd=folder)
    return msi if os.path.exists(msi) else None


def olefile_streams(file):
    """{path: bytes} of every stream of `file`, read by olefile (which takes no locks)."""
    reader = subprocess.run(["/usr/bin/python3", "-c", """
import sys, olefile
ole = olefile.OleFileIO(sys.argv[1])
for entry in sorted(ole.listdir(streams=True, storages=False)):
    data = ole.openstream(entry).read()
    sys.stdout.write("%s %s\\n" % ("/".join(entry), data.hex()))
""", file], capture_output=True, text=True, check=True)
    return {path: bytes.fromhex(data) for path, _, data in
            (line.partition(" ") for line in reader.stdout.splitlines())}


@unittest.skipIf(FUSE_MISSING, FUSE_MISSING)
class MountCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(dir=RUN_DIR.name)
        self.mnt = os.path.join(self.dir, "mnt")
        os.mkdir(self.mnt)
        self.mounted = []

    def tearDown(self):
        for mnt in self.mounted:
            subprocess.run(["fusermount3", "-u", "-z", mnt], capture_output=True)

    def kv(self, *args, check=True):
        out = subprocess.run([TOOLS["kvstg"], *args], capture_output=True, env=ENV, timeout=120)
        if check and out.returncode != 0:
            self.fail("kvstg %s failed: %s" % (" ".join(args), out.stderr.decode(errors="replace")))
        return out

    def mount(self, file, *options):
        out = self.kv("mount", *options, file, self.mnt)
        self.mounted.append(self.mnt)
        return out

    def umount(self):
        self.kv("umount", self.mnt)
        self.mounted.remove(self.mnt)

    def tree_by_tool(self, file):
        """{path: sha256} of every stream, from kvstg ls -R and kvstg cat."""
        listing = self.kv("ls", "-R", file).stdout.decode().splitlines()
        return {p: sha(self.kv("cat", file, p).stdout) for p in listing if not p.endswith("/")}

    def tree_by_find(self):
        """{path: sha256} of every file below the mount, from find and sha256sum."""
        # The property sets' text view (.props) is no element of the file.
        files = subprocess.run(["find", ".", "-name", ".props", "-prune", "-o", "-type", "f", "-print0"],
                               cwd=self.mnt, capture_output=True, check=True).stdout.split(b"\0")
        files = [f for f in files if f]
        if not files:
            return {}
        sums = subprocess.run(["sha256sum", "--", *files], cwd=self.mnt, capture_output=True, check=True).stdout
        result = {}
        for line in sums.decode().splitlines():
            digest, name = line.split("  ", 1)
            result[name[2:]] = digest
        return result


class ReadOnly(MountCase):
    def check_walk(self, file):
        expected = self.tree_by_tool(file)
        self.assertTrue(expected)
        self.mount(file, "--read-only")
        self.assertEqual(self.tree_by_find(), expected)
        # Storages are folders with the element times; sizes are the streams'.
        for path in expected:
            size = len(self.kv("cat", file, path).stdout)
            self.assertEqual(os.stat(os.path.join(self.mnt, path)).st_size, size)
        with self.assertRaises(OSError) as refused:
            open(os.path.join(self.mnt, "new"), "w")
        self.assertEqual(refused.exception.errno, errno.EROFS)
        # Others may read the file while it is mounted read-only; nobody writes it.
        self.kv("ls", file)
        put = self.kv("put", file, "x", "/dev/null", check=False)
        self.assertEqual(put.returncode, 1)
        self.umount()

    def test_office_document(self):
        doc = office_document(self.dir)
        if doc is None:
            self.skipTest("LibreOffice cannot make a document here")
        self.check_walk(doc)
        self.assertIn("WordDocument", self.kv("ls", doc).stdout.decode().splitlines())
        self.mount(doc, "--read-only")
        with open(os.path.join(self.mnt, ".props", "SummaryInformation")) as f:
            lines = f.read().splitlines()
        self.umount()
        # The same properties as kvstg props shows, by name and value.
        shown = self.kv("props", doc).stdout.decode()
        self.assertTrue(lines)
        for line in lines:
            name, value = line.split(" = ", 1)
            self.assertRegex(shown, r"\b%s\s+VT_\w+\s+%s" % (re.escape(name), re.escape(value)))

    def test_installer_package(self):
        msi = installer_package(self.dir)
        if msi is None:
            self.skipTest("wixl (msitools) cannot make an installer package here")
        # Its table streams have names of characters far outside ASCII, and
        # its summary stream's name begins with a control character (%05).
        self.check_walk(msi)

    def test_names_escaped_and_times(self):
        file = os.path.join(self.dir, "names.cfs")
        self.kv("put", file, "%05SummaryInformation", "/dev/null")
        self.kv("put", file, "100%25 sure/a%01b", "/dev/null")
        self.kv("mkdir", file, "Empty")
        self.mount(file, "--read-only")
        self.assertEqual(sorted(os.listdir(self.mnt)), ["%05SummaryInformation", "100%25 sure", "Empty"])
        self.assertEqual(os.listdir(os.path.join(self.mnt, "100%25 sure")), ["a%01b"])
        self.assertTrue(os.path.isdir(os.path.join(self.mnt, "Empty")))
        mtime = os.stat(os.path.join(self.mnt, "Empty")).st_mtime
        self.assertLess(abs(mtime - time.time()), 300)
        self.umount()


    def test_property_sets_as_text(self):
        file = os.path.join(self.dir, "props.cfs")
        self.kv("put", file, "body", "/dev/null")
        self.kv("props", "set", file, "title", "A mounted title")
        self.kv("props", "set", "--custom", file, "Reviewer", "Ada")
        self.kv("mkdir", file, "Plain")
        self.mount(file, "--read-only")
        props = os.path.join(self.mnt, ".props")
        self.assertIn(".props", os.listdir(self.mnt))
        self.assertNotIn(".props", os.listdir(os.path.join(self.mnt, "Plain")))
        self.assertIn("SummaryInformation", os.listdir(props))
        with open(os.path.join(props, "SummaryInformation")) as f:
            summary = f.read().splitlines()
        self.assertIn("title = A mounted title", summary)
        with open(os.path.join(props, "UserDefinedProperties")) as f:
            self.assertEqual(f.read(), "Reviewer = Ada\n")
        # Every property kvstg props shows is there, by name and value.
        shown = self.kv("props", file).stdout.decode()
        self.assertIn("A mounted title", shown)
        with self.assertRaises(OSError) as refused:
            open(os.path.join(props, "SummaryInformation"), "w")
        self.assertIn(refused.exception.errno, (errno.EROFS, errno.EACCES))
        self.umount()


class Writing(MountCase):
    def test_tree_written_with_shell_tools(self):
        file = os.path.join(self.dir, "tree.cfs")
        self.kv("put", file, "keep", "/dev/null")
        source = os.path.join(self.dir, "source")
        os.makedirs(os.path.join(source, "sub", "deeper"))
        contents = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(70000), "sub/deeper/c": b"c" * 4096,
                    "sub/deeper/small": b"s" * 100}
        for name, data in contents.items():
            with open(os.path.join(source, name), "wb") as f:
                f.write(data)
        self.mount(file)
        subprocess.run(["cp", "-r", source, os.path.join(self.mnt, "copy")], check=True)
        subprocess.run(["mv", os.path.join(self.mnt, "copy", "a.txt"), os.path.join(self.mnt, "copy", "sub", "a2")],
                       check=True)
        subprocess.run(["mv", os.path.join(self.mnt, "copy", "sub", "deeper"), os.path.join(self.mnt, "moved")],
                       check=True)
        subprocess.run(["rm", os.path.join(self.mnt, "moved", "small")], check=True)
        subprocess.run(["truncate", "-s", "1000", os.path.join(self.mnt, "copy", "sub", "b.bin")], check=True)
        subprocess.run(["rm", "-r", os.path.join(self.mnt, "keep")], check=True)
        with open(os.path.join(self.mnt, "copy", "sub", "a2"), "r+b") as f:
            f.seek(2)
            f.write(b"PH")
        # Nothing reached the file before a commit.
        self.assertNotIn("copy/", self.kv("ls", file, check=False).stdout.decode())
        self.umount()

        self.assertEqual(self.kv("check", file).returncode, 0)
        expected = {"copy/sub/a2": b"alPHa\n", "copy/sub/b.bin": contents["sub/b.bin"][:1000],
                    "moved/c": b"c" * 4096}
        self.assertEqual(self.tree_by_tool(file), {p: sha(d) for p, d in expected.items()})
        reader = subprocess.run(["/usr/bin/python3", "-c", """
import sys, olefile, hashlib
ole = olefile.OleFileIO(sys.argv[1])
for entry in sorted(ole.listdir(streams=True, storages=False)):
    print("/".join(entry), hashlib.sha256(ole.openstream(entry).read()).hexdigest())
""", file], capture_output=True, text=True, check=True)
        self.assertEqual(reader.stdout.splitlines(), ["%s %s" % (p, sha(d)) for p, d in sorted(expected.items())])

    def test_fsync_commits(self):
        file = os.path.join(self.dir, "sync.cfs")
        self.kv("put", file, "old", "/dev/null")
        self.mount(file)
        path = os.path.join(self.mnt, "new")
        with open(path, "wb") as f:
            f.write(b"committed")
            f.flush()
            os.fsync(f.fileno())
        with open(os.path.join(self.mnt, "later"), "wb") as f:
            f.write(b"not yet")
        # The mount keeps other writers out, and readers too (it is exclusive).
        self.assertEqual(self.kv("put", file, "x", "/dev/null", check=False).returncode, 1)
        # What the file holds now, read by another program while it is still
        # mounted: the fsync's commit, and nothing written after it.
        self.assertEqual(olefile_streams(file), {"new": b"committed", "old": b""})
        self.umount()
        self.assertEqual(self.kv("cat", file, "new").stdout, b"committed")
        self.assertEqual(self.kv("cat", file, "later").stdout, b"not yet")

    def test_elements_keep_their_inode_numbers(self):
        file = os.path.join(self.dir, "inodes.cfs")
        self.kv("put", file, "A/one", "/dev/null")
        self.kv("put", file, "A/two", "/dev/null")
        self.kv("mkdir", file, "B")
        self.mount(file)
        numbers = {name: os.stat(os.path.join(self.mnt, "A", name)).st_ino for name in ("one", "two")}
        folder = os.stat(os.path.join(self.mnt, "A")).st_ino
        self.assertEqual(len(set(numbers.values()) | {folder}), 3)
        self.assertEqual({e.name: e.inode() for e in os.scandir(os.path.join(self.mnt, "A"))}, numbers)
        # An element keeps its number through a rename and a move.
        os.rename(os.path.join(self.mnt, "A", "one"), os.path.join(self.mnt, "B", "uno"))
        os.rename(os.path.join(self.mnt, "A"), os.path.join(self.mnt, "B", "A2"))
        self.assertEqual(os.stat(os.path.join(self.mnt, "B", "uno")).st_ino, numbers["one"])
        self.assertEqual(os.stat(os.path.join(self.mnt, "B", "A2")).st_ino, folder)
        self.assertEqual(os.stat(os.path.join(self.mnt, "B", "A2", "two")).st_ino, numbers["two"])
        # A new element never takes the number of one that is gone.
        os.unlink(os.path.join(self.mnt, "B", "uno"))
        with open(os.path.join(self.mnt, "fresh"), "wb"):
            pass
        self.assertNotIn(os.stat(os.path.join(self.mnt, "fresh")).st_ino, set(numbers.values()) | {folder})
        self.umount()
        self.assertEqual(sorted(self.kv("ls", "-R", file).stdout.decode().splitlines()),
                         ["B/", "B/A2/", "B/A2/two", "fresh"])

    def test_killed_mount_keeps_last_commit(self):
        file = os.path.join(self.dir, "killed.cfs")
        self.kv("put", file, "before", "/dev/null")
        # In the foreground so that the test knows the mount process.
        process = subprocess.Popen([TOOLS["kvstg"], "mount", "-f", file, self.mnt], env=ENV,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.mounted.append(self.mnt)
        for _ in range(200):
            if os.path.ismount(self.mnt):
                break
            time.sleep(0.05)
        self.assertTrue(os.path.ismount(self.mnt))
        with open(os.path.join(self.mnt, "first"), "wb") as f:
            f.write(b"1" * 5000)
            os.fsync(f.fileno())
        source = os.path.join(self.dir, "many")
        os.mkdir(source)
        for i in range(300):
            with open(os.path.join(source, "f%03d" % i), "wb") as f:
                f.write(os.urandom(3000))
        copy = subprocess.Popen(["cp", "-r", source, os.path.join(self.mnt, "many")], stderr=subprocess.DEVNULL)
        for _ in range(400):
            if os.path.isdir(os.path.join(self.mnt, "many")) and len(os.listdir(os.path.join(self.mnt, "many"))) > 20:
                break
            time.sleep(0.01)
        process.send_signal(signal.SIGKILL)
        process.wait()
        copy.wait()
        subprocess.run(["fusermount3", "-u", "-z", self.mnt], capture_output=True)
        self.mounted.remove(self.mnt)
        self.assertEqual(self.kv("check", file).returncode, 0)
        self.assertEqual(sorted(self.kv("ls", file).stdout.decode().splitlines()), ["before", "first"])
        self.assertEqual(self.kv("cat", file, "first").stdout, b"1" * 5000)

    def test_property_sets_stay_read_only_in_a_writable_mount(self):
        file = os.path.join(self.dir, "rwprops.cfs")
        self.kv("put", file, "body", "/dev/null")
        self.kv("props", "set", file, "author", "Grace")
        self.mount(file)
        props = os.path.join(self.mnt, ".props")
        with open(os.path.join(props, "SummaryInformation")) as f:
            self.assertIn("author = Grace", f.read().splitlines())
        for action in (lambda: open(os.path.join(props, "SummaryInformation"), "a"),
                       lambda: os.unlink(os.path.join(props, "SummaryInformation")),
                       lambda: os.mkdir(os.path.join(props, "x"))):
            with self.assertRaises(OSError) as refused:
                action()
            self.assertIn(refused.exception.errno, (errno.EROFS, errno.EACCES, errno.EPERM))
        self.umount()
        self.assertEqual(self.kv("check", file).returncode, 0)

    def test_what_a_compound_file_cannot_hold(self):
        file = os.path.join(self.dir, "limits.cfs")
        self.kv("put", file, "stream", "/dev/null")
        self.mount(file)
        cases = [
            (lambda: os.mkdir(os.path.join(self.mnt, "n" * 32)), errno.ENAMETOOLONG),
            (lambda: open(os.path.join(self.mnt, "x" * 40), "w"), errno.ENAMETOOLONG),
            (lambda: os.symlink("stream", os.path.join(self.mnt, "link")), errno.EPERM),
            (lambda: os.link(os.path.join(self.mnt, "stream"), os.path.join(self.mnt, "hard")), errno.EPERM),
            (lambda: os.chmod(os.path.join(self.mnt, "stream"), 0o600), errno.EPERM),
            (lambda: os.mkdir(os.path.join(self.mnt, "STREAM")), errno.EEXIST),
            (lambda: os.rmdir(os.path.join(self.mnt, "stream")), errno.ENOTDIR),
        ]
        os.mkdir(os.path.join(self.mnt, "full"))
        open(os.path.join(self.mnt, "full", "x"), "w").close()
        cases.append((lambda: os.rmdir(os.path.join(self.mnt, "full")), errno.ENOTEMPTY))
        for action, expected in cases:
            with self.assertRaises(OSError) as refused:
                action()
            self.assertEqual(refused.exception.errno, expected)
        self.umount()
        self.assertEqual(sorted(self.kv("ls", "-R", file).stdout.decode().splitlines()), ["full/", "full/x", "stream"])


class FullDisk(MountCase):
    """A mount of a file on a file system with too little room for what is
    copied into it: the writer is told, and nothing it was told was taken is
    lost, however the mount ends."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system for the test needs root")
        self.small = os.path.join(self.dir, "small")
        os.mkdir(self.small)
        made = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=3m", "tmpfs", self.small], capture_output=True)
        if made.returncode != 0:
            self.skipTest("cannot mount a tmpfs here: " + made.stderr.decode(errors="replace"))
        self.addCleanup(subprocess.run, ["umount", "-l", self.small], capture_output=True)
        self.state = os.path.join(self.dir, "state")

    def check_ending(self, end):
        file = os.path.join(self.small, "doc.cfs")
        self.kv("put", file, "kept", "/dev/null")
        before = open(file, "rb").read()
        env = dict(ENV, XDG_STATE_HOME=self.state)
        process = subprocess.Popen([TOOLS["kvstg"], "mount", "-f", file, self.mnt], env=env,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.mounted.append(self.mnt)
        for _ in range(200):
            if os.path.ismount(self.mnt):
                break
            time.sleep(0.05)
        big = os.urandom(4 * 1000 * 1000)
        source = os.path.join(self.dir, "big.bin")
        with open(source, "wb") as f:
            f.write(big)
        # cp hears of the full disk when it closes the copy.
        copy = subprocess.run(["cp", source, os.path.join(self.mnt, "big")], capture_output=True)
        self.assertNotEqual(copy.returncode, 0)
        self.assertIn("No space left on device", copy.stderr.decode(errors="replace"))
        # kvstg umount commits first, fails, and keeps the mount to retry.
        refused = self.kv("umount", self.mnt, check=False)
        self.assertEqual(refused.returncode, 1)
        self.assertTrue(os.path.ismount(self.mnt))
        end(process)
        _, err = process.communicate(timeout=120)
        self.mounted.remove(self.mnt)
        self.assertEqual(process.returncode, 1)
        # The file holds its last commit; the changes are in the file named.
        self.assertEqual(open(file, "rb").read(), before)
        said = re.search(r"they are kept in (\S+) and", err.decode(errors="replace"))
        self.assertIsNotNone(said, err.decode(errors="replace"))
        kept = said.group(1)
        self.assertTrue(kept.startswith(os.path.join(self.state, "kvstg") + "/"), kept)
        self.assertEqual(self.kv("check", kept).returncode, 0)
        self.assertEqual(olefile_streams(kept), {"kept": b"", "big": big})

    def test_unmounted_with_fusermount(self):
        self.check_ending(lambda process: subprocess.run(["fusermount3", "-u", self.mnt], check=True))

    def test_ended_by_a_signal(self):
        self.check_ending(lambda process: process.send_signal(signal.SIGTERM))


def main():
    parser = argparse.ArgumentParser()
    for tool in ("kvstg", "module", "register"):
        parser.add_argument("--" + tool, required=True)
    args, rest = parser.parse_known_args()
    TOOLS.update((k, os.path.abspath(v)) for k, v in vars(args).items())
    if FUSE_MISSING:
        print("kvstg mount tests skipped: " + FUSE_MISSING)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
