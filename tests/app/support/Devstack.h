#pragma once

// Real stand-ins for the client's outside services, started per test on
// free loopback ports: the devstack (web API, status server, control
// endpoint) and an SMTP server that keeps every message it receives.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>

namespace guiteste {

// Reads "name=value" lines from a starting helper until "ready".
inline QMap<QString, QString> lerAnuncio(QProcess &p, int limiteMs = 60000)
{
    QMap<QString, QString> valores;
    QDeadlineTimer prazo(limiteMs);
    while (!prazo.hasExpired()) {
        if (!p.canReadLine() && !p.waitForReadyRead(200)) {
            if (p.state() == QProcess::NotRunning)
                break;
            continue;
        }
        while (p.canReadLine()) {
            const QString linha = QString::fromLocal8Bit(p.readLine()).trimmed();
            const int igual = linha.indexOf('=');
            if (igual > 0)
                valores.insert(linha.left(igual), linha.mid(igual + 1));
            if (linha.startsWith("ready"))
                return valores;
        }
    }
    return {};
}

class Devstack
{
public:
    // extras: further "serve" options.
    explicit Devstack(const QStringList &extras = {})
    {
        // Outside the per-test TMPDIR, which a test may drop while this runs.
        dados = std::make_unique<QTemporaryDir>("/tmp/suvento-devstack-XXXXXX");
        QStringList args = {"serve", "--data", dados->path(), "--config",
                            QStringLiteral(SUVENTO_SOURCE_DIR "/tools/devstack/devstack.ini")};
        for (const char *porta : {"--api-port", "--status-port", "--control-port"})
            if (!extras.contains(porta))
                args << porta << "0";
        args << extras;
        processo.setProgram(QStringLiteral(SUVENTO_BINARY_DIR "/tools/devstack/suvento-devstack"));
        processo.setArguments(args);
        processo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processo.start();
        valores = lerAnuncio(processo);
        ok = valores.contains("api-base-url");
    }

    ~Devstack()
    {
        processo.terminate();
        if (!processo.waitForFinished(5000))
            processo.kill();
        processo.waitForFinished(2000);
    }

    QString valor(const QString &nome) const { return valores.value(nome); }
    int portaStatus() const { return valores.value("status-port").toInt(); }

    // Client configuration lines that point at this devstack.
    QString configCliente(const QString &chavePublica = {}) const
    {
        QString c = "[api]\nbase_url = " + valor("api-base-url") + "\nca_file = " + valor("ca-file") + "\n";
        if (!chavePublica.isEmpty())
            c += "[update]\npublic_key = " + chavePublica + "\n";
        return c;
    }

    // Control endpoint: GET or POST JSON; returns the reply's body.
    QByteArray controle(const QByteArray &metodo, const QString &oque, const QJsonObject &corpo = {}) const
    {
        QTcpSocket s;
        s.connectToHost("127.0.0.1", static_cast<quint16>(valor("control-port").toInt()));
        if (!s.waitForConnected(5000))
            return {};
        const QByteArray dadosCorpo = metodo == "POST" ? QJsonDocument(corpo).toJson(QJsonDocument::Compact) : QByteArray();
        QByteArray pedido = metodo + " /control/" + oque.toLatin1() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            "Connection: close\r\nContent-Type: application/json\r\nContent-Length: "
                            + QByteArray::number(dadosCorpo.size()) + "\r\n\r\n" + dadosCorpo;
        s.write(pedido);
        s.waitForBytesWritten(5000);
        QByteArray resposta;
        QDeadlineTimer prazo(10000);
        while (s.state() == QAbstractSocket::ConnectedState && !prazo.hasExpired()) {
            if (s.waitForReadyRead(200))
                resposta += s.readAll();
        }
        resposta += s.readAll();
        const int fim = resposta.indexOf("\r\n\r\n");
        return fim >= 0 ? resposta.mid(fim + 4) : QByteArray();
    }

    QJsonArray lista(const QString &oque) const
    {
        return QJsonDocument::fromJson(controle("GET", oque)).array();
    }

    // Signed update archive in the served folder (dist/suvento.zip); the
    // updater under make-update's default name unless nome is given.
    bool criarAtualizacao(const QString &updater, const QString &nome = {}, const QStringList &outros = {}) const
    {
        QProcess p;
        QStringList args = {"make-update", "--data", dados->path(), "--config",
                            QStringLiteral(SUVENTO_SOURCE_DIR "/tools/devstack/devstack.ini"),
                            "--updater", updater};
        if (!nome.isEmpty())
            args << "--name" << nome;
        args << outros;
        p.start(QStringLiteral(SUVENTO_BINARY_DIR "/tools/devstack/suvento-devstack"), args);
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }

    QString chavePublica() const
    {
        QProcess p;
        p.start(QStringLiteral(SUVENTO_BINARY_DIR "/tools/devstack/suvento-devstack"),
                {"public-key", "--config", QStringLiteral(SUVENTO_SOURCE_DIR "/tools/devstack/devstack.ini")});
        p.waitForFinished(30000);
        return semNome(QString::fromLatin1(p.readAllStandardOutput()));
    }

    // "name=value" output: the value.
    static QString semNome(const QString &saida)
    {
        const QString t = saida.trimmed();
        const int igual = t.indexOf('=');
        const bool nomeado = igual > 0 && QRegularExpression("^[a-z-]+$").match(t.left(igual)).hasMatch();
        return nomeado ? t.mid(igual + 1) : t;
    }

    QString distArquivo() const { return dados->path() + "/dist/suvento.zip"; }

    std::unique_ptr<QTemporaryDir> dados;
    QProcess processo;
    QMap<QString, QString> valores;
    bool ok = false;
};

// aiosmtpd on a free loopback port below 10000 (the API hands the port out
// in four digits); every message lands as a file in a folder.
class ServidorSmtp
{
public:
    ServidorSmtp()
    {
        pasta = std::make_unique<QTemporaryDir>("/tmp/suvento-smtp-XXXXXX");
        // The distribution's interpreter carries python3-aiosmtpd.
        processo.setProgram(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3");
        processo.setArguments({QStringLiteral(SUVENTO_SOURCE_DIR "/tests/app/support/smtp_servidor.py"), pasta->path()});
        processo.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        processo.start();
        porta = lerAnuncio(processo, 30000).value("port").toInt();
    }
    ~ServidorSmtp()
    {
        processo.terminate();
        if (!processo.waitForFinished(5000))
            processo.kill();
        processo.waitForFinished(2000);
    }

    // Every message received so far, as sent on the wire.
    QList<QByteArray> mensagens() const
    {
        QList<QByteArray> lista;
        QDir d(pasta->path());
        for (const QString &f : d.entryList({"*.eml"}, QDir::Files, QDir::Name)) {
            QFile arq(d.filePath(f));
            if (arq.open(QIODevice::ReadOnly))
                lista << arq.readAll();
        }
        return lista;
    }

    std::unique_ptr<QTemporaryDir> pasta;
    QProcess processo;
    int porta = 0;
};

} // namespace guiteste
