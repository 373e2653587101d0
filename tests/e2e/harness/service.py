"""A loopback stand-in for the speech-recognition service.

It listens on 127.0.0.1, records every request whole (request line, headers in order, body, when it
began and when it was complete) and answers each one as the test scripted it:

    service.reply_transcript("hello world")     200, an empty result line, then the transcript
    service.reply_error(500, "Engine Overheated")
    service.reply_silent()                      reads the request and never answers
    service.reply_cut()                         promises a body, sends part of it, hangs up
    service.refuse()/service.resume()           stop/start listening on the same port
    service.hold()/service.release()            answers wait until released

Replies are used in order, one per request; when none is scripted, the default reply answers.
"""

import json
import socket
import threading
import time
import urllib.parse
from dataclasses import dataclass, field


@dataclass
class Request:
    method: str
    target: str
    version: str
    headers: list  # [(name, value)] as sent, in order
    body: bytes
    started: float  # time.monotonic() of the first byte
    completed: float  # time.monotonic() when the body was whole
    complete: bool  # the body had the announced length

    @property
    def path(self):
        return self.target.split("?", 1)[0]

    @property
    def query(self):
        """[(name, value)] in order, form-decoded."""
        query = self.target.split("?", 1)[1] if "?" in self.target else ""
        return urllib.parse.parse_qsl(query, keep_blank_values=True)

    def header(self, name):
        values = [value for key, value in self.headers if key.lower() == name.lower()]
        return values[0] if values else None


def transcript_answer(text):
    """The answer body the real service gives: a line with an empty result list, then the result."""
    first = json.dumps({"result": []})
    second = json.dumps(
        {"result": [{"alternative": [{"transcript": text, "confidence": 0.93}], "final": True}], "result_index": 0}
    )
    return (first + "\n" + second + "\n").encode("utf-8")


class LoopbackService:
    def __init__(self, port=0):
        self._lock = threading.Condition()
        self._replies = []
        self._default = ("transcript", "")
        self.requests = []
        self._listener = None
        self._stopping = False
        self._connections = set()
        self._gate = threading.Event()
        self._gate.set()
        self._threads = []
        self.port = port
        self._listen()

    # --- scripting -------------------------------------------------------------------------------
    def reply_transcript(self, text):
        self._push(("transcript", text))

    def reply_error(self, status, reason):
        self._push(("error", status, reason))

    def reply_silent(self):
        self._push(("silent",))

    def reply_cut(self):
        self._push(("cut",))

    def set_default_transcript(self, text):
        with self._lock:
            self._default = ("transcript", text)

    def _push(self, reply):
        with self._lock:
            self._replies.append(reply)

    def refuse(self):
        """Close the listening socket: new connections are refused until resume()."""
        with self._lock:
            listener, self._listener = self._listener, None
        if listener is not None:
            # shutdown() wakes the thread blocked in accept(); close() alone would leave it listening.
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def resume(self):
        self._listen()

    def hold(self):
        """Requests are still read and recorded, but answered only after release()."""
        self._gate.clear()

    def release(self):
        self._gate.set()

    @property
    def host(self):
        return f"127.0.0.1:{self.port}"

    # --- observing ---------------------------------------------------------------------------------
    def wait_for_requests(self, count, timeout):
        """The first `count` requests, once each is whole; raises TimeoutError otherwise."""
        deadline = time.monotonic() + timeout
        with self._lock:
            while len([r for r in self.requests if r.completed]) < count:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise TimeoutError(f"the service received {len(self.requests)} of {count} requests")
                self._lock.wait(remaining)
            return list(self.requests[:count])

    def request_count(self):
        with self._lock:
            return len(self.requests)

    # --- serving -----------------------------------------------------------------------------------
    def _listen(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", self.port))
        listener.listen(64)
        self.port = listener.getsockname()[1]
        with self._lock:
            self._listener = listener
        thread = threading.Thread(target=self._accept_loop, args=(listener,), daemon=True)
        thread.start()
        self._threads.append(thread)

    def _accept_loop(self, listener):
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            with self._lock:
                if self._stopping:
                    connection.close()
                    return
                self._connections.add(connection)
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection):
        try:
            request = self._read_request(connection)
            if request is None:
                return
            with self._lock:
                self.requests.append(request)
                reply = self._replies.pop(0) if self._replies else self._default
                self._lock.notify_all()
            self._gate.wait(timeout=300)
            self._answer(connection, reply)
        except OSError:
            pass
        finally:
            with self._lock:
                self._connections.discard(connection)
            try:
                connection.close()
            except OSError:
                pass

    def _read_request(self, connection):
        data = b""
        started = None
        while b"\r\n\r\n" not in data:
            chunk = connection.recv(65536)
            if not chunk:
                return None
            if started is None:
                started = time.monotonic()
            data += chunk
        head, body = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ", 2)
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        length = 0
        for name, value in headers:
            if name.lower() == "content-length":
                length = int(value)
        while len(body) < length:
            chunk = connection.recv(max(65536, length - len(body)))
            if not chunk:
                break
            body += chunk
        return Request(method, target, version, headers, body, started, time.monotonic(), len(body) == length)

    def _answer(self, connection, reply):
        kind = reply[0]
        if kind == "transcript":
            body = transcript_answer(reply[1])
            connection.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
                + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode()
                + body
            )
        elif kind == "error":
            body = b"<html>no</html>"
            connection.sendall(
                f"HTTP/1.1 {reply[1]} {reply[2]}\r\nContent-Type: text/html\r\n"
                f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode() + body
            )
        elif kind == "cut":
            body = transcript_answer("never arrives whole")
            connection.sendall(
                b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                + f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode()
                + body[: len(body) // 3]
            )
        elif kind == "silent":
            # Read until the client gives up; answer nothing.
            connection.settimeout(None)
            while True:
                try:
                    if not connection.recv(4096):
                        return
                except OSError:
                    return

    def close(self):
        with self._lock:
            self._stopping = True
            connections = list(self._connections)
        self._gate.set()
        self.refuse()
        for connection in connections:
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
