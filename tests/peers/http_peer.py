"""A static file server on 127.0.0.1 for the VOD tests, with a few routes that a plain file
server lacks. Usage: http_peer.py <port> <folder>. Every request is logged as "GET <path>".

  /redirect/<n>/<path>   redirects n times, then to /<path>
  /to?<url>              redirects to <url> (any scheme)
  /status/<code>         answers <code> with an HTML body
  /gzip/<path>           the file gzip-compressed (Content-Encoding: gzip)
  /slow/<path>           the file at 200 bytes a second
"""
import gzip
import http.server
import os
import ssl
import sys
import time
import urllib.parse


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self, code, body=b"", headers=()):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_local(self, rel):
        path = os.path.join(self.directory, rel)
        with open(path, "rb") as f:
            return f.read()

    def do_GET(self):
        sys.stderr.write("GET %s\n" % self.path)
        sys.stderr.flush()
        parts = self.path.lstrip("/").split("/")
        try:
            if parts[0] == "redirect":
                n = int(parts[1])
                rest = "/".join(parts[2:])
                target = "/redirect/%d/%s" % (n - 1, rest) if n > 1 else "/" + rest
                return self.answer(302, b"", [("Location", target)])
            if parts[0].startswith("to?"):
                return self.answer(302, b"", [("Location", urllib.parse.unquote(self.path.split("?", 1)[1]))])
            if parts[0] == "status":
                return self.answer(int(parts[1]), b"<html>error page</html>", [("Content-Type", "text/html")])
            if parts[0] == "gzip":
                body = gzip.compress(self.read_local("/".join(parts[1:])))
                return self.answer(200, body, [("Content-Encoding", "gzip")])
            if parts[0] == "slow":
                body = self.read_local("/".join(parts[1:]))
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for i in range(0, len(body), 20):
                    self.wfile.write(body[i:i + 20])
                    self.wfile.flush()
                    time.sleep(0.1)
                return
        except (OSError, ValueError):
            return self.answer(404, b"<html>not found</html>")
        return super().do_GET()


if __name__ == "__main__":
    port, folder = int(sys.argv[1]), sys.argv[2]
    handler = lambda *a, **k: Handler(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    if len(sys.argv) > 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[3], sys.argv[4])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.serve_forever()
