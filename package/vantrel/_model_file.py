"""The model file of ``save`` and ``load``: the package's own fields as JSON beside the bytes of
the native core.

Layout, little-endian, without padding:

=========  =====  ===================================================
Offset     Width  Field
=========  =====  ===================================================
0          8      magic ``b"VANTREL\\x00"``
8          2      u16 format version, 1
10         2      u16 kind: 1 regressor, 2 classifier
12         8      u64 M, the length of the metadata block
20         M      metadata: a JSON object, UTF-8
20+M       8      u64 C, the length of the core block
28+M       C      the core's ``to_bytes``
28+M+C     32     SHA-256 of every byte before it
=========  =====  ===================================================

Reading parses fixed-width fields and JSON only, so a file cannot run code the way a pickle
can. Every stored length is checked against what is left of the file before anything is read
or allocated from it, so the core block costs at most its own size in memory. Parsed JSON takes
many times its text (an empty list is 3 bytes of text and over 60 of objects), so the metadata
block has two caps, its bytes and its values, counted on the bytes before they are parsed;
reading the largest block they let through holds at most :data:`MAX_METADATA_MEMORY` bytes.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import os
import secrets
import stat
import struct
from typing import IO, Any

__all__ = ["MAX_METADATA_BYTES", "MAX_METADATA_MEMORY", "MAX_METADATA_VALUES", "read_model_file",
           "write_model_file"]

MAGIC = b"VANTREL\x00"
VERSION = 1
_KIND_CODES = {"regressor": 1, "classifier": 2}
_KINDS = {code: kind for kind, code in _KIND_CODES.items()}
_CORE_MAGIC = {"regressor": b"VNTRLR1", "classifier": b"VNTRLC1"}
# Far above any real model's fields, yet a hostile block stays harmless.
MAX_METADATA_BYTES = 8 * 1024 * 1024
MAX_METADATA_VALUES = 2**19
# What parsing the metadata may hold at most, as measured on the costliest blocks within both
# caps: a text of non-ASCII (4 bytes a character) decoded and its string parsed, or values of
# the costliest kinds (empty containers, short strings, object keys).
MAX_METADATA_MEMORY = 128 * 1024 * 1024

_U16 = struct.Struct("<H")
_U64 = struct.Struct("<Q")
_DIGEST_SIZE = hashlib.sha256().digest_size


def write_model_file(
    path: str | os.PathLike[str], kind: str, metadata: dict[str, Any], core: bytes
) -> None:
    """Write a model file atomically.

    The file is written under a temporary name in the destination folder, flushed to disk and
    then renamed over `path`, so that a reader never sees a partial file and an existing file
    is replaced only by a complete one.

    Parameters
    ----------
    path : str or os.PathLike
        Destination file.
    kind : {"classifier", "regressor"}
        The kind of estimator whose state the file holds.
    metadata : dict
        The package's fields, of Python's JSON types: numpy scalars and arrays must be
        converted first (``.item()``, ``.tolist()``). Tuples come back as lists and keys as
        strings; NaN and the infinities round-trip, written as JSON's common extension.
    core : bytes
        The bytes of the native core's ``to_bytes``, whose magic must match `kind`.

    Raises
    ------
    ValueError
        If `kind` is unknown, `core` does not hold a model of that kind, or the metadata
        exceeds :data:`MAX_METADATA_BYTES` or :data:`MAX_METADATA_VALUES` once encoded.
    TypeError
        If `metadata` is not a dict, `core` is not bytes, or a metadata value is not JSON
        serialisable.
    OSError
        If the file cannot be written.
    """
    if kind not in _KIND_CODES:
        raise ValueError(f"unknown model kind {kind!r}: expected 'classifier' or 'regressor'")
    if not isinstance(metadata, dict):
        raise TypeError(f"metadata must be a dict, not {type(metadata).__name__}")
    if not isinstance(core, bytes):
        raise TypeError(f"core must be bytes, not {type(core).__name__}")
    reason = _core_mismatch(kind, core)
    if reason is not None:
        raise ValueError(reason)
    text = json.dumps(metadata, separators=(",", ":")).encode("utf-8")
    reason = _metadata_over_cap(text)
    if reason is not None:
        raise ValueError(reason)
    pieces = [
        MAGIC,
        _U16.pack(VERSION),
        _U16.pack(_KIND_CODES[kind]),
        _U64.pack(len(text)),
        text,
        _U64.pack(len(core)),
        core,
    ]
    _write_atomically(os.fsdecode(path), pieces)


def read_model_file(path: str | os.PathLike[str]) -> tuple[str, dict[str, Any], bytes]:
    """Read and check a model file written by :func:`write_model_file`.

    Parameters
    ----------
    path : str or os.PathLike
        The file to read.

    Returns
    -------
    kind : {"classifier", "regressor"}
        The kind of estimator stored.
    metadata : dict
        The package's fields, as JSON gives them back.
    core : bytes
        The core's bytes, for its ``from_bytes`` (which checks their content itself); they
        start with the magic of `kind`.

    Raises
    ------
    ValueError
        If the path is not a regular file (a directory, FIFO, socket or device, refused
        before it is opened) or not a well-formed model file: bad magic, unsupported
        version, unknown kind, truncated, a length that runs past the end of the file, bytes
        after the checksum, a checksum mismatch, metadata that is not a UTF-8 JSON object or
        larger than :data:`MAX_METADATA_BYTES` or :data:`MAX_METADATA_VALUES`, or core
        bytes of another kind. The message names the file and the fault.
    OSError
        If the file cannot be opened or read.
    """
    name = os.fsdecode(path)
    with _open_regular(name) as stream:
        reader = _Reader(stream, os.fstat(stream.fileno()).st_size, name)
        # Bytes that differ from the magic say the file is not ours, however short it is.
        magic = reader.read(len(MAGIC))
        if not MAGIC.startswith(magic):
            raise reader.fault("not a Vantrel model file (bad magic)")
        if magic != MAGIC:
            raise reader.truncated("magic", len(magic), len(MAGIC))
        (version,) = _U16.unpack(reader.take(_U16.size, "format version"))
        if version != VERSION:
            raise reader.fault(
                f"unsupported model file version {version} (this reader knows version {VERSION})"
            )
        (code,) = _U16.unpack(reader.take(_U16.size, "kind"))
        if code not in _KINDS:
            raise reader.fault(
                f"unknown model kind code {code} (1 is a regressor, 2 a classifier)"
            )
        kind = _KINDS[code]
        text = reader.block("metadata", MAX_METADATA_BYTES)
        core = reader.block("core", None)
        expected = reader.take(_DIGEST_SIZE, "checksum", hashed=False)
        reader.finish()
        if expected != reader.digest():
            raise reader.fault("checksum mismatch: the file is corrupt")
    metadata = _parse_metadata(text, reader)
    reason = _core_mismatch(kind, core)
    if reason is not None:
        raise reader.fault(reason)
    return kind, metadata, core


def _open_regular(name: str) -> IO[bytes]:
    """`name` opened for reading when it is a regular file. Anything else is refused before it
    is opened (opening a FIFO waits for a writer, a device may act on being opened); the
    check is repeated on what was opened, without waiting, in case the path changed between."""
    _check_regular(name, os.stat(name).st_mode)
    descriptor = os.open(name, os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_BINARY", 0))
    try:
        _check_regular(name, os.fstat(descriptor).st_mode)
        return os.fdopen(descriptor, "rb")
    except BaseException:
        os.close(descriptor)
        raise


_SPECIAL_FILES = [(stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
                  (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"),
                  (stat.S_ISBLK, "a block device")]


def _check_regular(name: str, mode: int) -> None:
    if not stat.S_ISREG(mode):
        what = next((text for test, text in _SPECIAL_FILES if test(mode)), "a special file")
        raise ValueError(f"{name}: not a regular file ({what})")


class _Reader:
    """Sequential reads of a file of known size, each checked against the bytes left, with
    the running checksum of what was read."""

    def __init__(self, stream: IO[bytes], size: int, name: str) -> None:
        self._stream = stream
        self._size = size
        self._left = size
        self._name = name
        self._hash = hashlib.sha256()

    def fault(self, reason: str) -> ValueError:
        return ValueError(f"{self._name}: {reason}")

    def read(self, count: int, *, hashed: bool = True) -> bytes:
        """Up to `count` bytes: fewer only where the file ends."""
        data = self._stream.read(min(count, self._left))
        self._left -= len(data)
        if hashed:
            self._hash.update(data)
        return data

    def take(self, count: int, field: str, *, hashed: bool = True) -> bytes:
        """Exactly `count` bytes of `field`."""
        data = self.read(count, hashed=hashed)
        if len(data) != count:
            raise self.truncated(field, len(data), count)
        return data

    def truncated(self, field: str, got: int, count: int) -> ValueError:
        return self.fault(f"truncated: the file ends inside the {field} ({got} of {count} bytes)")

    def block(self, field: str, cap: int | None) -> bytes:
        (length,) = _U64.unpack(self.take(_U64.size, f"{field} length"))
        if cap is not None and length > cap:
            raise self.fault(
                f"{field} block of {length} bytes exceeds the limit of {cap} bytes"
            )
        if length > self._left:
            raise self.fault(
                f"{field} length {length} runs past the end of the file"
                f" ({self._left} bytes left)"
            )
        return self.take(length, f"{field} block")

    def finish(self) -> None:
        # The second test catches a file that grew after its size was read.
        if self._left or self._stream.read(1):
            raise self.fault(
                f"trailing bytes: {max(self._left, 1)} after the checksum, which should end the"
                f" file at byte {self._size - self._left}"
            )

    def digest(self) -> bytes:
        return self._hash.digest()


def _metadata_over_cap(text: bytes) -> str | None:
    """Why the metadata `text` is too large to be read, or None."""
    if len(text) > MAX_METADATA_BYTES:
        return f"metadata of {len(text)} bytes exceeds the limit of {MAX_METADATA_BYTES} bytes"
    # Every value or key but the first comes after one of these (in a string they only make
    # the count larger), so this bounds the objects that parsing makes.
    values = 1 + sum(text.count(mark) for mark in (b",", b":", b"[", b"{"))
    if values > MAX_METADATA_VALUES:
        return (f"metadata of up to {values} values exceeds the limit of {MAX_METADATA_VALUES}"
                " values")
    return None


def _parse_metadata(text: bytes, reader: _Reader) -> dict[str, Any]:
    reason = _metadata_over_cap(text)
    if reason is not None:
        raise reader.fault(reason)
    try:
        decoded = text.decode("utf-8")
    except UnicodeDecodeError as error:
        raise reader.fault(
            f"metadata is not valid UTF-8 ({error.reason} at byte {error.start})"
        ) from None
    try:
        value = json.loads(decoded, object_pairs_hook=_unique_keys)
    except RecursionError:
        raise reader.fault("metadata is not a valid JSON object (nested too deeply)") from None
    except ValueError as error:
        raise reader.fault(f"metadata is not a valid JSON object ({error})") from None
    if not isinstance(value, dict):
        raise reader.fault("metadata is not a valid JSON object (its top level is not an object)")
    return value


def _unique_keys(pairs: list[tuple[str, Any]]) -> dict[str, Any]:
    # A repeated key would make the file mean whatever the last copy says.
    result = dict(pairs)
    if len(result) != len(pairs):
        seen: set[str] = set()
        for key, _ in pairs:
            if key in seen:
                raise ValueError(f"duplicate key {key!r}")
            seen.add(key)
    return result


def _core_mismatch(kind: str, core: bytes) -> str | None:
    """Why `core` cannot be the core bytes of `kind`, or None when its magic matches."""
    magic = core[: len(_CORE_MAGIC[kind])]
    if magic == _CORE_MAGIC[kind]:
        return None
    for other, other_magic in _CORE_MAGIC.items():
        if magic == other_magic:
            return f"kind mismatch: the file is a {kind} but its core block holds a {other}"
    return f"the core block is not a {kind} core (it does not start with {_CORE_MAGIC[kind]!r})"


def _write_atomically(path: str, pieces: list[bytes]) -> None:
    folder, name = os.path.split(path)
    temporary = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.tmp")
    # os.open, unlike mkstemp, lets the umask set the mode, so the file ends up with the
    # permissions a plain open() would have given it.
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
    descriptor = os.open(temporary, flags, 0o666)
    try:
        with os.fdopen(descriptor, "wb") as out:
            checksum = hashlib.sha256()
            for piece in pieces:
                out.write(piece)
                checksum.update(piece)
            out.write(checksum.digest())
            out.flush()
            os.fsync(out.fileno())
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
