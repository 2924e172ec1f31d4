"""The model file of save and load: round trips with real core bytes, atomic writes, and one
clear ValueError for each kind of corrupt or hostile file, fuzzed with hypothesis."""

import hashlib
import json
import os
import pathlib
import pickle
import struct
import tracemalloc

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _vantrel_core as vc
from vantrel import _model_file as mf


# The layout, written out here independently of the module.
MAGIC = b"VANTREL\x00"
KIND_CODES = {"regressor": 1, "classifier": 2}
DIGEST = 32
FUZZ_EXAMPLES = int(os.environ.get("VANTREL_FUZZ_EXAMPLES", "300"))

METADATA = {
    "params": {"n_estimators": 3, "learning_rate": 0.1, "early_stopping": "auto", "eval_set": None},
    "classes_": ["cat", "dog", "emu"],
    "feature_names_in_": ["a", "b", "\u00fcber"],
    "validation_loss_": [0.5, float("inf"), float("nan")],
    "verbose": False,
}


def assemble(core, *, metadata=None, kind=None, magic=MAGIC, version=1, metadata_length=None,
             core_length=None, trailing=b"", digest=None):
    """File bytes with any field overridden; the checksum is recomputed unless given, so that
    a hostile field reaches the check meant for it."""
    text = json.dumps(METADATA).encode() if metadata is None else metadata
    code = KIND_CODES[kind_of(core)] if kind is None else kind
    body = (magic + struct.pack("<HH", version, code)
            + struct.pack("<Q", len(text) if metadata_length is None else metadata_length) + text
            + struct.pack("<Q", len(core) if core_length is None else core_length) + core)
    return body + (hashlib.sha256(body).digest() if digest is None else digest) + trailing


def kind_of(core):
    return "classifier" if core[:7] == b"VNTRLC1" else "regressor"


def reseal(data):
    return data[:-DIGEST] + hashlib.sha256(data[:-DIGEST]).digest()


@pytest.fixture(scope="module")
def cores():
    """Core bytes of a regressor and of two- and three-class classifiers, fitted on
    seeded data with missing values."""
    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    X[::7, 2] = np.nan
    score = X[:, 0] - X[:, 1]
    options = dict(n_estimators=3, max_depth=2, min_samples_leaf=4)
    regressor = vc.VantrelRegressorCore(**options)
    regressor.fit(X, score)
    result = {"regressor": regressor.to_bytes()}
    for name, labels in [("classifier K=2", score > 0), ("classifier K=3", np.digitize(score, [-0.5, 0.5]))]:
        classifier = vc.VantrelClassifierCore(**options)
        classifier.fit(X, labels.astype(np.int64))
        result[name] = classifier.to_bytes()
    return result


@pytest.fixture(params=["regressor", "classifier K=2", "classifier K=3"])
def core(request, cores):
    return cores[request.param]


@pytest.fixture
def regressor_core(cores):
    return cores["regressor"]


def read_bytes(tmp_path, data):
    path = tmp_path / "model.vantrel"
    path.write_bytes(data)
    return mf.read_model_file(path)


def same_metadata(a, b):
    # Through JSON text, since NaN is not equal to itself.
    return json.dumps(a) == json.dumps(b)


# --- round trips and writing ---------------------------------------------------------------


@pytest.mark.parametrize("as_path", [str, pathlib.Path], ids=["str", "Path"])
def test_round_trip(tmp_path, core, as_path):
    path = as_path(tmp_path / "model.vantrel")
    mf.write_model_file(path, kind_of(core), METADATA, core)
    kind, metadata, core_back = mf.read_model_file(path)
    assert (kind, core_back) == (kind_of(core), core)
    assert same_metadata(metadata, METADATA)
    assert type(core_back) is bytes
    cls = vc.VantrelClassifierCore if kind == "classifier" else vc.VantrelRegressorCore
    assert cls.from_bytes(core_back).to_bytes() == core


def test_written_bytes_follow_the_layout(tmp_path, core):
    path = tmp_path / "model.vantrel"
    mf.write_model_file(path, kind_of(core), METADATA, core)
    data = path.read_bytes()
    assert data[:12] == MAGIC + struct.pack("<HH", 1, KIND_CODES[kind_of(core)])
    (length,) = struct.unpack_from("<Q", data, 12)
    assert json.loads(data[20:20 + length]) is not None
    assert data == assemble(core, metadata=data[20:20 + length])


