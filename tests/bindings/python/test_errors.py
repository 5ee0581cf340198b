"""Failures as a Python user meets them: com_error carrying the
component's message and source, and clear exceptions for bad arguments
and released objects, never a crash."""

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


def test_platform_failure_keeps_its_code(root, c):
    with pytest.raises(kvstg.com_error) as caught:
        root.OpenStream("missing", c.STG_READ + c.STG_SHARE_EXCLUSIVE)
    assert caught.value.excepinfo[5] == c.STG_E_FILENOTFOUND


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
