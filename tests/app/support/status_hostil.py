#!/usr/bin/env python3
"""A status server for the client's tests, written from the channel's lines
alone: it misbehaves on request and answers the polls with whatever the test
hands it.

Usage: status_hostil.py ADDRESS PORT NO_AR_REPLY STATUS_REPLY [INFO_REPLY]
A reply of "-" closes the connection instead of answering. INFO_REPLY
(default "ERRO") answers every "INFO|" line; each line read on standard
input replaces it and is acknowledged with "reply set". "COMANDO=" lines
are answered with "OK".
Prints "port=N" and "ready" once listening, then "got LINE" for every line
received and "closed" when a client ends its connection.
"""
import socket
import sys
import threading

saida = threading.Lock()


def dizer(texto):
    with saida:
        sys.stdout.write(texto + "\n")
        sys.stdout.flush()


def atender(conexao, respostas):
    with conexao:
        try:
            for linha in conexao.makefile("rb"):
                comando = linha.rstrip(b"\r\n").decode("latin-1")
                dizer("got " + comando)
                if comando.startswith("INFO|"):
                    chave = "INFO"
                elif comando.startswith("COMANDO="):
                    chave = "COMANDO"
                else:
                    chave = comando
                resposta = respostas.get(chave, "ERRO")
                if resposta == "-":
                    return
                conexao.sendall(resposta.encode("latin-1") + b"\r\n")
        except OSError:
            pass
        dizer("closed")


def ler_respostas(respostas):
    for linha in sys.stdin:
        respostas["INFO"] = linha.rstrip("\r\n")
        dizer("reply set")


def main():
    respostas = {"NO_AR": sys.argv[3], "STATUS": sys.argv[4], "COMANDO": "OK",
                 "INFO": sys.argv[5] if len(sys.argv) > 5 else "ERRO"}
    servidor = socket.socket()
    servidor.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    servidor.bind((sys.argv[1], int(sys.argv[2])))
    servidor.listen(8)
    dizer("port=%d" % servidor.getsockname()[1])
    dizer("ready")
    threading.Thread(target=ler_respostas, args=(respostas,), daemon=True).start()
    while True:
        conexao, _ = servidor.accept()
        threading.Thread(target=atender, args=(conexao, respostas), daemon=True).start()


if __name__ == "__main__":
    main()
