"""The build backend of the kvstg package: builds the extension, the
platform library and the component with the project's CMake build (Release)
and packs them with the pure-Python layer into one wheel. The libraries find
each other beside themselves ($ORIGIN), and kvstg.register() registers the
component the wheel carries."""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import zipfile

PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.environ.get("KVSTG_SOURCE_DIR") or os.path.dirname(os.path.dirname(PACKAGE_DIR))


def _version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(kvStg VERSION ([0-9.]+)", f.read()).group(1)


def _tag():
    python = "cp%d%d" % sys.version_info[:2]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, python, platform)


def _build():
    build = os.environ.get("KVSTG_WHEEL_BUILD_DIR") or os.path.join(SOURCE_DIR, "build", "wheel")
    subprocess.run(["cmake", "-S", SOURCE_DIR, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DKVSTG_TESTS=OFF", "-DKVSTG_PYTHON_WHEEL=ON",
                    "-DKVSTG_PYTHON_EXECUTABLE=" + sys.executable], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "kvstg_python"], check=True, stdout=subprocess.DEVNULL)
    return build


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: kvstg\nVersion: %s\n"
            "Summary: Compound files and document property sets through the kvStg component, late bound\n"
            "Requires-Python: >=3.9\n" % version)


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = "kvstg-%s.dist-info" % _version()
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w") as f:
        f.write(_metadata(_version()))
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    build = _build()
    package = os.path.join(build, "python", "kvstg")
    files = {}
    for name in sorted(os.listdir(package)):
        if name.endswith(".py") and name != "_build_config.py" or name.startswith("_kvstg."):
            with open(os.path.join(package, name), "rb") as f:
                files["kvstg/" + name] = f.read()
    platform_lib = os.path.realpath(os.path.join(build, "lib", "libkvplatform.so"))
    soname = subprocess.run(["objdump", "-p", platform_lib], capture_output=True, text=True,
                            check=True).stdout.split("SONAME", 1)[1].split()[0]
    with open(platform_lib, "rb") as f:
        files["kvstg/" + soname] = f.read()
    with open(os.path.join(build, "lib", "libkvStg.so"), "rb") as f:
        files["kvstg/libkvStg.so"] = f.read()
    files["kvstg/_build_config.py"] = (b"# Written by the wheel build: the component beside this file.\nimport os\n"
                                       b"MODULE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "
                                       b"\"libkvStg.so\")\n")
    info = "kvstg-%s.dist-info" % version
    files[info + "/METADATA"] = _metadata(version).encode()
    files[info + "/WHEEL"] = ("Wheel-Version: 1.0\nGenerator: kvstg_wheel\nRoot-Is-Purelib: false\nTag: %s\n"
                              % _tag()).encode()
    record = []
    for name, data in files.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append("%s,sha256=%s,%d" % (name, digest, len(data)))
    record.append(info + "/RECORD,,")
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel = "kvstg-%s-%s.whl" % (version, _tag())
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel), "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            entry = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            entry.external_attr = (0o755 if name.endswith(".so") or ".so." in name else 0o644) << 16
            entry.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(entry, data)
    return wheel


def build_sdist(sdist_directory, config_settings=None):
    raise RuntimeError("the kvstg package is built from the project's source tree; build a wheel")
