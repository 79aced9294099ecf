/*
 * Runs the attendant program as a child process pointed at the test's gateway, handing it the
 * password through its environment and the data key through a file in its own temporary folder.
 * Commands go in as lines on standard input. eventos() drains standard output and parses each
 * complete line as a JSON object, keeping them in arrival order. achar and esperarEvento read
 * fresh output on every call before searching, and relato sums up the events and standard error
 * for failure messages.
 */
#pragma once

// The attendant's program (suvento-attendant) as a process on the test's
// gateway: commands written to its standard input one line at a time, its
// JSON events read as they come.

#include "app/support/GuiTeste.h"
#include "support/GatewayProcess.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

namespace guiteste {

class AtendenteProcesso
{
public:
    AtendenteProcesso(int porta, const QString &usuario, const QString &senha, const QString &baixados)
    {
        // pasta is declared before processo, so the key file's folder is destroyed only after the
        // process object.
        QFile chave(pasta.filePath("chave"));
        chave.open(QIODevice::WriteOnly);
        chave.write(QByteArray(testsupport::GatewayProcess::DataKey) + "\n");
        chave.close();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("SUVENTO_ATTENDANT_PASSWORD", senha);
        processo.setProcessEnvironment(env);
        processo.start(SUVENTO_ATTENDANT_EXE, {"--gateway", "127.0.0.1:" + QString::number(porta), "--user", usuario,
                                               "--key-file", chave.fileName(), "--downloads", baixados, "--json"});
        processo.waitForStarted(10000);
    }
    ~AtendenteProcesso()
    {
        if (processo.state() != QProcess::NotRunning) {
            processo.kill();
            processo.waitForFinished(10000);
        }
    }

    void escrever(const QString &linha)
    {
        processo.write(linha.toUtf8() + '\n');
        processo.waitForBytesWritten(10000);
    }

    const QList<QJsonObject> &eventos()
    {
        saida += processo.readAllStandardOutput();
        erros += processo.readAllStandardError();
        qsizetype nl;
        // A trailing partial line stays in saida until a later call sees its newline. A line that
        // is not a JSON object still adds an empty object.
        while ((nl = saida.indexOf('\n')) >= 0) {
            lidos << QJsonDocument::fromJson(saida.left(nl)).object();
            saida.remove(0, nl + 1);
        }
        return lidos;
    }
    // The first event of the kind whose field holds the value (any when
    // the field is empty).
    const QJsonObject *achar(const QString &tipo, const QString &campo = {}, const QString &valor = {})
    {
        // The pointer is into lidos and holds only until the next read appends to it.
        for (const QJsonObject &o : eventos())
            if (o.value("event").toString() == tipo && (campo.isEmpty() || o.value(campo).toString() == valor))
                return &o;
        return nullptr;
    }
    bool esperarEvento(const QString &tipo, const QString &campo = {}, const QString &valor = {}, int ms = 60000)
    {
        // Stops early once the process has exited, then searches once more so events printed just
        // before exit still count.
        return esperar([&] { return achar(tipo, campo, valor) != nullptr || processo.state() == QProcess::NotRunning; },
                       ms) &&
               achar(tipo, campo, valor) != nullptr;
    }
    // What it printed, for failure messages.
    std::string relato()
    {
        QStringList tipos;
        for (const QJsonObject &o : eventos())
            tipos << o.value("event").toString()
                         + (o.value("event") == "failed" ? "(" + o.value("message").toString() + ")" : QString());
        // Events "started" and "failed" with message "x" give "started,failed(x) / " followed by
        // standard error.
        return (tipos.join(",") + " / " + QString::fromUtf8(erros)).toStdString();
    }

    QTemporaryDir pasta;
    QProcess processo;
    QByteArray saida, erros;
    QList<QJsonObject> lidos;
};

} // namespace guiteste