def test_overwrite_replaces_the_file_and_leaves_no_temporary(tmp_path, cores):
    path = tmp_path / "model.vantrel"
    path.write_bytes(b"an older file")
    mf.write_model_file(path, "classifier", {"n": 1}, cores["classifier K=2"])
    assert mf.read_model_file(path) == ("classifier", {"n": 1}, cores["classifier K=2"])
    assert os.listdir(tmp_path) == ["model.vantrel"]


def test_failed_write_keeps_the_old_file(tmp_path, monkeypatch, regressor_core):
    path = tmp_path / "model.vantrel"
    mf.write_model_file(path, "regressor", {"old": True}, regressor_core)
    before = path.read_bytes()

    def failing_fsync(descriptor):
        raise OSError("disk full")

    monkeypatch.setattr(os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="disk full"):
        mf.write_model_file(path, "regressor", {"old": False}, regressor_core)
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["model.vantrel"]


def test_written_file_mode_follows_the_umask(tmp_path, regressor_core):
    previous = os.umask(0o027)
    try:
        mf.write_model_file(tmp_path / "model.vantrel", "regressor", {}, regressor_core)
    finally:
        os.umask(previous)
    assert (tmp_path / "model.vantrel").stat().st_mode & 0o777 == 0o640


WRITE_ERRORS = {
    "unknown kind": ("booster", {}, "regressor", ValueError, "unknown model kind 'booster'"),
    "kind mismatch":
        ("classifier", {}, "regressor", ValueError, "kind mismatch: the file is a classifier but its core block holds a regressor"),
    "not a core": ("regressor", {}, b"PK\x03\x04", ValueError, "not a regressor core"),
    "metadata not a dict": ("regressor", [1, 2], "regressor", TypeError, "metadata must be a dict"),
    "metadata value not JSON":
        ("regressor", {"x": object()}, "regressor", TypeError, "not JSON serializable"),
    "metadata too large":
        ("regressor", {"x": "a" * mf.MAX_METADATA_BYTES}, "regressor", ValueError, "exceeds the limit"),
    "metadata of too many values":
        ("regressor", {"x": [0] * mf.MAX_METADATA_VALUES}, "regressor", ValueError, "values exceeds the limit"),
    "core not bytes": ("regressor", {}, bytearray(b"VNTRLR1"), TypeError, "core must be bytes"),
}


@pytest.mark.parametrize("case", sorted(WRITE_ERRORS), ids=str)
def test_write_rejects_bad_arguments_and_writes_nothing(tmp_path, cores, case):
    kind, metadata, core, error, message = WRITE_ERRORS[case]
    core = cores[core] if isinstance(core, str) else core
    with pytest.raises(error, match=message):
        mf.write_model_file(tmp_path / "model.vantrel", kind, metadata, core)
    assert os.listdir(tmp_path) == []


# --- corrupt and hostile files ---------------------------------------------------------------


def truncations(core):
    """(cut, message) for a cut at every field boundary and inside each fixed-width field."""
    m = len(json.dumps(METADATA).encode())
    c = len(core)
    return [
        (0, r"ends inside the magic \(0 of 8 bytes\)"),
        (5, r"ends inside the magic \(5 of 8 bytes\)"),
        (8, r"ends inside the format version \(0 of 2"),
        (9, r"ends inside the format version \(1 of 2"),
        (10, r"ends inside the kind \(0 of 2"),
        (12, r"ends inside the metadata length \(0 of 8"),
        (19, r"ends inside the metadata length \(7 of 8"),
        (20, rf"metadata length {m} runs past the end of the file \(0 bytes left\)"),
        (20 + m - 1, rf"metadata length {m} runs past the end of the file \({m - 1} bytes left\)"),
        (20 + m, r"ends inside the core length \(0 of 8"),
        (28 + m, rf"core length {c} runs past the end of the file \(0 bytes left\)"),
        (28 + m + c - 1, rf"core length {c} runs past the end"),
        (28 + m + c, r"ends inside the checksum \(0 of 32"),
        (28 + m + c + 31, r"ends inside the checksum \(31 of 32"),
    ]


def test_truncation_at_every_field_boundary(tmp_path, core):
    data = assemble(core)
    for cut, message in truncations(core):
        with pytest.raises(ValueError, match=message):
            read_bytes(tmp_path, data[:cut])


def test_truncation_at_random_points(tmp_path, core):
    data = assemble(core)
    for cut in np.random.default_rng(1).integers(0, len(data), size=40):
        with pytest.raises(ValueError, match="truncated|runs past the end"):
            read_bytes(tmp_path, data[:cut])


