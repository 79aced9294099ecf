#!/usr/bin/env python3
"""A misbehaving status server for the client's tests.

Usage: status_hostil.py ADDRESS PORT NO_AR_REPLY STATUS_REPLY
A reply of "-" closes the connection instead of answering.
Prints "port=N" and "ready" once listening.
"""
import socket
import sys
import threading


def atender(conexao, respostas):
    with conexao:
        arquivo = conexao.makefile("rb")
        for linha in arquivo:
            comando = linha.rstrip(b"\r\n").decode("latin-1")
            chave = "INFO" if comando.startswith("INFO|") else comando
            resposta = respostas.get(chave, "ERRO")
            if resposta == "-":
                return
            conexao.sendall(resposta.encode("latin-1") + b"\r\n")


def main():
    respostas = {"NO_AR": sys.argv[3], "STATUS": sys.argv[4]}
    servidor = socket.socket()
    servidor.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    servidor.bind((sys.argv[1], int(sys.argv[2])))
    servidor.listen(8)
    print("port=%d" % servidor.getsockname()[1], flush=True)
    print("ready", flush=True)
    while True:
        conexao, _ = servidor.accept()
        threading.Thread(target=atender, args=(conexao, respostas), daemon=True).start()


if __name__ == "__main__":
    main()
