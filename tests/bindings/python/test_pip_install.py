"""The package installs with pip into a virtual environment, from the
source tree and without a package index, and works there."""

import os
import subprocess
import venv


PACKAGE = os.path.join(os.path.dirname(__file__), "..", "..", "..", "bindings", "python")


def test_pip_install_into_a_virtual_environment(tmp_path):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONPATH", "ASAN_OPTIONS", "KVSTG_MODULE")}
    env["KVSTG_WHEEL_BUILD_DIR"] = os.environ.get("KVSTG_WHEEL_BUILD_DIR", str(tmp_path / "wheel-build"))
    env["KVSTG_REGISTRY"] = str(tmp_path / "registry")
    venv.create(tmp_path / "venv", with_pip=True)
    python = str(tmp_path / "venv" / "bin" / "python")
    done = subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", PACKAGE], env=env,
                          capture_output=True, text=True, timeout=900)
    assert done.returncode == 0, done.stderr
    script = ("import kvstg\n"
              "path = kvstg.register()\n"
              "assert path.startswith(%r), path\n"
              "c = kvstg.constants\n"
              "f = kvstg.Dispatch('kvStorage.kvStorage')\n"
              "root = f.CreateStorageFile(%r, c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE)\n"
              "root.CreateStream('s', c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE).VariantPut(-1, [1, 'two'])\n"
              "root.Commit(0)\n"
              "print('ok')\n" % (str(tmp_path / "venv"), str(tmp_path / "venv.cfs")))
    done = subprocess.run([python, "-c", script], env=env, cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "ok"
