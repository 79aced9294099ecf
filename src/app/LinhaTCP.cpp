#include "app/LinhaTCP.h"

#include <QTcpSocket>

namespace {
constexpr int kLinhaMaxima = 64 * 1024;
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

bool TLinhaTCP::Conectar(const QString &host, quint16 porta, int limiteMs, bool bolErroRecusa)
{
    Desconectar();
    FSocket = std::make_unique<QTcpSocket>();
    FBuffer.clear();
    FSocket->connectToHost(host, porta);
    if (FSocket->waitForConnected(limiteMs))
        return true;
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

void TLinhaTCP::Enviar(const QString &linha)
{
    if (!Conectado())
        throw ELinhaTCP("Connection closed gracefully.");
    const QByteArray dados = ParaAscii(linha) + "\r\n";
    if (FSocket->write(dados) != dados.size())
        throw ELinhaTCP(FSocket->errorString().toStdString());
    while (FSocket->bytesToWrite() > 0) {
        if (!FSocket->waitForBytesWritten(30000))
            throw ELinhaTCP(FSocket->errorString().toStdString());
    }
}

QString TLinhaTCP::Ler(const std::function<bool()> &cancelar)
{
    if (!FSocket)
        throw ELinhaTCP("Not connected.");
    for (;;) {
        const int fim = FBuffer.indexOf('\n');
        if (fim >= 0) {
            QByteArray linha = FBuffer.left(fim);
            FBuffer.remove(0, fim + 1);
            if (linha.endsWith('\r'))
                linha.chop(1);
            return QString::fromLatin1(linha);
        }
        if (FBuffer.size() > kLinhaMaxima)
            throw ELinhaTCP("Line too long.");
        if (cancelar && cancelar())
            throw ELinhaTCP("Cancelled.");
        if (FSocket->bytesAvailable() > 0) {
            FBuffer.append(FSocket->readAll());
            continue;
        }
        if (FSocket->state() != QAbstractSocket::ConnectedState)
            throw ELinhaTCP("Connection closed gracefully.");
        // Short slices so a cancel is seen quickly; no overall limit.
        if (!FSocket->waitForReadyRead(100)) {
            if (FSocket->error() != QAbstractSocket::SocketTimeoutError
                && FSocket->error() != QAbstractSocket::UnknownSocketError)
                throw ELinhaTCP(FSocket->errorString().toStdString());
        }
    }
}
