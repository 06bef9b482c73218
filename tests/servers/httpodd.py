"""HTTP test server on 127.0.0.1 for the answers a real server gives rarely.

    python3 httpodd.py DIR PORTFILE

Binds a port the system chooses and writes it into PORTFILE once it listens.
Every request line is appended to DIR/.http-odd-server/requests.log as soon
as its headers have arrived. How each request is answered (environment):

  HTTP_BEHAVIOUR=answer  read the whole body, then answer HTTP_STATUS (default);
                         a 2xx answer stores the body as DIR/Y2KUploads/NAME
  HTTP_BEHAVIOUR=early   answer HTTP_STATUS at once, before any of the body is
                         read; then read the body and store nothing
  HTTP_BEHAVIOUR=hold    read the body only once the file DIR/.http-odd-server/go
                         exists, then answer as "answer" does
  HTTP_BEHAVIOUR=silent  read the whole body and never answer
  HTTP_BEHAVIOUR=stall   read none of the body and never answer
  HTTP_STATUS=N          the status of the answers (default 201); 3xx answers
                         carry a Location header
"""
import os
import signal
import socket
import socketserver
import sys
import threading
import time

ROOT = os.path.realpath(sys.argv[1])
LOG = os.path.join(ROOT, ".http-odd-server", "requests.log")
GO = os.path.join(ROOT, ".http-odd-server", "go")
BEHAVIOUR = os.environ.get("HTTP_BEHAVIOUR", "answer")
STATUS = int(os.environ.get("HTTP_STATUS", "201") or 201)
REASONS = {200: "OK", 201: "Created", 204: "No Content", 301: "Moved Permanently",
           302: "Found", 303: "See Other", 304: "Not Modified", 305: "Use Proxy",
           306: "Switch Proxy", 307: "Temporary Redirect", 308: "Permanent Redirect",
           400: "Bad Request", 403: "Forbidden", 404: "Not Found", 413: "Content Too Large",
           500: "Internal Server Error", 503: "Service Unavailable"}
log_lock = threading.Lock()
never = threading.Event()


def note(line):
    with log_lock, open(LOG, "a") as f:
        f.write(line + "\n")


def answer(wfile, status):
    head = "HTTP/1.1 %d %s\r\nContent-Length: 0\r\n" % (status, REASONS.get(status, "Status"))
    if 300 <= status < 400:
        head += "Location: http://127.0.0.1:1/elsewhere\r\n"
    wfile.write((head + "\r\n").encode())
    wfile.flush()


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        while True:
            line = self.rfile.readline(65537)
            if not line:
                return
            request = line.decode("latin-1").strip()
            if not request:
                continue
            length = 0
            while True:
                h = self.rfile.readline(65537)
                if not h or h in (b"\r\n", b"\n"):
                    break
                name, _, value = h.decode("latin-1").partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            note(request)
            if BEHAVIOUR == "stall":
                never.wait()
            if BEHAVIOUR == "early":
                answer(self.wfile, STATUS)
                self.rfile.read(length)
                continue
            while BEHAVIOUR == "hold" and not os.path.exists(GO):
                time.sleep(0.01)
            body = self.rfile.read(length) if length else b""
            if len(body) < length:
                note("short body: %d of %d bytes" % (len(body), length))
                return
            if BEHAVIOUR == "silent":
                never.wait()
            method, path = (request.split(" ") + ["", ""])[:2]
            if 200 <= STATUS < 300 and method == "PUT" and path.startswith("/Y2KUploads/"):
                name = os.path.basename(path)
                if name and not name.startswith("."):
                    with open(os.path.join(ROOT, "Y2KUploads", name), "wb") as f:
                        f.write(body)
            answer(self.wfile, STATUS)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    port_file = sys.argv[2]
    server = Server(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.server_address[1])
    os.rename(port_file + ".tmp", port_file)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
