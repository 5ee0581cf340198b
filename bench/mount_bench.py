#!/usr/bin/python3
"""kvstg mount against kvstg's own commands on the same files, with the tools
people use on folders: `ls -l` of a 100,000-element storage through a fresh
mount against `kvstg ls -l` of the file (and against `ls -l` of a folder of
100,000 files on the same disk, which shows what `ls -l` costs by itself);
`find` and `cp -r` of a mounted office document and installer package against
`kvstg ls -R` and `kvstg export`. Medians of interleaved runs.

  mount_bench.py --kvstg KVSTG --register KVSTG_REGISTER --module LIBKVSTG --wide-file WIDE_FILE [--rounds N]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def timed(command, **kw):
    start = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, **kw)
    return time.perf_counter() - start


class Bench:
    def __init__(self, args, work):
        self.kvstg = args.kvstg
        self.work = work
        self.mnt = os.path.join(work, "mnt")
        os.mkdir(self.mnt)
        self.env = dict(os.environ, KVSTG_REGISTRY=os.path.join(work, "registry"), LC_ALL="C.UTF-8")
        subprocess.run([args.register, args.module], check=True, capture_output=True, env=self.env)

    def kv(self, *args):
        return [self.kvstg, *args]

    def through_mount(self, file, command):
        """Seconds `command` takes on a fresh read-only mount of `file`."""
        subprocess.run(self.kv("mount", "--read-only", file, self.mnt), check=True, env=self.env)
        try:
            return timed(command, env=self.env, cwd=self.work)
        finally:
            subprocess.run(self.kv("umount", self.mnt), check=True, env=self.env)


def office_document(folder):
    soffice = shutil.which("soffice")
    if soffice is None:
        return None
    text = os.path.join(folder, "report.txt")
    with open(text, "w") as f:
        for i in range(20000):
            f.write("Paragraph %d of a report that lives in a compound file.\n" % i)
    subprocess.run([soffice, "--headless", "-env:UserInstallation=file://" + os.path.join(folder, "lo-profile"),
                    "--convert-to", "doc", "--outdir", folder, text], capture_output=True, timeout=300)
    doc = os.path.join(folder, "report.doc")
    return doc if os.path.exists(doc) else None


def installer_package(folder):
    wixl = shutil.which("wixl")
    if wixl is None:
        return None
    files = []
    for i in range(40):
        name = "file%02d.bin" % i
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(50000))
        files.append(name)
    components = "\n".join(
        '<Component Id="C%d" Guid="6E1A6E0E-7B0B-4C39-8E0D-%012X"><File Id="F%d" Source="%s" /></Component>'
        % (i, i + 1, i, name) for i, name in enumerate(files))
    refs = "".join('<ComponentRef Id="C%d" />' % i for i in range(len(files)))
    source = os.path.join(folder, "product.wxs")
    with open(source, "w") as f:
        f.write("""<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="kvStg Bench" Language="1033" Version="1.0.0" Manufacturer="Bench"
           UpgradeCode="3A51A7A4-1D2B-4B5A-9B43-52A1F2A43B12">
    <Package InstallerVersion="200" Compressed="yes" />
    <Media Id="1" Cabinet="product.cab" EmbedCab="yes" />
    <Directory Id="TARGETDIR" Name="SourceDir"><Directory Id="ProgramFilesFolder">
      <Directory Id="INSTALLDIR" Name="kvStgBench">%s</Directory></Directory></Directory>
    <Feature Id="Main" Level="1">%s</Feature>
  </Product>
</Wix>
""" % (components, refs))
    msi = os.path.join(folder, "product.msi")
    subprocess.run([wixl, "-o", msi, source], capture_output=True, timeout=300, cwd=folder)
    return msi if os.path.exists(msi) else None


def report(name, figures, base):
    """One line per way of doing it: median seconds and the ratio to `base`."""
    print(name)
    for how, times in figures.items():
        median = statistics.median(times)
        ratio = median / statistics.median(figures[base]) if how != base else 1.0
        print(f"  {how:40} {median * 1000:9.1f} ms  {ratio:6.2f}x {base}")


def main():
    parser = argparse.ArgumentParser()
    for option in ("kvstg", "register", "module", "wide-file"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    if not os.path.exists("/dev/fuse") or shutil.which("fusermount3") is None:
        print("mount benchmark skipped: no /dev/fuse or fusermount3")
        return 0
    base = os.environ.get("KVSTG_BENCH_DIR") or None
    with tempfile.TemporaryDirectory(prefix="kvbench-mount-", dir=base) as work:
        bench = Bench(args, work)

        wide = os.path.join(work, "wide.cfs")
        subprocess.run([args.wide_file, wide, "100000"], check=True)
        plain = os.path.join(work, "plain")
        os.mkdir(plain)
        for i in range(100000):
            open(os.path.join(plain, "s%06d" % i), "wb").close()
        figures = {"kvstg ls -l": [], "ls -l through a fresh mount": [], "ls -l of a folder of 100,000 files": []}
        for _ in range(args.rounds):
            figures["kvstg ls -l"].append(timed(bench.kv("ls", "-l", wide), env=bench.env))
            figures["ls -l through a fresh mount"].append(bench.through_mount(wide, ["ls", "-l", bench.mnt]))
            figures["ls -l of a folder of 100,000 files"].append(timed(["ls", "-l", plain], env=bench.env))
        report("100,000 elements in one storage", figures, "kvstg ls -l")

        has_export = subprocess.run(bench.kv("export", "--help"), capture_output=True, env=bench.env).returncode == 0
        for label, make in (("office document", office_document), ("installer package", installer_package)):
            file = make(work)
            if file is None:
                print(f"{label}: skipped (its writer is not installed)")
                continue
            figures = {"kvstg ls -R": [], "find through a fresh mount": []}
            if has_export:
                figures.update({"kvstg export": [], "cp -r through a fresh mount": []})
            for i in range(args.rounds):
                figures["kvstg ls -R"].append(timed(bench.kv("ls", "-R", file), env=bench.env))
                figures["find through a fresh mount"].append(bench.through_mount(file, ["find", bench.mnt]))
                if has_export:
                    out = os.path.join(work, "export-%d" % i)
                    figures["kvstg export"].append(timed(bench.kv("export", file, out), env=bench.env))
                    copy = os.path.join(work, "copy-%d" % i)
                    figures["cp -r through a fresh mount"].append(
                        bench.through_mount(file, ["cp", "-r", bench.mnt, copy]))
                    shutil.rmtree(out)
                    shutil.rmtree(copy)
            report(f"{label} ({os.path.getsize(file)} bytes)", {k: v for k, v in figures.items() if "ls" in k or
                                                               "find" in k}, "kvstg ls -R")
            if has_export:
                report(f"{label}, every stream copied out",
                       {k: figures[k] for k in ("kvstg export", "cp -r through a fresh mount")}, "kvstg export")
        if not has_export:
            print("(this kvstg has no export command: the copies are left out)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
