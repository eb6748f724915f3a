#!/usr/bin/python3
"""HTTPS front of the Cyrus test peer (tests/peers/cyrus.sh), on loopback.

Every request goes on to Cyrus's httpd (plain HTTP on loopback) and its answer comes back, bodies
streamed in both directions in bounded pieces. Two things are changed on the way back:

- the JMAP session resource (GET /jmap or /jmap/ answered with JSON): its apiUrl, uploadUrl,
  downloadUrl and eventSourceUrl become absolute URLs on this front's own origin (Cyrus writes them
  relative), and the capability urn:ietf:params:jmap:contacts is announced (Cyrus serves address
  books over CardDAV on the same origin but does not say so in the session);
- a Location header (the redirects of /.well-known/jmap, /.well-known/caldav, /.well-known/carddav
  and any other) becomes an absolute URL on this front's origin.

One lane changes a request: everything under /lane/unguarded-import/ goes to Cyrus without that
prefix, its session names URLs under the prefix, and its API requests lose "ifInState" from their
Email/import calls. Cyrus 3.6 refuses that guard on Email/import (with invalidArguments, whatever
the state), so a client that always sends it can import only through this lane; tests that use it
say so. Everything else reaches Cyrus unchanged.

Usage: jmap_front.py --upstream http://127.0.0.1:PORT --cert FILE --key FILE --port-file FILE
The front listens on a free port of 127.0.0.1 and writes that port to --port-file once it accepts
connections. It runs until SIGTERM.
"""

import argparse
import http.client
import http.server
import json
import os
import signal
import socketserver
import ssl
import sys
import urllib.parse

CHUNK = 64 * 1024
SESSION_LIMIT = 1024 * 1024
UPSTREAM_TIMEOUT = 120
CLIENT_TIMEOUT = 120
SESSION_PATHS = ("/jmap", "/jmap/")
SESSION_URL_FIELDS = ("apiUrl", "uploadUrl", "downloadUrl", "eventSourceUrl")
CONTACTS = "urn:ietf:params:jmap:contacts"
LANE = "/lane/unguarded-import"
LANE_BODY_LIMIT = 4 * 1024 * 1024

# Headers of one connection, not of the message (RFC 9110 section 7.6.1); "upgrade" also drops the
# h2c offers Cyrus makes on plain HTTP, which make no sense behind TLS. "expect" is answered here
# (BaseHTTPRequestHandler sends "100 Continue" itself), so the body follows at once upstream.
HOP_BY_HOP = {
    "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
    "te", "trailer", "transfer-encoding", "upgrade", "expect", "http2-settings",
}
# Cyrus's offer of HTTP/2 on its own plain port, which is not this front's origin.
DROPPED_RESPONSE_HEADERS = {"alt-svc"}


class BadRequest(Exception):
    pass


def rewrite_session(body, origin):
    """The session JSON with absolute URLs on `origin` and the contacts capability announced (server and accounts)."""
    session = json.loads(body)
    for field in SESSION_URL_FIELDS:
        value = session.get(field)
        if isinstance(value, str):
            session[field] = absolute(value, origin)
    capabilities = session.setdefault("capabilities", {})
    if isinstance(capabilities, dict):
        capabilities.setdefault(CONTACTS, {})
    # Announced for each account too, as a server offering contacts to its accounts does.
    accounts = session.get("accounts")
    if isinstance(accounts, dict):
        for account in accounts.values():
            if isinstance(account, dict) and isinstance(account.get("accountCapabilities"), dict):
                account["accountCapabilities"].setdefault(CONTACTS, {})
    return json.dumps(session, separators=(",", ":")).encode()


def without_import_guard(body):
    """The API request body with "ifInState" taken out of every Email/import call."""
    request = json.loads(body)
    for call in request.get("methodCalls", []):
        if isinstance(call, list) and len(call) == 3 and call[0] == "Email/import" and isinstance(call[1], dict):
            call[1].pop("ifInState", None)
    return json.dumps(request, separators=(",", ":")).encode()