def corruptions(core):
    """Files that are wrong in one way each, with the checksum made to match, and the error
    each must give."""
    other = b"VNTRLC1" if kind_of(core) == "regressor" else b"VNTRLR1"
    kind = kind_of(core)
    size = len(assemble(core))
    cases = {
        "bad magic":
            (assemble(core, magic=b"VANTREL\x01"), r"not a Vantrel model file \(bad magic\)"),
        "short file of other bytes": (b"PK\x03", r"bad magic"),
        "pickle": (pickle.dumps(METADATA), r"bad magic"),
        "bare core bytes": (core, r"bad magic"),
        "version 0": (assemble(core, version=0), r"unsupported model file version 0 "),
        "version 2": (assemble(core, version=2), r"unsupported model file version 2 "),
        "version 65535": (assemble(core, version=65535), r"unsupported model file version 65535"),
        "kind 0": (assemble(core, kind=0), r"unknown model kind code 0 "),
        "kind 3": (assemble(core, kind=3), r"unknown model kind code 3 "),
        "kind of the other core":
            (assemble(core, kind=3 - KIND_CODES[kind]), r"kind mismatch: the file is a"),
        "core of the other kind":
            (assemble(other + core[7:], kind=KIND_CODES[kind]), rf"kind mismatch: the file is a {kind} but"),
        "empty core": (assemble(b"", kind=KIND_CODES[kind]), rf"not a {kind} core"),
        "core of other bytes":
            (assemble(b"\x00" * 40, kind=KIND_CODES[kind]), rf"not a {kind} core"),
        "metadata length 2^32-1":
            (assemble(core, metadata_length=2**32 - 1), r"metadata block of 4294967295 bytes exceeds the limit"),
        "metadata length 2^63":
            (assemble(core, metadata_length=2**63), r"metadata block of 9223372036854775808 bytes exceeds"),
        "metadata length 2^64-1": (assemble(core, metadata_length=2**64 - 1), r"exceeds the limit"),
        "metadata length one past the cap":
            (assemble(core, metadata_length=mf.MAX_METADATA_BYTES + 1), r"exceeds the limit"),
        "metadata length the file size":
            (assemble(core, metadata_length=size), rf"metadata length {size} runs past the end"),
        "core length 2^32-1":
            (assemble(core, core_length=2**32 - 1), r"core length 4294967295 runs past the end"),
        "core length 2^63":
            (assemble(core, core_length=2**63), r"core length 9223372036854775808 runs past the end"),
        "core length 2^64-1":
            (assemble(core, core_length=2**64 - 1), r"core length 18446744073709551615 runs past"),
        "core length one too large":
            (assemble(core, core_length=len(core) + 1), r"ends inside the checksum \(31 of 32"),
        "core length one too small":
            (assemble(core, core_length=len(core) - 1), r"trailing bytes: 1 after the checksum"),
        "one trailing byte":
            (assemble(core, trailing=b"\x00"), r"trailing bytes: 1 after the checksum"),
        "file written twice":
            (assemble(core) * 2, rf"trailing bytes: {size} after the checksum, which should end the file at byte {size}$"),
        "wrong checksum": (assemble(core, digest=bytes(DIGEST)), r"checksum mismatch"),
        "metadata not UTF-8":
            (assemble(core, metadata=b'{"a": "\xff"}'), r"metadata is not valid UTF-8 \(invalid start byte at byte 7\)"),
        "metadata a lone surrogate byte sequence":
            (assemble(core, metadata=b'{"a": "\xed\xa0\x80"}'), r"not valid UTF-8"),
        "metadata empty":
            (assemble(core, metadata=b""), r"metadata is not a valid JSON object \(Expecting value"),
        "metadata cut short":
            (assemble(core, metadata=b'{"a": [1,'), r"not a valid JSON object \(Expecting value"),
        "metadata a list":
            (assemble(core, metadata=b"[1, 2]"), r"not a valid JSON object \(its top level is not an object\)"),
        "metadata a string":
            (assemble(core, metadata=b'"text"'), r"its top level is not an object"),
        "metadata with trailing text":
            (assemble(core, metadata=b'{"a": 1} x'), r"not a valid JSON object \(Extra data"),
        "metadata with a repeated key":
            (assemble(core, metadata=b'{"a": {"b": 1, "b": 2}}'), r"not a valid JSON object \(duplicate key 'b'\)"),
        "metadata of too many values":
            (assemble(core, metadata=b'{"a":[' + b"[]," * mf.MAX_METADATA_VALUES + b"0]}"), rf"metadata of up to {2 * mf.MAX_METADATA_VALUES + 4} values exceeds the limit of {mf.MAX_METADATA_VALUES} values"),
        "metadata nested too deeply":
            (assemble(core, metadata=b"{\"a\": " + b"[" * 100000 + b"]" * 100000 + b"}"), r"not a valid JSON object \(nested too deeply\)"),
    }
    return cases


