#!/usr/bin/env python3
"""A TLS front for a peer that serves only plain HTTP on loopback (Radicale, Xandikos).

    tls_front.py <listen-port> <backend-port> <cert.pem> <key.pem>

Accepts TLS connections on 127.0.0.1:<listen-port> and copies the bytes of each, both ways and
unchanged, to a plain connection to 127.0.0.1:<backend-port>. It knows nothing of HTTP: the server
behind it sees every request exactly as the client sent it. Runs until terminated.
"""
import socket
import ssl
import sys
import threading


def pump(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, backend_port, context):
    try:
        tls = context.wrap_socket(client, server_side=True)
    except (OSError, ssl.SSLError):
        client.close()
        return
    try:
        backend = socket.create_connection(("127.0.0.1", backend_port))
    except OSError:
        tls.close()
        return
    back = threading.Thread(target=pump, args=(backend, tls), daemon=True)
    back.start()
    pump(tls, backend)
    back.join()
    tls.close()
    backend.close()


def main():
    listen_port, backend_port, cert, key = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", listen_port))
    listener.listen(64)
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, backend_port, context), daemon=True).start()


if __name__ == "__main__":
    main()
