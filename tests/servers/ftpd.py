"""Anonymous FTP test server on 127.0.0.1.

    python3 ftpd.py DIR PORTFILE

Binds a port the system chooses and writes it into PORTFILE once it listens.
DIR is the FTP root, read-only; DIR/Y2KUploads is writable. Every command and
reply goes to standard error. Switches (environment, file-name patterns):
FTP_REFUSE, FTP_STALL and FTP_MAX_UPLOADS as the ftp-server script says.
"""
import fnmatch
import logging
import os
import signal
import sys
import warnings

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import DTPHandler, FTPHandler
from pyftpdlib.servers import FTPServer


def patterns(name):
    return [p.strip() for p in os.environ.get(name, "").split(",") if p.strip()]


REFUSE = patterns("FTP_REFUSE")
STALL = patterns("FTP_STALL")
MAX_UPLOADS = int(os.environ.get("FTP_MAX_UPLOADS", "") or -1)


def matches(path, pats):
    name = os.path.basename(path)
    return any(fnmatch.fnmatch(name, p) for p in pats)


class StallingDTP(DTPHandler):
    """A data channel that takes the connection and never reads from it."""

    def enable_receiving(self, type, cmd):
        if cmd == "STOR" and matches(getattr(self.file_obj, "name", ""), STALL):
            self._initialized = True
            self.cmd = cmd
            self.receive = True
            self.modify_ioloop_events(0)
            logging.info("stalling the upload of %s", self.file_obj.name)
            return
        super().enable_receiving(type, cmd)

    def readable(self):
        if self.receive and matches(getattr(self.file_obj, "name", ""), STALL):
            return False
        return super().readable()


class Handler(FTPHandler):
    banner = "test FTP server ready."
    auth_failed_timeout = 0
    dtp_handler = StallingDTP
    uploads = 0  # completed uploads over all connections

    def ftp_STOR(self, file, mode="w"):
        name = os.path.basename(file)
        if matches(file, REFUSE):
            self._restart_position = 0
            self.respond("550 Upload of %s refused by test server." % name)
            return None
        if 0 <= MAX_UPLOADS <= Handler.uploads:
            self._restart_position = 0
            self.respond("552 Upload quota exceeded.")
            return None
        return super().ftp_STOR(file, mode)

    def on_file_received(self, file):
        Handler.uploads += 1


def main():
    root = os.path.realpath(sys.argv[1])
    port_file = sys.argv[2]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                        format="%(asctime)s %(message)s")
    auth = DummyAuthorizer()
    auth.add_anonymous(root, perm="elr")
    with warnings.catch_warnings():  # write permission for the anonymous user
        warnings.simplefilter("ignore", RuntimeWarning)
        auth.override_perm("anonymous", os.path.join(root, "Y2KUploads"),
                           "elradfmwMT", recursive=True)
    Handler.authorizer = auth
    server = FTPServer(("127.0.0.1", 0), Handler)
    with open(port_file + ".tmp", "w") as f:
        f.write("%d\n" % server.socket.getsockname()[1])
    os.rename(port_file + ".tmp", port_file)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server.serve_forever()


if __name__ == "__main__":
    main()
