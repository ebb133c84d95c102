"""A stand-in for Firebase's auth helper host: HTTPS on 127.0.0.1 with the
certificate given, answering by path. Prints "port N" once it listens.

/__/.../redirect?to=URL  302 to URL
/__/.../cookies          two Set-Cookie headers (Domain attributes as sent in ?d=)
/__/.../gzip             a gzip-encoded body
/__/.../status/N         status N
anything else            200 with the request echoed as JSON
"""
import gzip
import http.server
import json
import ssl
import sys
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        q = urllib.parse.parse_qs(query)
        if path.endswith("/redirect"):
            return self.answer(302, b"", [("Location", q["to"][0])])
        if path.endswith("/cookies"):
            return self.answer(200, b"ok", [("Set-Cookie", "a=1; Path=/; Domain=" + q["d"][0]),
                                            ("Set-Cookie", "b=2; Secure; HttpOnly")])
        if path.endswith("/gzip"):
            data = gzip.compress(b"unzipped helper page")
            return self.answer(200, data, [("Content-Encoding", "gzip"),
                                           ("Content-Type", "text/html")])
        if "/status/" in path:
            return self.answer(int(path.rsplit("/", 1)[1]), b"upstream says no",
                               [("Content-Type", "text/plain")])
        echo = {
            "method": self.command,
            "path": path,
            "query": query,
            "headers": [[k.lower(), v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "replace"),
        }
        self.answer(200, json.dumps(echo).encode(), [("Content-Type", "application/json"),
                                                     ("X-Upstream", "yes")])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = handle_any


def main():
    cert, key = sys.argv[1], sys.argv[2]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
