"""Values through the stream members: typed records of nested lists of
every supported type, raw values read into the type a by-reference
argument names, and text fields."""

import array
import datetime
import decimal
import random

import pytest


def test_variant_round_trip_of_nested_lists(stream):
    value = [1, -2, 2 ** 31 - 1, 2.5, True, False, "text", "", None,
             datetime.datetime(2024, 2, 29, 13, 45, 30), decimal.Decimal("12.3456"),
             [1, [2, [3, "deep"]]], (4.5, "tuple")]
    stream.VariantPut(0, value)
    got = stream.VariantGet(0, None)
    expected = (1, -2, 2 ** 31 - 1, 2.5, True, False, "text", "", None,
                datetime.datetime(2024, 2, 29, 13, 45, 30), decimal.Decimal("12.3456"),
                (1, (2, (3, "deep"))), (4.5, "tuple"))
    assert got == expected


def test_a_value_without_a_stored_form_is_refused(stream):
    import kvstg
    with pytest.raises(kvstg.com_error) as caught:
        stream.VariantPut(0, [1, 2 ** 40])  # a 64-bit integer has no typed record
    assert caught.value.excepinfo[5] == 0x80040000 + 32111 - 2 ** 32
    assert stream.GetSize() == 0


@pytest.mark.parametrize("value, message", [
    (decimal.Decimal("922337203685477.5808"), "currency runs from -922337203685477.5808 to 922337203685477.5807"),
    (decimal.Decimal("-922337203685477.5809"), "currency runs from"),
    (decimal.Decimal("922337203685477.58075"), "currency runs from"),  # rounds past the top
    (decimal.Decimal("Infinity"), "currency runs from"),
    (decimal.Decimal("-1E+999999"), "currency runs from"),
    (2 ** 63, "integers run from -9223372036854775808 to 9223372036854775807"),
    (-2 ** 63 - 1, "integers run from"),
    (datetime.datetime(99, 12, 31), "dates run from 100-01-01 to 9999-12-31"),
])
def test_numbers_out_of_range_raise_overflow_error_naming_the_range(stream, value, message):
    with pytest.raises(OverflowError, match=message):
        stream.VariantPut(0, [1, value])
    assert stream.GetSize() == 0


def test_the_ends_of_the_ranges_are_stored_exactly(stream):
    ends = [decimal.Decimal("922337203685477.5807"), decimal.Decimal("-922337203685477.5808"),
            datetime.datetime(100, 1, 1), datetime.datetime(9999, 12, 31, 23, 59, 59)]
    stream.VariantPut(0, ends)
    assert stream.VariantGet(0, None) == tuple(ends)
    # Currency rounds to the nearest ten-thousandth, half to even.
    stream.VariantPut(0, [decimal.Decimal("1.00005"), decimal.Decimal("1.00015")])
    assert stream.VariantGet(0, None) == (decimal.Decimal("1.0000"), decimal.Decimal("1.0002"))
    with pytest.raises(ValueError, match="must be a number"):
        stream.VariantPut(0, decimal.Decimal("NaN"))


def test_random_nested_values_round_trip(stream):
    rng = random.Random(7)

    def value(depth):
        kind = rng.randrange(8 if depth < 3 else 7)
        if kind == 0:
            return rng.randrange(-2 ** 31, 2 ** 31)
        if kind == 1:
            return rng.uniform(-1e9, 1e9)
        if kind == 2:
            return "".join(rng.choice("abcxyz 01") for _ in range(rng.randrange(20)))
        if kind == 3:
            return rng.random() < 0.5
        if kind == 4:
            return datetime.datetime(1990 + rng.randrange(60), 1 + rng.randrange(12), 1 + rng.randrange(28),
                                     rng.randrange(24), rng.randrange(60), rng.randrange(60))
        if kind == 5:
            return decimal.Decimal(rng.randrange(-10 ** 9, 10 ** 9)).scaleb(-4)
        if kind == 6:
            return None
        return [value(depth + 1) for _ in range(rng.randrange(4))]

    def as_read(v):
        return tuple(as_read(x) for x in v) if isinstance(v, list) else v

    for _ in range(50):
        v = [value(0) for _ in range(rng.randrange(1, 6))]
        stream.SetSize(0)
        stream.VariantPut(0, v)
        assert stream.VariantGet(0, None) == as_read(v)


@pytest.mark.parametrize("written, template, expected", [
    (123456, 0, 123456),
    (2.25, 0.0, 2.25),
    ("hello", "x" * 5, "hello"),
    (array.array("i", [1, 2, 3]), array.array("i", [0, 0, 0]), (1, 2, 3)),
    (array.array("d", [0.5, 1.5]), array.array("d", [0, 0]), (0.5, 1.5)),
    (b"\x01\x02\x03", b"\x00\x00\x00", b"\x01\x02\x03"),
])
def test_raw_values_read_as_the_reference_asks(stream, written, template, expected):
    stream.Put(0, written)
    assert stream.Get(0, template) == expected


def test_text_fields(stream, c):
    stream.PutString("quoted, with comma", 8, 1)
    stream.PutString("42", 3, 0)
    stream.Seek(0, c.STG_STREAM_SEEK_SET)
    assert stream.GetString("") == "quoted, with comma"
    assert stream.GetString("") == "42"
