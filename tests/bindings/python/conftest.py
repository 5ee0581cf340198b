"""The package as a user meets it: imported from the build, the component
registered in a registry of this run's own."""

import os
import sys
import tempfile

import pytest

_run = tempfile.TemporaryDirectory(prefix="kvstg-python-")
os.environ["KVSTG_REGISTRY"] = os.path.join(_run.name, "registry")

import kvstg  # noqa: E402

kvstg.register()

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "..", "examples")
sys.path.insert(0, EXAMPLES)


@pytest.fixture
def factory():
    return kvstg.Dispatch("kvStorage.kvStorage")


@pytest.fixture
def c():
    return kvstg.constants


@pytest.fixture
def root(factory, c, tmp_path):
    """A new transacted file opened for writing."""
    return factory.CreateStorageFile(str(tmp_path / "test.cfs"),
                                     c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE + c.STG_CREATE + c.STG_TRANSACTED)


@pytest.fixture
def stream(root, c):
    return root.CreateStream("data", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE)
