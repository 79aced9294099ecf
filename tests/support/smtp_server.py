#!/usr/bin/python3
"""A real SMTP server for the tests (aiosmtpd), STARTTLS and sign-in optional.

Prints "port=N" and "ready" once listening on 127.0.0.1 (N below 10000: the
web API hands mail ports out in four digits), then serves until its standard
input closes or it is terminated. Each message is written to OUT/msg-N.eml
(the DATA bytes as received, dots unstuffed) with OUT/msg-N.json beside it
(envelope, whether TLS was on, who signed in); the .eml appears last.
"""
import argparse
import json
import logging
import os
import random
import signal
import socket
import ssl
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult


class Handler:
    def __init__(self, out):
        self.out = out
        self.count = 0
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.out, "msg-%d" % n)
        login = None
        if session.authenticated and session.auth_data is not None:
            login = getattr(session.auth_data, "login", b"").decode("latin-1")
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None,
            "login": login,
        }
        with open(base + ".json", "w") as f:
            json.dump(meta, f)
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"


def free_port():
    for _ in range(200):
        port = random.randint(2000, 9999)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise SystemExit("no free port below 10000")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user")
    p.add_argument("--password")
    a = p.parse_args()
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    kwargs = {}
    if a.cert:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(a.cert, a.key)
        kwargs["tls_context"] = ctx
    if a.user:
        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (auth_data.login.decode() == a.user and auth_data.password.decode() == a.password)
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
        kwargs["authenticator"] = authenticator
        kwargs["auth_required"] = True
        kwargs["auth_require_tls"] = False

    port = free_port()
    controller = Controller(Handler(a.out), hostname="127.0.0.1", port=port, **kwargs)
    controller.start()
    print("port=%d" % port, flush=True)
    print("ready", flush=True)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
