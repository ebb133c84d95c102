"""Peers for the HTTP client's TLS and proxy tests, on 127.0.0.1.

Two HTTPS servers (argv: ca-signed cert, key, wrong-name cert, key), each
echoing the request as JSON with the client's port (one connection, one
port); "/drop-after" answers and then closes the connection without saying
so. An HTTP proxy: CONNECT host:port opens a tunnel (to 127.0.0.1 for
"tunnel.test"; "denied.test" gets 403), an absolute-form request is answered by the proxy itself. Every
request line the proxy sees is printed as "proxy: <line> | <Proxy-
Authorization>". Prints "ports <good> <wrong> <proxy>" once all listen.
"""
import http.server
import json
import select
import socket
import socketserver
import ssl
import sys
import threading


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        data = json.dumps({"method": self.command, "path": self.path,
                           "host": self.headers.get("Host", ""),
                           "client_port": self.client_address[1],
                           "body": body.decode()}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()
        if self.path == "/drop-after":
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True

    do_GET = do_POST = handle_any


def https_server(cert, key):
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Echo)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


class Proxy(socketserver.StreamRequestHandler):
    def handle(self):
        head = []
        while True:
            line = self.rfile.readline()
            if not line or line in (b"\r\n", b"\n"):
                break
            head.append(line.decode().rstrip("\r\n"))
        if not head:
            return
        auth = ""
        for h in head[1:]:
            name, _, value = h.partition(":")
            if name.strip().lower() == "proxy-authorization":
                auth = value.strip()
        print("proxy: %s | %s" % (head[0], auth), flush=True)
        method, target, _ = head[0].split(" ", 2)
        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if host == "denied.test":
                self.wfile.write(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
                return
            if host == "tunnel.test":  # a name only this proxy knows
                host = "127.0.0.1"
            upstream = socket.create_connection((host, int(port)))
            self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            self.wfile.flush()
            pair = [self.connection, upstream]
            while True:
                ready, _, _ = select.select(pair, [], [], 30)
                if not ready:
                    break
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        upstream.close()
                        return
                    (upstream if s is self.connection else self.connection).sendall(data)
            upstream.close()
            return
        data = json.dumps({"proxied": head[0]}).encode()
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                         b"Connection: close\r\nContent-Length: %d\r\n\r\n" % len(data) + data)


class ThreadingTCP(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    good = https_server(sys.argv[1], sys.argv[2])
    wrong = https_server(sys.argv[3], sys.argv[4])
    proxy = ThreadingTCP(("127.0.0.1", 0), Proxy)
    threading.Thread(target=proxy.serve_forever, daemon=True).start()
    print("ports %d %d %d" % (good.server_address[1], wrong.server_address[1],
                              proxy.server_address[1]), flush=True)
    threading.Event().wait()


main()
