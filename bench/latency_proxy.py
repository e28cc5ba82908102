#!/usr/bin/env python3
"""A pipe with latency for the benchmarks: listens on 127.0.0.1 and forwards
each TCP connection to a target, holding every chunk it reads for a fixed
delay before writing it on, in both directions.

  latency_proxy.py --delay-ms MS --target HOST:PORT [--target HOST:PORT ...]
                   [--port-file FILE] [--summary FILE]

Bytes pass untouched, so TLS, the client certificate and ALPN (h2) are
negotiated end to end with the target. The delay is latency, not a rate: a
chunk read at time t is written at t + delay however many chunks of however
many connections are on their way, in the order they were read, so the
throughput stays what the two ends make of it, as over a long link. Loopback
completes a TCP handshake at once; a real link takes a round trip for it, so a
client's first bytes reach the target no earlier than one round trip after the
connection was accepted, plus the one-way delay.

One listener per --target, each on a free port of 127.0.0.1; once all of them
listen, their ports (in --target order, one a line) go to standard output and
to --port-file (written whole, by rename). SIGUSR1 writes --summary (JSON, by
rename) with the counters since the start or the last SIGUSR1 and starts them
again from zero, so one run among several can be counted; SIGTERM or SIGINT
writes it too and stops the proxy. The summary holds
  delay_ms, and per listener: target, port, connections (accepted),
  peak_concurrent, bytes_to_target, bytes_from_target, and exchanges: the
  request-answer turns seen (bytes from the target after bytes to it on the
  same connection), one per round trip of a protocol that waits for each
  answer, such as a TLS handshake or a request on an HTTP/1.1 connection;
  and protocols: the connections by the protocol the target chose through
  ALPN, read from its TLS 1.2 ServerHello ("h2", "http/1.1"; "none" when it
  chose none, "hidden" under TLS 1.3, which encrypts the choice, "other" when
  its first bytes are no ServerHello).
"""
import argparse
import asyncio
import collections
import json
import os
import signal
import sys

# Bytes a direction holds before it stops reading its source, and the level at
# which it reads again; bounds the memory of a fast sender on a slow receiver.
HIGH_WATER = 8 << 20
LOW_WATER = 2 << 20


class Listener:
    """The counters of one target's listener."""

    def __init__(self, target):
        self.target = target
        self.port = 0
        self.connections = 0
        self.active = 0
        self.peak_concurrent = 0
        self.bytes_to_target = 0
        self.bytes_from_target = 0
        self.exchanges = 0
        self.protocols = collections.Counter()

    def reset(self):
        self.connections = self.bytes_to_target = self.bytes_from_target = self.exchanges = 0
        self.peak_concurrent = self.active
        self.protocols = collections.Counter()

    def summary(self):
        return {"target": "%s:%d" % self.target, "port": self.port,
                "connections": self.connections, "peak_concurrent": self.peak_concurrent,
                "bytes_to_target": self.bytes_to_target,
                "bytes_from_target": self.bytes_from_target, "exchanges": self.exchanges,
                "protocols": dict(self.protocols)}


TLS_HANDSHAKE, SERVER_HELLO = 0x16, 2
EXT_ALPN, EXT_SUPPORTED_VERSIONS = 0x10, 0x2B


def chosen_protocol(data):
    """The ALPN protocol a server's first bytes (its ServerHello) name."""
    try:
        if data[0] != TLS_HANDSHAKE or data[5] != SERVER_HELLO:
            return "other"
        at = 9 + 2 + 32  # record and handshake headers, version, random
        at += 1 + data[at]  # session id
        at += 2 + 1  # cipher suite, compression
        end = at + 2 + int.from_bytes(data[at:at + 2], "big")
        at += 2
        while at + 4 <= end:
            kind = int.from_bytes(data[at:at + 2], "big")
            size = int.from_bytes(data[at + 2:at + 4], "big")
            body = data[at + 4:at + 4 + size]
            if kind == EXT_SUPPORTED_VERSIONS and body == b"\x03\x04":
                return "hidden"
            if kind == EXT_ALPN:
                return body[3:3 + body[2]].decode("ascii", "replace")
            at += 4 + size
        return "none"
    except IndexError:
        return "other"


class Direction:
    """One way of a connection: chunks read from `source`, each written to
    `sink` once its time has come. The sink may arrive later (the connection to
    the target is still being made); chunks wait for it."""

    def __init__(self, loop, delay, not_before):
        self.loop = loop
        self.delay = delay
        self.not_before = not_before
        self.queue = collections.deque()
        self.queued = 0
        self.timer = None
        self.source = None
        self.sink = None
        self.sink_paused = False
        self.source_paused = False
        self.ended = False  # the source sent its last byte
        self.done = False  # ... and every byte reached the sink
        self.stopped = False  # the connection is closed
        self.on_done = None

    def push(self, data):
        due = max(self.loop.time(), self.not_before) + self.delay
        self.queue.append((due, data))
        self.queued += len(data)
        if self.queued > HIGH_WATER and not self.source_paused:
            self.source_paused = True
            self.source.pause_reading()
        self.schedule()

    def end(self):
        self.ended = True
        self.schedule()

    def schedule(self):
        if self.timer or self.done or self.stopped or self.sink is None or self.sink_paused:
            return
        if self.queue:
            self.timer = self.loop.call_at(self.queue[0][0], self.flush)
        elif self.ended:
            self.finish()

    def flush(self):
        self.timer = None
        now = self.loop.time()
        # A write may fill the sink's buffer and pause it on the spot.
        while self.queue and self.queue[0][0] <= now and not self.sink_paused:
            _, data = self.queue.popleft()
            self.queued -= len(data)
            self.sink.write(data)
        if self.source_paused and self.queued < LOW_WATER:
            self.source_paused = False
            self.source.resume_reading()
        self.schedule()

    def finish(self):
        self.done = True
        if self.sink.can_write_eof() and not self.sink.is_closing():
            self.sink.write_eof()
        self.on_done()

    def pause(self):
        self.sink_paused = True

    def resume(self):
        self.sink_paused = False
        self.schedule()

    def cancel(self):
        self.stopped = True
        if self.timer:
            self.timer.cancel()
            self.timer = None


