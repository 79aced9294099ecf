#!/usr/bin/env python3
"""SMTP server for the client's tests: keeps every message as a file.

Usage: smtp_servidor.py FOLDER
Prints "port=N" and "ready" once listening on 127.0.0.1:N (N < 10000).
"""
import asyncio
import os
import random
import socket
import sys

from aiosmtpd.controller import Controller


class Guardar:
    def __init__(self, pasta):
        self.pasta = pasta
        self.contador = 0

    async def handle_DATA(self, server, session, envelope):
        self.contador += 1
        nome = os.path.join(self.pasta, "%04d.eml" % self.contador)
        with open(nome + ".tmp", "wb") as f:
            f.write(b"X-Envelope-From: " + envelope.mail_from.encode() + b"\r\n")
            f.write(b"X-Envelope-To: " + ",".join(envelope.rcpt_tos).encode() + b"\r\n")
            f.write(envelope.original_content or envelope.content)
        os.rename(nome + ".tmp", nome)
        return "250 OK"


def porta_livre():
    for _ in range(200):
        porta = random.randint(2000, 9999)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", porta))
                return porta
            except OSError:
                continue
    raise SystemExit("no free port")


def main():
    pasta = sys.argv[1]
    porta = porta_livre()
    controller = Controller(Guardar(pasta), hostname="127.0.0.1", port=porta)
    controller.start()
    print("port=%d" % porta, flush=True)
    print("ready", flush=True)
    try:
        asyncio.new_event_loop().run_forever()
    except KeyboardInterrupt:
        pass
    finally:
        controller.stop()


if __name__ == "__main__":
    main()
