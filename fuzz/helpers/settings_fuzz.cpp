// Settings file ("SUPORTE.TXT") and client configuration readers on arbitrary
// bytes. Input: section NUL key NUL value NUL file bytes.
//
// Checked: no crash; a write followed by save and reopen reads the same value
// as before the save; every line the file had survives in order (one may be
// replaced).
#include "services/ClientConfig.h"
#include "services/F_Funcoes_Simples.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace {

QString caminhoTemporario(const char *nome)
{
    // Memory-backed when available: saving syncs the file to disk.
    const QString base = QDir(QStringLiteral("/dev/shm")).exists() ? QStringLiteral("/dev/shm") : QDir::tempPath();
    return QDir(base).filePath(QStringLiteral("%1_%2").arg(QLatin1String(nome)).arg(getpid()));
}

void gravarArquivo(const QString &caminho, const QByteArray &bytes)
{
    QFile f(caminho);
    if (!f.open(QIODevice::WriteOnly))
        abort();
    f.write(bytes);
}

QStringList linhasDe(const QByteArray &bytes)
{
    QStringList linhas;
    const QString texto = Texto_De1252(bytes);
    qsizetype ini = 0;
    while (ini < texto.size()) {
        qsizetype p = ini;
        while (p < texto.size() && texto.at(p) != u'\r' && texto.at(p) != u'\n')
            ++p;
        linhas.append(texto.mid(ini, p - ini));
        if (p < texto.size() && texto.at(p) == u'\r' && p + 1 < texto.size() && texto.at(p + 1) == u'\n')
            ++p;
        ini = p + 1;
    }
    return linhas;
}

bool temQuebra(const QString &s)
{
    return s.contains(u'\r') || s.contains(u'\n');
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray entrada(reinterpret_cast<const char *>(data), qsizetype(size));
    const QList<QByteArray> partes = entrada.split('\0');
    const QString secao = partes.size() > 1 ? Texto_De1252(partes.at(0)) : QStringLiteral("LOGIN");
    const QString chave = partes.size() > 2 ? Texto_De1252(partes.at(1)) : QStringLiteral("USUARIO ID");
    const QString valor = partes.size() > 3 ? Texto_De1252(partes.at(2)) : QStringLiteral("ABCD1234");
    QByteArray arquivo = entrada;
    for (int i = 0; i < 3 && i < partes.size() - 1; ++i)
        arquivo = arquivo.mid(partes.at(i).size() + 1);

    const QString caminho = caminhoTemporario("helpers_settings_fuzz");
    gravarArquivo(caminho, arquivo);

    CONFIG_Abrir(caminho);
    (void)CONFIG_Ler(secao, chave);
    CONFIG_Gravar(secao, chave, valor);
    const QString lido = CONFIG_Ler(secao, chave);
    CONFIG_Salvar();

    QFile f(caminho);
    if (!f.open(QIODevice::ReadOnly))
        abort();
    const QByteArray salvo = f.readAll();
    f.close();

    const bool utf8 = arquivo.startsWith("\xEF\xBB\xBF");
    if (!utf8 && !temQuebra(secao) && !temQuebra(chave) && !temQuebra(valor)) {
        CONFIG_Abrir(caminho);
        if (CONFIG_Ler(secao, chave) != lido)
            abort();
        CONFIG_Salvar();
        // One change only: a line replaced, one inserted, or two appended.
        const QStringList antes = linhasDe(arquivo);
        const QStringList depois = linhasDe(salvo);
        const qsizetype n = antes.size();
        qsizetype i = 0;
        while (i < n && i < depois.size() && antes.at(i) == depois.at(i))
            ++i;
        bool ok = false;
        if (depois.size() == n)
            ok = i == n || antes.mid(i + 1) == depois.mid(i + 1);
        else if (depois.size() == n + 1)
            ok = antes.mid(i) == depois.mid(i + 1);
        else if (depois.size() == n + 2)
            ok = i == n;
        if (!ok)
            abort();
    }

    // The client configuration reads the same bytes as an INI file.
    gravarArquivo(caminho, arquivo);
    ClientConfig::load(caminho);
    const ClientConfig &c = ClientConfig::instance();
    (void)c.value(secao + u'/' + chave);
    (void)c.apiBaseUrl();
    (void)c.token1Prefix();
    QFile::remove(caminho);
    return 0;
}
