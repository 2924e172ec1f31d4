"""The connection between a data-parallel fit's coordinator and a shard: requests answered in
order, the shard's errors raised as they are, and nobody served without the fit's token."""

import socket

import pytest

pytest.importorskip("distributed", reason="distributed is not installed")

from vantrel import _shard_channel  # noqa: E402

TOKEN = b"0123456789abcdef"


def echo(request):
    if request.startswith(b"raise "):
        kind, message = request[6:].split(b":", 1)
        raise {b"value": ValueError, b"runtime": RuntimeError, b"memory": MemoryError,
               b"key": KeyError}[kind](message.decode())
    return request[::-1]


@pytest.fixture
def channel():
    address = _shard_channel.listen("tcp://127.0.0.1:1234", TOKEN, echo, 10.0)
    channel = _shard_channel.SocketChannel(address, TOKEN, 10.0)
    yield channel
    channel.close()


def test_replies_come_in_the_order_of_the_requests_whatever_their_size(channel):
    requests = [b"", b"a", bytes(range(256)) * 4096, b"xyz"]  # the third is 1 MiB
    for r in requests:
        channel.send(r)  # all sent before the first reply is read, as a broadcast does
    assert [channel.receive() for _ in requests] == [r[::-1] for r in requests]


@pytest.mark.parametrize("kind,raised", [(b"value", ValueError), (b"runtime", RuntimeError),
                                         (b"memory", MemoryError), (b"key", RuntimeError)])
def test_the_shards_errors_are_raised_with_their_message_and_it_goes_on(channel, kind, raised):
    channel.send(b"raise " + kind + b":bad labels")
    with pytest.raises(raised, match="bad labels"):
        channel.receive()
    channel.send(b"ok")
    assert channel.receive() == b"ko"


def test_a_connection_without_the_token_is_closed_unanswered():
    address = _shard_channel.listen("tcp://127.0.0.1:1234", TOKEN, echo, 10.0)
    with socket.create_connection(address, timeout=10.0) as conn:
        conn.sendall(b"fedcba9876543210" + (1).to_bytes(8, "little") + b"x")
        try:
            answer = conn.recv(16)
        except ConnectionResetError:  # closed with the request unread
            answer = b""
        assert answer == b""


def test_a_shard_whose_worker_is_gone_is_a_connection_error():
    with socket.create_server(("127.0.0.1", 0)) as server:
        channel = _shard_channel.SocketChannel(server.getsockname(), TOKEN, 10.0)
        conn, _ = server.accept()
        conn.close()
        with pytest.raises(ConnectionError):
            channel.send(b"x")
            channel.receive()
        channel.close()


def test_workers_without_a_plain_tcp_address_keep_to_the_clusters_transport():
    assert _shard_channel.listen("tls://127.0.0.1:1234", TOKEN, echo, 10.0) is None
