"""A loopback stand-in for the Azure Files REST calls that the file share client
library makes: shares, directories, files written by ranges, ranged downloads,
properties, paged listings and deletions. Test infrastructure only: no
authentication, one account, everything in memory.

There is no emulator for Azure Files; this serves exactly the requests the
back-end's operations send, answering as the service documents them (status
codes, x-ms-error-code, Content-Range, EnumerationResults with NextMarker).
"""

import email.utils
import http.server
import itertools
import re
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape


class Share:
    def __init__(self):
        self.dirs = {""}
        self.files = {}  # path -> [bytearray, etag]


class FileShareService:
    """The state and request handling; `page_size` is the most entries one listing
    answer holds (the service's default is 5,000)."""

    def __init__(self, account, page_size=5000):
        self.account = account
        self.page_size = page_size
        self.shares = {}
        self.lock = threading.Lock()
        self.etags = itertools.count(1)
        self.requests = []  # (method, path, query) of every request, for tests

    def etag(self):
        return f'"0x{next(self.etags):016X}"'


def parent_of(path):
    return path.rsplit("/", 1)[0] if "/" in path else ""


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    service: FileShareService = None

    def log_message(self, *args):
        pass

    # -- answers -------------------------------------------------------------

    def answer(self, status, body=b"", headers=None):
        self.send_response(status)
        self.send_header("x-ms-request-id", "fake")
        self.send_header("x-ms-version", "2025-01-05")
        self.send_header("Date", email.utils.formatdate(usegmt=True))
        for key, value in (headers or {}).items():
            self.send_header(key, str(value))
        if "Content-Length" not in (headers or {}):
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD" and body:
            self.wfile.write(body)

    def error(self, status, code, message=None):
        body = (f'<?xml version="1.0" encoding="utf-8"?><Error><Code>{code}</Code>'
                f"<Message>{escape(message or code)}</Message></Error>").encode()
        self.answer(status, body, {"x-ms-error-code": code, "Content-Type": "application/xml"})

    # -- routing -------------------------------------------------------------

    def parse(self):
        url = urllib.parse.urlsplit(self.path)
        query = {k: v[0] for k, v in urllib.parse.parse_qs(url.query, keep_blank_values=True).items()}
        parts = [urllib.parse.unquote(p) for p in url.path.split("/")[1:]]
        if not parts or parts[0] != self.service.account:
            return None, None, query
        share = parts[1] if len(parts) > 1 and parts[1] else None
        return share, "/".join(p for p in parts[2:] if p), query

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def handle_any(self):
        share_name, path, query = self.parse()
        data = self.body()
        svc = self.service
        with svc.lock:
            svc.requests.append((self.command, path, dict(query)))
            if share_name is None:
                return self.error(400, "InvalidUri")
            restype, comp = query.get("restype"), query.get("comp")
            if restype == "share" and comp is None:
                return self.on_share(share_name)
            share = svc.shares.get(share_name)
            if share is None:
                return self.error(404, "ShareNotFound")
            if restype == "directory":
                if comp == "list":
                    return self.on_list(share, path, query)
                return self.on_directory(share, path)
            return self.on_file(share, path, query, data)

    do_GET = do_PUT = do_DELETE = do_HEAD = handle_any  # noqa: N815 - http.server's names

    # -- shares, directories, files --------------------------------------------

    def on_share(self, name):
        svc = self.service
        if self.command == "PUT":
            if name in svc.shares:
                return self.error(409, "ShareAlreadyExists")
            svc.shares[name] = Share()
            return self.answer(201, headers={"ETag": svc.etag()})
        if self.command == "DELETE":
            if svc.shares.pop(name, None) is None:
                return self.error(404, "ShareNotFound")
            return self.answer(202)
        return self.error(405, "UnsupportedHttpVerb")

    def on_directory(self, share, path):
        svc = self.service
        if self.command in ("GET", "HEAD"):
            if path not in share.dirs:
                return self.error(404, "ResourceNotFound")
            return self.answer(200, headers={"ETag": svc.etag(), "Last-Modified": now()})
        if self.command == "PUT":
            if path in share.dirs or path in share.files:
                return self.error(409, "ResourceAlreadyExists")
            if parent_of(path) not in share.dirs:
                return self.error(404, "ParentNotFound")
            share.dirs.add(path)
            return self.answer(201, headers={"ETag": svc.etag(), "Last-Modified": now()})
        if self.command == "DELETE":
            if path not in share.dirs:
                return self.error(404, "ResourceNotFound")
            if any(parent_of(p) == path for p in itertools.chain(share.files, share.dirs - {""})):
                return self.error(409, "DirectoryNotEmpty")
            if path == "":
                return self.error(400, "InvalidResourceName", "The root directory is not removed")
            share.dirs.discard(path)
            return self.answer(202)
        return self.error(405, "UnsupportedHttpVerb")

    def on_list(self, share, path, query):
        if path not in share.dirs:
            return self.error(404, "ResourceNotFound")
        entries = sorted([(p.rsplit("/", 1)[-1], True) for p in share.dirs if p and parent_of(p) == path]
                         + [(p.rsplit("/", 1)[-1], False) for p in share.files if parent_of(p) == path])
        marker = query.get("marker", "")
        limit = min(int(query.get("maxresults") or self.service.page_size), self.service.page_size)
        after = [e for e in entries if e[0] > marker] if marker else entries
        page, rest = after[:limit], after[limit:]
        items = "".join(
            f"<Directory><Name>{escape(n)}</Name><Properties /></Directory>" if is_dir else
            f"<File><Name>{escape(n)}</Name><Properties><Content-Length>"
            f"{len(share.files[f'{path}/{n}' if path else n][0])}</Content-Length></Properties></File>"
            for n, is_dir in page)
        next_marker = page[-1][0] if rest else ""
        body = (f'<?xml version="1.0" encoding="utf-8"?><EnumerationResults ServiceEndpoint="http://'
                f'fake/{self.service.account}" ShareName="x" DirectoryPath="{escape(path)}">'
                f"<Entries>{items}</Entries><NextMarker>{escape(next_marker)}</NextMarker>"
                f"</EnumerationResults>").encode()
        return self.answer(200, body, {"Content-Type": "application/xml"})

    def on_file(self, share, path, query, data):
        svc = self.service
        comp = query.get("comp")
        entry = share.files.get(path)
        if self.command == "PUT" and comp == "range":
            if entry is None:
                return self.error(404, "ResourceNotFound")
            start, end = map(int, re.fullmatch(r"bytes=(\d+)-(\d+)", self.headers["x-ms-range"]).groups())
            if self.headers.get("x-ms-write", "update") == "clear":
                data = bytes(end - start + 1)
            if end >= len(entry[0]) or len(data) != end - start + 1:
                return self.error(416, "InvalidRange")
            entry[0][start:end + 1] = data
            entry[1] = svc.etag()
            return self.answer(201, headers={"ETag": entry[1], "Last-Modified": now()})
        if self.command == "PUT" and comp is None:
            if path in share.dirs:
                return self.error(409, "ResourceAlreadyExists")
            if parent_of(path) not in share.dirs:
                return self.error(404, "ParentNotFound")
            share.files[path] = [bytearray(int(self.headers.get("x-ms-content-length", 0))), svc.etag()]
            return self.answer(201, headers={"ETag": share.files[path][1], "Last-Modified": now()})
        if self.command == "PUT":
            # Properties and metadata: accepted, nothing kept.
            return self.answer(200, headers={"ETag": entry[1] if entry else svc.etag()})
        if entry is None:
            return self.error(404, "ResourceNotFound")
        if self.command == "DELETE":
            del share.files[path]
            return self.answer(202)
        content, etag = bytes(entry[0]), entry[1]
        headers = {"ETag": etag, "Last-Modified": now(), "x-ms-type": "File",
                   "Content-Type": "application/octet-stream", "Accept-Ranges": "bytes"}
        wanted = self.headers.get("x-ms-range") or self.headers.get("Range")
        if self.command == "HEAD" or not wanted:
            return self.answer(200, content, {**headers, "Content-Length": len(content)})
        start, end = re.fullmatch(r"bytes=(\d+)-(\d*)", wanted).groups()
        start = int(start)
        if start >= len(content):
            body = (b'<?xml version="1.0" encoding="utf-8"?><Error><Code>InvalidRange</Code>'
                    b"<Message>The range specified is invalid for the current size of the resource."
                    b"</Message></Error>")
            return self.answer(416, body, {**headers, "Content-Range": f"bytes */{len(content)}",
                                           "Content-Type": "application/xml",
                                           "x-ms-error-code": "InvalidRange"})
        end = min(int(end) if end else len(content) - 1, len(content) - 1)
        part = content[start:end + 1]
        return self.answer(206, part, {**headers, "Content-Length": len(part),
                                       "Content-Range": f"bytes {start}-{end}/{len(content)}"})


def now():
    return email.utils.formatdate(time.time(), usegmt=True)


class FakeFileShareServer:
    """The service on 127.0.0.1 at a free port, in a thread of the test process."""

    def __init__(self, account, page_size=5000):
        self.service = FileShareService(account, page_size)
        handler = type("BoundHandler", (Handler,), {"service": self.service})
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.httpd.daemon_threads = True
        self.endpoint = f"http://127.0.0.1:{self.httpd.server_address[1]}/{account}"
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join()
