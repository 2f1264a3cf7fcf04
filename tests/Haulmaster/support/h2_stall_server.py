#!/usr/bin/python3
"""An HTTP/2 server over TLS for the engine's tests. It serves the files of a
folder, with byte ranges, and its first connection (the first to complete
its TLS handshake) goes silent once it has sent a given number of body
bytes: the connection stays open and what the client sends is still read,
but nothing more is sent on it, as on a server whose connection froze. Later
connections serve normally.

Every request is appended to the log as one line:
"<connection number> <path> <range header or ->".
"""

import argparse
import os
import socket
import ssl
import threading

import h2.config
import h2.connection
import h2.events
import h2.exceptions

log_lock = threading.Lock()


def record(log_path, line):
    with log_lock, open(log_path, "a") as log:
        log.write(line + "\n")


def byte_range(value, size):
    """(first, last) of "bytes=first-" or "bytes=first-last"; None otherwise."""
    if not value or not value.startswith("bytes="):
        return None
    first, _, last = value[6:].partition("-")
    if not first.isdigit() or (last and not last.isdigit()):
        return None
    first = int(first)
    last = min(int(last), size - 1) if last else size - 1
    return (first, last) if first <= last else None


class Connection:
    def __init__(self, options, sock, number, budget):
        self.options = options
        self.sock = sock
        self.number = number
        self.budget = budget  # body bytes left before the silence; None: no limit
        self.stalled = False  # the budget is spent
        self.silent = False  # and what came before it is sent
        self.h2 = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        self.bodies = {}  # stream id -> bytes still to send

    def run(self):
        self.h2.initiate_connection()
        self.flush()
        while True:
            data = self.sock.recv(65536)
            if not data:
                return
            for event in self.h2.receive_data(data):
                if isinstance(event, h2.events.RequestReceived):
                    self.answer(event)
                elif isinstance(event, h2.events.StreamReset):
                    self.bodies.pop(event.stream_id, None)
            self.send_bodies()
            self.flush()

    def answer(self, event):
        headers = {name.decode(): value.decode() for name, value in event.headers}
        path = headers.get(":path", "/")
        asked = headers.get("range")
        record(self.options.log,
               "%d %s %s" % (self.number, path, asked or "-"))
        file = os.path.join(self.options.root, os.path.basename(path))
        if not os.path.isfile(file):
            self.h2.send_headers(event.stream_id, [(":status", "404")], end_stream=True)
            return
        with open(file, "rb") as f:
            content = f.read()
        span = byte_range(asked, len(content))
        if span:
            first, last = span
            body = content[first:last + 1]
            headers = [(":status", "206"),
                       ("content-range", "bytes %d-%d/%d" % (first, last, len(content)))]
        else:
            body = content
            headers = [(":status", "200")]
        headers.append(("content-length", str(len(body))))
        self.h2.send_headers(event.stream_id, headers)
        self.bodies[event.stream_id] = body

    def send_bodies(self):
        for stream_id in list(self.bodies):
            body = self.bodies[stream_id]
            while body and not self.stalled:
                size = min(len(body), self.h2.local_flow_control_window(stream_id),
                           self.h2.max_outbound_frame_size)
                if self.budget is not None:
                    size = min(size, self.budget)
                if size <= 0:
                    break
                self.h2.send_data(stream_id, body[:size])
                body = body[size:]
                if self.budget is not None:
                    self.budget -= size
                    self.stalled = self.budget == 0
            self.bodies[stream_id] = body
            if not body and not self.stalled:
                self.h2.end_stream(stream_id)
                del self.bodies[stream_id]

    def flush(self):
        data = self.h2.data_to_send()
        if not self.silent:
            self.sock.sendall(data)
        # What was queued up to the stall still goes out; nothing after it.
        self.silent = self.stalled


class Counter:
    """Numbers the connections that complete their TLS handshake, so that a
    bare check of the port counts for none."""

    def __init__(self):
        self.lock = threading.Lock()
        self.count = 0

    def next(self):
        with self.lock:
            self.count += 1
            return self.count


def serve(options, raw, counter, context):
    try:
        sock = context.wrap_socket(raw, server_side=True)
        number = counter.next()
        budget = options.stall_after if number == 1 else None
        Connection(options, sock, number, budget).run()
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--root", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--stall-after", type=int, required=True)
    options = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(options.cert, options.key)
    context.set_alpn_protocols(["h2"])
    listener = socket.create_server(("127.0.0.1", options.port))
    counter = Counter()
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(options, raw, counter, context), daemon=True).start()


if __name__ == "__main__":
    main()
