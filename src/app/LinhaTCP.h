#pragma once

// Blocking line client for the status server: ASCII lines ended by CR LF in
// both directions. Used from one thread at a time (the connect step runs it
// off the window's thread, the polling thread owns its own).

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

class QTcpSocket;

class ELinhaTCP : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

class TLinhaTCP
{
public:
    TLinhaTCP();
    ~TLinhaTCP();
    TLinhaTCP(const TLinhaTCP &) = delete;
    TLinhaTCP &operator=(const TLinhaTCP &) = delete;

    // Connects; false when the server cannot be reached within limiteMs or
    // cancelar() returned true (checked every 50 ms). A refused connection
    // is raised (ELinhaTCP with "# 10061" in its text, the code the error
    // screen recognises) when bolErroRecusa is set.
    bool Conectar(const QString &host, quint16 porta, int limiteMs, bool bolErroRecusa,
                  const std::function<bool()> &cancelar = {});
    bool Conectado() const;
    void Desconectar();

    // Sends one line (characters outside ASCII travel as "?"). Raises
    // ELinhaTCP when the connection is lost, when the line is not taken
    // within 30 seconds or when cancelar() returns true.
    void Enviar(const QString &linha, const std::function<bool()> &cancelar = {});
    // Reads one line without its end. Waits until a line arrives, the
    // connection ends (ELinhaTCP), or cancelar() returns true (ELinhaTCP).
    // A line longer than 64 KiB is refused (ELinhaTCP).
    QString Ler(const std::function<bool()> &cancelar = {});

    // Each character to one ASCII byte, "?" for the rest.
    static QByteArray ParaAscii(const QString &texto);

private:
    std::unique_ptr<QTcpSocket> FSocket;
    QByteArray FBuffer;
};
