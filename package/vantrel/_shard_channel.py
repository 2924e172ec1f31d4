"""How the coordinator of a data-parallel fit reaches one shard: a TCP connection of its own to
the shard's worker, or an actor call a request where the worker has no plain TCP address.

A Dask actor call goes through the client's and the worker's event loops and threads (several
milliseconds on a busy machine, more than a level's work on small shards); the connection is one
send and one receive. Frames are an 8-byte little-endian length and the bytes; a reply's first
byte says whether it is the shard's answer or the error it raised.
"""

from __future__ import annotations

import hmac
import socket
import struct
import threading
from typing import Any

_LENGTH = struct.Struct("<Q")
# A reply's first byte: the answer, or the kind of the shard's error (its message follows).
_ERRORS = {1: ValueError, 2: RuntimeError, 3: MemoryError}
_CODES = {ValueError: 1, MemoryError: 3}


def _receive_exactly(conn: socket.socket, size: int) -> bytearray | None:
    """size bytes from conn, or None when it is closed before the first."""
    buffer = bytearray(size)
    view = memoryview(buffer)
    got = 0
    while got < size:
        n = conn.recv_into(view[got:])
        if n == 0:
            if got == 0:
                return None
            raise ConnectionError("the connection to a shard closed within a message")
        got += n
    return buffer


def _send_frame(conn: socket.socket, *parts: bytes) -> None:
    size = sum(len(p) for p in parts)
    conn.sendmsg([_LENGTH.pack(size), *parts])


def _receive_frame(conn: socket.socket) -> bytearray | None:
    head = _receive_exactly(conn, _LENGTH.size)
    if head is None:
        return None
    (size,) = _LENGTH.unpack(head)
    return _receive_exactly(conn, size) if size else bytearray()


def _serve(listener: socket.socket, token: bytes, handle: Any) -> None:
    """Answers the requests of the one coordinator that connects with the token, until it
    disconnects."""
    try:
        conn, _ = listener.accept()
    except OSError:  # nobody came within the timeout
        return
    finally:
        listener.close()
    with conn:
        conn.settimeout(None)
        conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            if not hmac.compare_digest(bytes(_receive_exactly(conn, len(token)) or b""), token):
                return
            while (request := _receive_frame(conn)) is not None:
                try:
                    reply = [b"\0", handle(bytes(request))]
                except Exception as error:  # the shard's own error, raised at the coordinator
                    code = next((c for t, c in _CODES.items() if isinstance(error, t)), 2)
                    reply = [bytes([code]), str(error).encode()]
                _send_frame(conn, *reply)
        except OSError:
            return  # the coordinator is gone


def listen(worker_address: str, token: bytes, handle: Any, timeout: float) -> tuple[str, int] | None:
    """Starts answering requests with handle(request) -> reply on a port of the worker's host,
    for the coordinator that connects within the timeout and sends the token; returns the
    address to connect to, or None when the worker has no plain TCP address."""
    from distributed.comm.addressing import parse_address, parse_host_port

    scheme, location = parse_address(worker_address)
    if scheme == "inproc":
        host = "127.0.0.1"
    elif scheme == "tcp":
        host = parse_host_port(location)[0]
    else:
        return None  # tls and the like: the messages keep to the cluster's own transport
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    listener = socket.create_server((host, 0), family=family)
    listener.settimeout(timeout)
    threading.Thread(target=_serve, args=(listener, token, handle), daemon=True,
                     name="vantrel-shard").start()
    return host, listener.getsockname()[1]


class SocketChannel:
    """A shard's requests and replies over its own connection."""

    def __init__(self, address: tuple[str, int], token: bytes, timeout: float) -> None:
        self._conn = socket.create_connection(address, timeout=timeout)
        self._conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._conn.sendall(token)

    def send(self, request: bytes) -> None:
        _send_frame(self._conn, request)

    def receive(self) -> bytes:
        reply = _receive_frame(self._conn)
        if not reply:
            raise ConnectionError("a shard's connection closed")
        if reply[0] != 0:
            raise _ERRORS.get(reply[0], RuntimeError)(reply[1:].decode(errors="replace"))
        return bytes(memoryview(reply)[1:])

    def close(self) -> None:
        self._conn.close()


class ActorChannel:
    """A shard's requests as calls of its actor."""

    def __init__(self, actor: Any, timeout: float) -> None:
        self._actor = actor
        self._timeout = timeout
        self._pending: Any = None

    def send(self, request: bytes) -> None:
        self._pending = self._actor.handle(request)

    def receive(self) -> bytes:
        pending, self._pending = self._pending, None
        return pending.result(timeout=self._timeout)

    def close(self) -> None:
        self._actor = None