def absolute(url, origin):
    """A relative reference or an http URL of Cyrus made absolute on `origin` (scheme://host:port).

    Only the part before the path changes: URL templates such as {accountId} stay as written."""
    if url.startswith("/") and not url.startswith("//"):
        return origin + url
    parsed = urllib.parse.urlsplit(url)
    if parsed.scheme in ("http", "https") and parsed.hostname in ("127.0.0.1", "localhost", "::1"):
        rest = url[len(parsed.scheme) + 3 + len(parsed.netloc):]
        return origin + (rest if rest.startswith("/") else "/" + rest)
    return url


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "CyrusTestFront"
    sys_version = ""
    timeout = CLIENT_TIMEOUT

    def __getattr__(self, name):
        # BaseHTTPRequestHandler calls do_<METHOD>: every method goes on to Cyrus (WebDAV has many).
        if name.startswith("do_"):
            return self.forward
        raise AttributeError(name)

    def log_message(self, format, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), format % args))

    def origin(self):
        host, port = self.server.server_address[:2]
        return "https://%s:%d" % (host, port)

    def forward(self):
        self.head_sent = False
        self.lane = self.path.startswith(LANE + "/")
        self.upstream_path = self.path[len(LANE):] if self.lane else self.path
        try:
            self.forward_once()
        except (BadRequest, http.client.HTTPException, OSError) as error:
            self.close_connection = True
            # Once an answer has begun, closing the connection is the only way left to say it broke.
            if self.head_sent:
                return
            status = 400 if isinstance(error, BadRequest) else 502
            text = str(error) if isinstance(error, BadRequest) else "Cyrus did not answer: %s" % error
            # The client's connection may be the one that broke; answering may fail as well.
            try:
                self.plain_answer(status, text)
            except OSError:
                pass

    def forward_once(self):
        upstream = self.server.upstream
        connection = http.client.HTTPConnection(upstream.hostname, upstream.port, timeout=UPSTREAM_TIMEOUT)
        try:
            self.send_upstream(connection)
            response = connection.getresponse()
            self.answer(response)
        finally:
            connection.close()

    def send_upstream(self, connection):
        connection.putrequest(self.command, self.upstream_path, skip_host=True, skip_accept_encoding=True)
        session = urllib.parse.urlsplit(self.upstream_path).path in SESSION_PATHS
        api = self.lane and self.command == "POST" and urllib.parse.urlsplit(self.upstream_path).path == "/jmap/"
        for name, value in self.headers.items():
            lower = name.lower()
            if lower in HOP_BY_HOP or lower == "content-length":
                continue
            # The session is rewritten here, so it must come uncompressed.
            if session and lower == "accept-encoding":
                continue
            connection.putheader(name, value)
        chunked = "chunked" in self.headers.get("Transfer-Encoding", "").lower()
        length = self.headers.get("Content-Length")
        if api:
            if chunked or length is None or not length.isdigit() or int(length) > LANE_BODY_LIMIT:
                raise BadRequest("the lane takes API requests with a Content-Length up to %d" % LANE_BODY_LIMIT)
            body = without_import_guard(self.rfile.read(int(length)))
            connection.putheader("Content-Length", str(len(body)))
            connection.endheaders()
            connection.send(body)
            return
        if chunked:
            connection.putheader("Transfer-Encoding", "chunked")
        elif length is not None:
            if not length.isdigit():
                raise BadRequest("bad Content-Length")
            connection.putheader("Content-Length", length)
        connection.endheaders()
        if chunked:
            self.copy_chunked_request(connection)
        elif length is not None:
            remaining = int(length)
            while remaining > 0:
                piece = self.rfile.read(min(CHUNK, remaining))
                if not piece:
                    raise BadRequest("request body ended early")
                connection.send(piece)
                remaining -= len(piece)

    def copy_chunked_request(self, connection):
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";", 1)[0].strip(), 16)
            except ValueError:
                raise BadRequest("bad chunk size")
            remaining = size
            while remaining > 0:
                piece = self.rfile.read(min(CHUNK, remaining))
                if not piece:
                    raise BadRequest("request body ended early")
                connection.send(b"%x\r\n" % len(piece) + piece + b"\r\n")
                remaining -= len(piece)
            if size == 0:
                # Trailers are not passed on; read up to the empty line that ends them.
                while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                connection.send(b"0\r\n\r\n")
                return
            if self.rfile.readline(3) not in (b"\r\n", b"\n"):
                raise BadRequest("bad chunk end")

    def answer(self, response):
        headers = [(name, value) for name, value in response.getheaders()
                   if name.lower() not in HOP_BY_HOP | DROPPED_RESPONSE_HEADERS
                   and name.lower() != "content-length"]
        headers = [(name, absolute(value, self.origin()) if name.lower() == "location" else value)
                   for name, value in headers]
        path = urllib.parse.urlsplit(self.upstream_path).path
        content_type = response.getheader("Content-Type", "")
        if (self.command == "GET" and path in SESSION_PATHS and response.status == 200
                and "json" in content_type and not response.getheader("Content-Encoding")):
            body = response.read(SESSION_LIMIT + 1)
            if len(body) > SESSION_LIMIT:
                raise http.client.HTTPException("session resource larger than %d bytes" % SESSION_LIMIT)
            body = rewrite_session(body, self.origin() + (LANE if self.lane else ""))
            # The ETag named Cyrus's text, not this one.
            headers = [(name, value) for name, value in headers if name.lower() != "etag"]
            self.send_head(response, headers + [("Content-Length", str(len(body)))])
            self.wfile.write(body)
            return
        no_body = self.command == "HEAD" or response.status in (204, 304) or response.status < 200
        length = response.getheader("Content-Length")
        if no_body:
            self.send_head(response, headers + ([("Content-Length", length)] if length else []))
            return
        if length is not None and response.chunked is False:
            self.send_head(response, headers + [("Content-Length", length)])
            while True:
                piece = response.read(CHUNK)
                if not piece:
                    break
                self.wfile.write(piece)
            return
        self.send_head(response, headers + [("Transfer-Encoding", "chunked")])
        while True:
            piece = response.read1(CHUNK)
            if not piece:
                break
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.flush()
        self.wfile.write(b"0\r\n\r\n")

    def send_head(self, response, headers):
        self.head_sent = True
        self.log_request(response.status)
        self.send_response_only(response.status, response.reason)
        for name, value in headers:
            self.send_header(name, value)
        if response.will_close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()

    def plain_answer(self, status, text):
        body = (text + "\n").encode()
        self.log_request(status)
        self.send_response_only(status)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, upstream, context):
        self.upstream = upstream
        self.context = context
        super().__init__(("127.0.0.1", 0), Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a slow client holds up no other.
        request.settimeout(CLIENT_TIMEOUT)
        try:
            request = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            request.close()
            return
        super().finish_request(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--port-file", required=True)
    arguments = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(arguments.cert, arguments.key)
    context.set_alpn_protocols(["http/1.1"])

    server = Server(urllib.parse.urlsplit(arguments.upstream), context)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    temporary = arguments.port_file + ".tmp"
    with open(temporary, "w") as file:
        file.write("%d\n" % server.server_address[1])
    os.replace(temporary, arguments.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