class Connection:
    """A client's connection and the one to the target made for it."""

    def __init__(self, loop, listener, delay):
        self.loop = loop
        self.listener = listener
        accepted = loop.time()
        self.up = Direction(loop, delay, accepted + 2 * delay)
        self.down = Direction(loop, delay, 0)
        self.up.on_done = self.down.on_done = self.maybe_close
        self.client = None
        self.server = None
        self.last_up = False
        self.answered = False  # the target's first bytes, its ServerHello, were read
        self.closed = False

    def client_made(self, transport):
        self.client = transport
        self.up.source = self.down.sink = transport
        listener = self.listener
        listener.connections += 1
        listener.active += 1
        listener.peak_concurrent = max(listener.peak_concurrent, listener.active)
        self.loop.create_task(self.connect())

    async def connect(self):
        try:
            await self.loop.create_connection(lambda: Side(self, False), *self.listener.target)
        except OSError:
            self.close()

    def server_made(self, transport):
        self.server = transport
        self.up.sink = self.down.source = transport
        if self.closed:
            transport.close()
            return
        self.up.schedule()

    def data(self, from_client, data):
        if from_client:
            self.listener.bytes_to_target += len(data)
            self.last_up = True
            self.up.push(data)
            return
        if not self.answered:
            self.answered = True
            self.listener.protocols[chosen_protocol(data)] += 1
        self.listener.bytes_from_target += len(data)
        if self.last_up:
            self.listener.exchanges += 1
            self.last_up = False
        self.down.push(data)

    def ended(self, from_client):
        (self.up if from_client else self.down).end()

    def lost(self, from_client, exc):
        if exc is not None:
            # A reset or a failure: nothing more can pass either way.
            self.close()
            return
        self.ended(from_client)

    def maybe_close(self):
        if self.up.done and self.down.done:
            self.close()

    def close(self):
        if self.closed:
            return
        self.closed = True
        self.listener.active -= 1
        for direction in (self.up, self.down):
            direction.cancel()
        for transport in (self.client, self.server):
            if transport is not None:
                transport.close()


class Side(asyncio.Protocol):
    """The protocol of one end of a Connection: the client's or the target's."""

    def __init__(self, connection, from_client):
        self.connection = connection
        self.from_client = from_client

    def connection_made(self, transport):
        if self.from_client:
            self.connection.client_made(transport)
        else:
            self.connection.server_made(transport)

    def data_received(self, data):
        self.connection.data(self.from_client, data)

    def eof_received(self):
        self.connection.ended(self.from_client)
        return True  # keep the other half open until the delayed bytes are out

    def connection_lost(self, exc):
        self.connection.lost(self.from_client, exc)

    # This end's write buffer is full: the direction that writes to it waits.
    def pause_writing(self):
        self.writer().pause()

    def resume_writing(self):
        self.writer().resume()

    def writer(self):
        return self.connection.down if self.from_client else self.connection.up


def parse_target(text):
    host, _, port = text.rpartition(":")
    if not host or not port.isdigit():
        raise argparse.ArgumentTypeError("not HOST:PORT: %s" % text)
    return host, int(port)


def write_whole(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


async def serve(args):
    loop = asyncio.get_running_loop()
    delay = args.delay_ms / 1000.0
    listeners, servers = [], []
    for target in args.target:
        listener = Listener(target)
        server = await loop.create_server(
            lambda listener=listener: Side(Connection(loop, listener, delay), True),
            "127.0.0.1", 0, backlog=1024)
        listener.port = server.sockets[0].getsockname()[1]
        listeners.append(listener)
        servers.append(server)
    ports = "".join("%d\n" % listener.port for listener in listeners)
    sys.stdout.write(ports)
    sys.stdout.flush()
    if args.port_file:
        write_whole(args.port_file, ports)

    def write_summary():
        if args.summary:
            write_whole(args.summary, json.dumps(
                {"delay_ms": args.delay_ms, "listeners": [l.summary() for l in listeners]}) + "\n")
        for listener in listeners:
            listener.reset()

    stop = asyncio.Event()
    for signo in (signal.SIGTERM, signal.SIGINT):
        loop.add_signal_handler(signo, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, write_summary)
    await stop.wait()
    for server in servers:
        server.close()
    write_summary()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--delay-ms", type=float, required=True, help="one-way delay")
    parser.add_argument("--target", type=parse_target, action="append", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--summary")
    args = parser.parse_args()
    asyncio.run(serve(args))
    return 0


if __name__ == "__main__":
    sys.exit(main())
