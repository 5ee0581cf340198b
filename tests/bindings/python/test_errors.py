"""Failures as a Python user meets them: com_error carrying the
component's message and source, and clear exceptions for bad arguments
and released objects, never a crash."""

import os
import subprocess
import sys

import pytest

import kvstg

DISP_E_EXCEPTION = -2147352567


def test_own_error_reaches_python_with_message_and_source(root):
    with pytest.raises(kvstg.com_error) as caught:
        root.Directory(-1, 0)
    error = caught.value
    assert error.hresult == DISP_E_EXCEPTION
    wcode, source, description, helpfile, helpcontext, scode = error.excepinfo
    assert scode == 0x80040000 + 31001 - 2 ** 32
    assert source and "kStorage" in source
    assert description.startswith("The index value does not correspond to an existing item.")


def test_platform_failure_keeps_its_code_and_says_what_and_where(root, factory, c, tmp_path):
    # (call, code, description): the platform's message for the code and the
    # path or element involved (the object's own name where the call names none).
    missing = str(tmp_path / "such.cfs")
    below = str(tmp_path / "no" / "such.cfs")  # a folder on the way is missing
    cases = [
        (lambda: root.OpenStream("missing", c.STG_READ + c.STG_SHARE_EXCLUSIVE), c.STG_E_FILENOTFOUND,
         "File or element could not be found: missing"),
        (lambda: factory.OpenStorageFile(missing, c.STG_READ + c.STG_SHARE_EXCLUSIVE), c.STG_E_FILENOTFOUND,
         "File or element could not be found: " + missing),
        (lambda: factory.OpenStorageFile(below, c.STG_READ + c.STG_SHARE_EXCLUSIVE), c.STG_E_PATHNOTFOUND,
         "The path could not be found: " + below),
        (lambda: root.CreateStream("bad:name", c.STG_READWRITE + c.STG_SHARE_EXCLUSIVE), c.STG_E_INVALIDNAME,
         "The name is not valid: bad:name"),
        (lambda: root.Commit(99), c.STG_E_INVALIDFLAG, "Invalid flag error: " + str(tmp_path / "test.cfs")),
    ]
    for call, code, description in cases:
        with pytest.raises(kvstg.com_error) as caught:
            call()
        error = caught.value
        assert (error.hresult, error.strerror) == (DISP_E_EXCEPTION, "Exception occurred.")
        assert (error.excepinfo[5], error.excepinfo[2]) == (code, description)
        assert description in str(error)


def test_a_class_that_is_not_registered_says_how_to_register_it(tmp_path):
    # A registry of its own, with nothing in it.
    script = ("import kvstg\n"
              "try:\n"
              "    kvstg.Dispatch('kvStorage.kvStorage')\n"
              "except kvstg.com_error as e:\n"
              "    print(e.hresult, e.excepinfo[2])\n")
    env = dict(os.environ, KVSTG_REGISTRY=str(tmp_path / "empty-registry"))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=120)
    assert done.returncode == 0, done.stderr
    hresult, _, description = done.stdout.strip().partition(" ")
    assert hresult == str(-2147221005)  # CO_E_CLASSSTRING
    assert description.startswith("kvStorage.kvStorage is not registered for this user: kvstg.register() registers")


@pytest.mark.parametrize("call, exception", [
    (lambda s: s.Seek(1), TypeError),                   # too few
    (lambda s: s.Seek(1, 0, 2), TypeError),             # too many
    (lambda s: s.Seek("not a number", 0), kvstg.com_error),
    (lambda s: s.Seek(object(), 0), TypeError),         # no VARIANT form
    (lambda s: s.NoSuchMember, AttributeError),
    (lambda s: setattr(s, "EOF", 1), AttributeError),   # read-only
])
def test_bad_arguments(stream, call, exception):
    with pytest.raises(exception):
        call(stream)


def test_type_mismatch_names_the_argument(stream):
    with pytest.raises(kvstg.com_error) as caught:
        stream.Seek(1, "zero")
    assert caught.value.argerror == 1


def test_released_object_refuses_use(stream):
    kvstg.release(stream)
    with pytest.raises(ValueError, match="released"):
        stream.GetSize()
    assert "released" in repr(stream)


def test_unknown_class():
    with pytest.raises(kvstg.com_error):
        kvstg.Dispatch("No.Such.Class")
    with pytest.raises(TypeError):
        kvstg.Dispatch(42)


def test_constants_from_the_type_library():
    c = kvstg.constants
    assert len(c) == 73
    assert c.STG_READWRITE == 2 and c.STG_TRANSACTED == 65536 and c.STG_E_INVALIDINDEX == 31001
    assert "STG_SHARE_EXCLUSIVE" in dir(c)
    assert c.doc("STG_CREATE") == "Create"
    with pytest.raises(AttributeError):
        c.NO_SUCH_CONSTANT