@pytest.mark.parametrize("case", list(corruptions(b"VNTRLR1" + bytes(40))), ids=str)
def test_each_corruption_gives_its_error(tmp_path, core, case):
    data, message = corruptions(core)[case]
    path = tmp_path / "model.vantrel"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message) as caught:
        mf.read_model_file(path)
    assert str(caught.value).startswith(f"{path}: ")


def test_hostile_lengths_cost_no_memory(tmp_path, regressor_core):
    for length in [2**32 - 1, 2**63, 2**64 - 1]:
        for field in ["metadata_length", "core_length"]:
            result, peak = traced_read(tmp_path, assemble(regressor_core, **{field: length}))
            assert isinstance(result, ValueError) and peak < 256 * 1024


def test_every_flipped_bit_after_the_header_is_caught_by_the_checksum(tmp_path, core):
    # The lengths at 12 and 20 + M are left out: a changed length is a structural fault.
    data = assemble(core)
    m = len(json.dumps(METADATA).encode())
    lengths = set(range(12, 20)) | set(range(20 + m, 28 + m))
    for position in sorted(set(range(12, len(data))) - lengths):
        corrupt = bytearray(data)
        corrupt[position] ^= 1 << (position % 8)
        with pytest.raises(ValueError, match="checksum mismatch"):
            read_bytes(tmp_path, bytes(corrupt))


