"""Opening a memory through the OrrinDB constructor."""
import os

import pytest

import orrindb


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "caller.db")


def test_unknown_telemetry_word_opens_nothing(path):
    with pytest.raises(ValueError) as e:
        orrindb.OrrinDB(path, telemetry="verbose")
    assert str(e.value) == "unknown telemetry mode 'verbose' (off|aggregate|full)"
    assert os.listdir(os.path.dirname(path)) == []
    # The word is quoted exactly as given.
    with pytest.raises(ValueError, match=r"^unknown telemetry mode ' loud ' \(off\|aggregate\|full\)$"):
        orrindb.OrrinDB(path, telemetry=" loud ")


@pytest.mark.parametrize("kwargs, parameter", [
    ({"ns": None}, "ns"),
    ({"actor": None}, "actor"),
    ({"telemetry": None}, "telemetry"),
    ({"index_text": 1}, "index_text"),
    ({"passphrase": 7}, "passphrase"),
    ({"ns": b"bytes"}, "ns"),
])
def test_argument_types_are_type_errors_naming_the_parameter(path, kwargs, parameter):
    with pytest.raises(TypeError, match=f"'{parameter}'"):
        orrindb.OrrinDB(path, **kwargs)
    assert os.listdir(os.path.dirname(path)) == []


def test_argument_shape_errors(path):
    with pytest.raises(TypeError, match="'path'"):
        orrindb.OrrinDB()
    with pytest.raises(TypeError, match="'path'"):
        orrindb.OrrinDB(None)
    with pytest.raises(TypeError, match="'colour'"):
        orrindb.OrrinDB(path, colour="blue")
    with pytest.raises(TypeError):
        orrindb.OrrinDB(path, "ns", None, "actor", "off", None, "surplus")


def test_nul_in_path_is_refused(tmp_path):
    with pytest.raises(ValueError, match="NUL"):
        orrindb.OrrinDB(str(tmp_path / "a.db") + "\0.evil")
    assert os.listdir(tmp_path) == []
