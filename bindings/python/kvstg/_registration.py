"""Registering the component in the user's registry (the file that
KVSTG_REGISTRY names, else $XDG_DATA_HOME/kvstg/registry)."""

import os
import shutil
import subprocess

from . import _kvstg


def _default_module():
    """The component this package was built with, or the installed one."""
    path = os.environ.get("KVSTG_MODULE")
    if path:
        return path
    try:
        from . import _build_config
        if os.path.exists(_build_config.MODULE):
            return _build_config.MODULE
    except ImportError:
        pass
    if shutil.which("pkg-config"):
        found = subprocess.run(["pkg-config", "--variable=module", "kvstg"], capture_output=True, text=True)
        if found.returncode == 0 and found.stdout.strip():
            return found.stdout.strip()
    raise FileNotFoundError("no kvStg component found: pass module_path, or set KVSTG_MODULE")


def register(module_path=None):
    """Registers the component module (by default the one this package was
    built with) by calling its DllRegisterServer; returns its path."""
    path = os.path.abspath(module_path or _default_module())
    _kvstg.register_module(path, False)
    return path


def unregister(module_path=None):
    """Removes the module's registration (DllUnregisterServer)."""
    path = os.path.abspath(module_path or _default_module())
    _kvstg.register_module(path, True)
    return path
