"""One rule for a parameter's value on both paths into a document: a value
stored in the document text and the same value given to the ModelParams
setter are taken alike (and read back alike) or refused alike, for every
parameter of the table and every kind of JSON value."""

import json
import math

import pytest

import Corvex
from model_params_reference import PRE, ROWS, TOP

ModelParams = Corvex.ModelParams

# JSON texts of every kind, with the edges of every number type: the document
# path parses the text itself, the setter gets what Python's json module makes
# of it (an int for any integer literal, however large).
VALUES = [
    "0", "3", "-3", "3.0", "-0.0", "3.5", "-0.5", "1e-320",
    "2147483647", "2147483648", "-2147483648", "-2147483649", "2147483648.0",
    "9223372036854775807", "9223372036854775808", "-9223372036854775809",
    "18446744073709551615", "18446744073709551616", "1e19", "1.8446744073709552e19",
    "340282356779733661637539395458142568448", "3.4028234663852886e38", "3.5e38", "1e300",
    "1" + "0" * 400,
    "true", "false", "null", '"3"', '"x"',
    "[]", "[3]", "[3.0]", "[-1]", "[3.5]", "[true]", '["a"]', "[null]", "[[1]]", "[[[1]]]", "[[[1.5]]]",
    "[18446744073709551616]", "[1e39]",
    "{}", '{"a": [1]}', '{"a": 1}', '{"a": [1.5]}', '{"a": [true]}', '{"a": 18446744073709551616}',
    '{"a": [-9223372036854775809, 1e19]}',
]


def document_text(name, section, text):
    if section == TOP:
        return '{"%s": %s}' % (name, text)
    return '{"%s": [{"%s": %s}]}' % (section, name, text)


def empty_document(section):
    return "{}" if section == TOP else '{"%s": [{}]}' % section


def outcome(read):
    """("taken", value) or ("refused",): what a path made of the value."""
    try:
        return ("taken", read())
    except (RuntimeError, TypeError, ValueError, OverflowError):
        return ("refused",)


def through_document(name, section, text):
    def read():
        value = getattr(ModelParams(document_text(name, section, text)), name)
        return value[0] if section == PRE else value
    return outcome(read)


def through_setter(name, section, text):
    def read():
        value = json.loads(text)
        p = ModelParams(empty_document(section))
        setattr(p, name, [value] if section == PRE else value)
        stored = getattr(p, name)
        return stored[0] if section == PRE else stored
    return outcome(read)


def same(a, b):
    """Equal values of equal Python types, lists and dicts entry by entry."""
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


@pytest.mark.parametrize("name, section, value_type", [row[:3] for row in ROWS], ids=[row[0] for row in ROWS])
def test_a_value_is_taken_or_refused_alike_by_the_document_and_the_setter(name, section, value_type):
    differences = []
    for text in VALUES:
        stored = through_document(name, section, text)
        written = through_setter(name, section, text)
        if stored[0] != written[0] or (stored[0] == "taken" and not same(stored[1], written[1])):
            differences.append(f"{text[:40]}: document {stored!r}, setter {written!r}")
    assert not differences, f"{name} ({value_type}):\n" + "\n".join(differences)


PER_INPUT = [row[0] for row in ROWS if row[1] == PRE]


@pytest.mark.parametrize("name", PER_INPUT)
@pytest.mark.parametrize("container", [{}, {0: 1}, {"InputH": 1}, {1}, frozenset(), {}.keys()],
                         ids=["empty-dict", "dict", "text-keyed-dict", "set", "frozenset", "keys"])
def test_a_per_input_setter_refuses_a_mapping_or_set_for_its_entries(name, container):
    # The document holds one value per input in a list; a mapping (or its
    # keys) and a set have no order that would say which input an entry is for.
    p = ModelParams(json.dumps({"PRE_PROCESS": [{}, {}]}))
    before = str(p)
    with pytest.raises(TypeError, match=f"{name} .*one entry per PRE_PROCESS element"):
        setattr(p, name, container)
    assert str(p) == before and not p.dirty


def test_a_per_input_setter_still_takes_any_ordered_iterable_and_fewer_entries_than_inputs():
    p = ModelParams(json.dumps({"PRE_PROCESS": [{"InputH": 7}, {"InputH": 9}]}))
    p.InputH = (h for h in [224])
    assert p.InputH == [224, 9]
    p.InputH = range(300, 302)
    assert p.InputH == [300, 301]
