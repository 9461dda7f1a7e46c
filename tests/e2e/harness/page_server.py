"""The signing service's page, served over plain HTTP on localhost as its development origin is."""

import functools
import http.server
import threading


class _QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *arguments):
        pass


class PageServer:
    def __init__(self, folder, port):
        handler = functools.partial(_QuietHandler, directory=str(folder))
        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
        self.origin = f"http://localhost:{port}"
        self._thread = threading.Thread(target=self._server.serve_forever, name=f"page on {port}", daemon=True)
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(10)
