/*
 * Client for a line protocol over one QTcpSocket that it owns alone. Conectar replaces any earlier
 * socket and its buffer; Enviar and Ler need a socket that is still connected. FBuffer keeps the
 * bytes received after the last returned line, so one read from the socket can serve several calls
 * to Ler. Every wait runs in 50 ms slices so that the caller's cancel test is seen quickly.
 */
#include "app/LinhaTCP.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTcpSocket>
#include <QTimer>

namespace {
// At most 65536 bytes may wait in FBuffer without a line end.
constexpr int kLinhaMaxima = 64 * 1024;
constexpr int kFatiaMs = 50;
}

TLinhaTCP::TLinhaTCP() = default;

TLinhaTCP::~TLinhaTCP()
{
    Desconectar();
}

QByteArray TLinhaTCP::ParaAscii(const QString &texto)
{
    QByteArray saida;
    saida.reserve(texto.size());
    for (QChar c : texto)
        saida.append(c.unicode() < 128 ? char(c.unicode()) : '?');
    return saida;
}

bool TLinhaTCP::Conectar(const QString &host, quint16 porta, int limiteMs, bool bolErroRecusa,
                         const std::function<bool()> &cancelar)
{
    // Drops any earlier connection together with its unread bytes.
    Desconectar();
    FSocket = std::make_unique<QTcpSocket>();
    FBuffer.clear();
    // A blocking wait for the connection cannot be cut short: this thread
    // runs its own event loop until the socket connects or fails, the time
    // is up or the caller cancels.
    {
        QEventLoop laco;
        QTimer fatia;
        const QDeadlineTimer prazo(limiteMs);
        QObject::connect(FSocket.get(), &QAbstractSocket::connected, &laco, &QEventLoop::quit);
        QObject::connect(FSocket.get(), &QAbstractSocket::errorOccurred, &laco, &QEventLoop::quit);
        // Checked once per slice, so the time limit and a cancel are noticed up to about 50 ms
        // late.
        QObject::connect(&fatia, &QTimer::timeout, &laco, [&] {
            if (prazo.hasExpired() || (cancelar && cancelar()))
                laco.quit();
        });
        fatia.start(kFatiaMs);
        FSocket->connectToHost(host, porta);
        // connectToHost can fail at once, and its error signal is then already gone; entering the
        // loop in that case would wait out the whole limit.
        if (FSocket->state() != QAbstractSocket::ConnectedState && FSocket->state() != QAbstractSocket::UnconnectedState)
            laco.exec();
    }
    if (FSocket->state() == QAbstractSocket::ConnectedState)
        return true;
    // Read before the reset destroys the socket. Afterwards Conectado is false, and a time-out or
    // cancel returns false without throwing.
    const auto erro = FSocket->error();
    const QString texto = FSocket->errorString();
    FSocket.reset();
    if (bolErroRecusa && erro == QAbstractSocket::ConnectionRefusedError)
        throw ELinhaTCP(QStringLiteral("Socket Error # 10061 %1").arg(texto).toStdString());
    return false;
}

bool TLinhaTCP::Conectado() const
{
    return FSocket && FSocket->state() == QAbstractSocket::ConnectedState;
}

void TLinhaTCP::Desconectar()
{
    if (!FSocket)
        return;
    FSocket->abort();
    FSocket.reset();
    FBuffer.clear();
}

void TLinhaTCP::Enviar(const QString &linha, const std::function<bool()> &cancelar)
{
    if (!Conectado())
        throw ELinhaTCP("Connection closed gracefully.");
    const QByteArray dados = ParaAscii(linha) + "\r\n";
    if (FSocket->write(dados) != dados.size())
        throw ELinhaTCP(FSocket->errorString().toStdString());
    // The 30 seconds cover the whole flush and start after the write was queued.
    const QDeadlineTimer prazo(30000);
    while (FSocket->bytesToWrite() > 0) {
        if (cancelar && cancelar())
            throw ELinhaTCP("Cancelled.");
        // A false result may only mean that this slice ended; the call throws only when the socket
        // has left the connected state or the deadline has passed.
        if (!FSocket->waitForBytesWritten(kFatiaMs)) {
            if (FSocket->state() != QAbstractSocket::ConnectedState)
                throw ELinhaTCP(FSocket->errorString().toStdString());
            if (prazo.hasExpired())
                throw ELinhaTCP("Socket operation timed out");
        }
    }
}

QString TLinhaTCP::Ler(const std::function<bool()> &cancelar)
{
    if (!FSocket)
        throw ELinhaTCP("Not connected.");
    for (;;) {
        // Lines end at LF with an optional CR before it, so both "OK\r\n" and "OK\n" give "OK".
        const int fim = FBuffer.indexOf('\n');
        if (fim >= 0) {
            QByteArray linha = FBuffer.left(fim);
            FBuffer.remove(0, fim + 1);
            if (linha.endsWith('\r'))
                linha.chop(1);
            return QString::fromLatin1(linha);
        }
        // Tested only once no full line is in the buffer, so one read can push it past the limit
        // before the refusal.
        if (FBuffer.size() > kLinhaMaxima)
            throw ELinhaTCP("Line too long.");
        if (cancelar && cancelar())
            throw ELinhaTCP("Cancelled.");
        // Bytes the socket already holds are taken before any wait, even after the peer has
        // closed.
        if (FSocket->bytesAvailable() > 0) {
            FBuffer.append(FSocket->readAll());
            continue;
        }
        if (FSocket->state() != QAbstractSocket::ConnectedState)
            throw ELinhaTCP("Connection closed gracefully.");
        // Short slices so a cancel is seen quickly; no overall limit.
        if (!FSocket->waitForReadyRead(kFatiaMs)) {
            // A slice that only timed out is not an error; any other socket error is raised.
            if (FSocket->error() != QAbstractSocket::SocketTimeoutError
                && FSocket->error() != QAbstractSocket::UnknownSocketError)
                throw ELinhaTCP(FSocket->errorString().toStdString());
        }
    }
}
