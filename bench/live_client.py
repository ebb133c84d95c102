"""What the benchmark scripts share: a free loopback port, an unsigned token
for the board's Auth emulator setting (a demo project; nothing is
contacted) and a minimal WebSocket client for /ws/live."""
import base64
import json
import os
import socket
import time

PROJECT = "demo-vexmoor-bench"

# The boards these scripts start take their access key from the environment,
# which they inherit; the clients send it.
ACCESS_KEY = os.environ.get("VEXMOOR_ACCESS_KEY") or base64.urlsafe_b64encode(os.urandom(32)).rstrip(b"=").decode()
os.environ["VEXMOOR_ACCESS_KEY"] = ACCESS_KEY


def b64(obj):
    raw = json.dumps(obj, separators=(",", ":")).encode()
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode()


def emulator_token(hours=4.0, user="bench-user"):
    """An unsigned token for the demo project, as the Auth emulator issues."""
    now = int(time.time())
    claims = {
        "iss": "https://securetoken.google.com/" + PROJECT,
        "aud": PROJECT,
        "sub": user,
        "user_id": user,
        "email": "bench@example.com",
        "iat": now - 5,
        "auth_time": now - 5,
        "exp": now + int(hours * 3600),
    }
    return b64({"alg": "none", "typ": "JWT"}) + "." + b64(claims) + "."


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class LiveClient:
    """A minimal RFC 6455 client: text frames in, close frame out."""

    def __init__(self, port, token, timeout=10.0):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        key = base64.b64encode(os.urandom(16)).decode()
        req = (
            f"GET /ws/live?token={token} HTTP/1.1\r\n"
            f"Host: 127.0.0.1:{port}\r\n"
            "Upgrade: websocket\r\nConnection: Upgrade\r\n"
            f"X-Vexmoor-Key: {ACCESS_KEY}\r\n"
            f"Sec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n"
        )
        self.sock.sendall(req.encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the upgrade")
            head += chunk
        status, _, rest = head.partition(b"\r\n\r\n")
        if b" 101 " not in status.split(b"\r\n")[0]:
            raise ConnectionError("upgrade refused: " + status.split(b"\r\n")[0].decode())
        self.buf = rest

    def _read(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        """The next text message (continuations joined); None on close."""
        parts = []
        while True:
            b0, b1 = self._read(2)
            op = b0 & 0x0F
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read(8), "big")
            payload = self._read(n)
            if op == 8:
                return None
            if op in (9, 10):
                if op == 9:
                    self._send(10, payload)
                continue
            parts.append(payload)
            if b0 & 0x80:
                return b"".join(parts).decode()

    def _send(self, op, payload):
        mask = os.urandom(4)
        n = len(payload)
        head = bytes([0x80 | op])
        if n < 126:
            head += bytes([0x80 | n])
        else:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + body)

    def close(self):
        try:
            self._send(8, (1000).to_bytes(2, "big"))
            self.sock.settimeout(2.0)
            while self.message() is not None:
                pass
        except (OSError, ConnectionError, ValueError):
            pass
        self.sock.close()