def test_the_costliest_metadata_within_the_caps_stays_within_the_stated_memory(tmp_path,
                                                                              regressor_core):
    """Blocks at both caps of the values that parsing makes largest, the rest of the bytes one
    string of 4-byte characters' width (decoded and parsed); and a block over the values cap,
    refused before it is parsed."""
    values, size = mf.MAX_METADATA_VALUES, mf.MAX_METADATA_BYTES

    def padded(head, tail):
        room = size - len(head) - len(tail) - 6
        return head + b'"' + b"x" * room + "\U0001F600".encode() + b'"' + tail

    blocks = {
        "one wide string": padded(b'{"a":', b"}"),
        "empty lists": padded(b'{"a":[' + b"[]," * (values // 2 - 4), b"]}"),
        "empty objects": padded(b'{"a":[' + b"{}," * (values // 2 - 4), b"]}"),
        "short strings": padded(b'{"a":[' + b'"ab",' * (values - 8), b"]}"),
        "keys": padded(b"{" + b"".join(b'"%05x":0,' % i for i in range(values // 2 - 4))
                       + b'"z":', b"}"),
    }
    for name, text in blocks.items():
        assert len(text) == size, name
        result, peak = traced_read(tmp_path, assemble(regressor_core, metadata=text))
        assert isinstance(result, tuple) and peak < mf.MAX_METADATA_MEMORY, (name, peak)
    over = b'{"a":[' + b"[]," * (size // 3 - 4) + b"0]}"
    result, peak = traced_read(tmp_path, assemble(regressor_core, metadata=over))
    assert "values exceeds the limit" in str(result) and peak < 2 * len(over) + 2**20


def test_special_files_are_refused_without_waiting(tmp_path):
    import socket

    fifo, sock = tmp_path / "fifo", tmp_path / "socket"
    os.mkfifo(fifo)  # no writer: opening it for reading would wait for one
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(sock))
    try:
        for path, what in [(tmp_path, "a directory"), (fifo, "a FIFO"), (sock, "a socket"),
                           ("/dev/null", "a character device")]:
            with pytest.raises(ValueError, match=rf"^{path}: not a regular file \({what}\)$"):
                mf.read_model_file(path)
    finally:
        server.close()


def test_a_path_swapped_for_a_fifo_after_the_check_is_refused(tmp_path, regressor_core,
                                                              monkeypatch):
    path = tmp_path / "model.vantrel"
    path.write_bytes(assemble(regressor_core))
    os.mkfifo(tmp_path / "fifo")
    real_open = os.open
    # The path checked is a file; the one then opened is the FIFO.
    monkeypatch.setattr(os, "open", lambda name, *args: real_open(tmp_path / "fifo", *args))
    with pytest.raises(ValueError, match=r"not a regular file \(a FIFO\)"):
        mf.read_model_file(path)


def test_missing_file_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        mf.read_model_file(tmp_path / "absent.vantrel")


# --- fuzzing ------------------------------------------------------------------------------


def traced_read(tmp_path, data):
    """The result of reading `data` from a file, or the ValueError it raised, and the peak of
    the memory that Python allocated meanwhile."""
    path = tmp_path / "fuzzed.vantrel"
    path.write_bytes(data)
    tracemalloc.start()
    try:
        result = mf.read_model_file(path)
    except ValueError as error:
        assert str(error).startswith(f"{path}: ")
        result = error
    finally:
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
    return result, peak


positions = st.integers(min_value=0, max_value=2**16)
mutations = st.one_of(
    st.tuples(st.just("flip"), positions, st.integers(0, 7)),
    st.tuples(st.just("set"), positions, st.integers(0, 255)),
    st.tuples(st.just("insert"), positions, st.binary(min_size=1, max_size=16)),
    st.tuples(st.just("delete"), positions, st.integers(1, 16)),
    st.tuples(st.just("truncate"), positions, st.none()),
    st.tuples(st.just("u64"), positions, st.sampled_from([0, 1, 2**31, 2**32 - 1, 2**63, 2**64 - 1])),
)


def json_containers(inner):
    return st.lists(inner, max_size=4) | st.dictionaries(st.text(max_size=4), inner, max_size=4)


json_values = st.recursive(
    st.none() | st.booleans() | st.floats() | st.integers() | st.text(max_size=8),
    json_containers, max_leaves=20)
metadata_blocks = st.one_of(
    st.binary(max_size=64),
    st.text(max_size=32).map(str.encode),
    json_values.map(lambda value: json.dumps(value).encode()),
)


def mutate(data, mutation):
    kind, position, value = mutation
    out = bytearray(data)
    position %= len(out) + 1
    if kind == "flip" and position < len(out):
        out[position] ^= 1 << value
    elif kind == "set" and position < len(out):
        out[position] = value
    elif kind == "insert":
        out[position:position] = value
    elif kind == "delete":
        del out[position:position + value]
    elif kind == "truncate":
        del out[position:]
    elif kind == "u64":
        out[position:position + 8] = struct.pack("<Q", value)
    return bytes(out)


def check_read(tmp_path, data):
    """A clean ValueError naming the file, or a result that is a consistent model file,
    within memory bounded by the file's size. Returns the kind read, or None."""
    result, peak = traced_read(tmp_path, data)
    assert peak < 64 * len(data) + 1024 * 1024
    if isinstance(result, ValueError):
        return None
    kind, metadata, core = result
    assert kind in KIND_CODES and isinstance(metadata, dict)
    assert core[:7] == (b"VNTRLC1" if kind == "classifier" else b"VNTRLR1")
    path = tmp_path / "rewritten.vantrel"
    mf.write_model_file(path, kind, metadata, core)
    again = mf.read_model_file(path)
    assert (again[0], again[2]) == (kind, core) and same_metadata(again[1], metadata)
    return kind


fuzz_settings = settings(max_examples=FUZZ_EXAMPLES, deadline=None,
                         suppress_health_check=[HealthCheck.too_slow])


@fuzz_settings
@given(index=st.sampled_from(["regressor", "classifier K=2", "classifier K=3"]),
       steps=st.lists(mutations, min_size=1, max_size=4), sealed=st.booleans())
def test_fuzzed_files_fail_cleanly(tmp_path_factory, cores, index, steps, sealed):
    # A resealed file gets past the checksum, so the later checks see the damage.
    data = assemble(cores[index])
    for step in steps:
        data = mutate(data, step)
    if sealed and len(data) >= DIGEST:
        data = reseal(data)
    check_read(tmp_path_factory.mktemp("fuzz"), data)


@fuzz_settings
@given(index=st.sampled_from(["regressor", "classifier K=2", "classifier K=3"]),
       text=metadata_blocks)
def test_fuzzed_metadata_fails_cleanly_or_loads(tmp_path_factory, cores, index, text):
    kind = check_read(tmp_path_factory.mktemp("fuzz"), assemble(cores[index], metadata=text))
    decoded = None
    try:
        decoded = json.loads(text.decode("utf-8"))
    except ValueError:
        pass
    if not isinstance(decoded, dict):
        assert kind is None
