/*
 * Keeps one process-wide ClientConfig behind a mutex. instance() loads it lazily from
 * defaultPath() on first use, and load() can replace its values and path at any time. value()
 * normalizes a "section/key" lookup the same way the parser normalizes the keys it stores. Every
 * typed accessor goes through value(), so each read takes the same lock.
 */
#include "services/ClientConfig.h"

#include "platform/System.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include "suvento_config.h"

namespace {

// Guards the one configuration object: load() may replace its values while
// another thread reads (tests and tools load at start, but stay safe).
QMutex &guarda()
{
    static QMutex m;
    return m;
}

// Function-local statics are built on first call, which C++ makes thread-safe. They avoid any
// dependence on static initialization order.
ClientConfig &objeto()
{
    static ClientConfig c;
    return c;
}

bool &carregado()
{
    static bool b = false;
    return b;
}

// For example, " API " and "Base_URL" become "api/base_url".
QString normalizar(const QString &secao, const QString &chave)
{
    return secao.trimmed().toLower() + u'/' + chave.trimmed().toLower();
}

QHash<QString, QString> interpretar(const QByteArray &bytes)
{
    QHash<QString, QString> valores;
    QString texto = QString::fromUtf8(bytes);
    // Strips a UTF-8 byte order mark so the first line still matches as a section or comment.
    if (texto.startsWith(QChar(0xFEFF)))
        texto.remove(0, 1);
    QString secao;
    // Lines from CRLF files keep a trailing '\r' here, and trimmed() below removes it.
    const QStringList linhas = texto.split(QChar(u'\n'));
    for (QString linha : linhas) {
        linha = linha.trimmed();
        if (linha.isEmpty() || linha.startsWith(u';') || linha.startsWith(u'#'))
            continue;
        if (linha.startsWith(u'[') && linha.endsWith(u']')) {
            secao = linha.mid(1, linha.size() - 2);
            continue;
        }
        const qsizetype igual = linha.indexOf(u'=');
        // A result of -1 means the line has no '=', and 0 means its key is empty.
        if (igual <= 0)
            continue;  // not a key line: ignored rather than guessed at
        QString valor = linha.mid(igual + 1).trimmed();
        // Quotes are removed only when they wrap both ends. A lone '"' of length 1 stays as it is.
        if (valor.size() >= 2 && valor.startsWith(u'"') && valor.endsWith(u'"'))
            valor = valor.mid(1, valor.size() - 2);
        // A repeated key overwrites the earlier one, so the last occurrence wins.
        valores.insert(normalizar(secao, linha.left(igual)), valor);
    }
    return valores;
}

void carregar(QHash<QString, QString> &valores, QString &caminho, const QString &path, bool &ok)
{
    // The path is recorded even when opening fails, so path() reports the file that was tried.
    caminho = path;
    valores.clear();
    ok = false;
    QFile f(path);
    if (path.isEmpty() || !f.open(QIODevice::ReadOnly))
        return;
    valores = interpretar(f.readAll());
    ok = f.error() == QFileDevice::NoError;
}

} // namespace

QString ClientConfig::defaultPath()
{
    const QString env = qEnvironmentVariable("SUVENTO_CONFIG");
    if (!env.trimmed().isEmpty())
        return env;
    const QString pasta = platform::System::instance().programFolder();
    // With no program folder, the relative name resolves against the working directory.
    return pasta.isEmpty() ? QStringLiteral("suvento.ini")
                           : QDir(pasta).filePath(QStringLiteral("suvento.ini"));
}

const ClientConfig &ClientConfig::instance()
{
    QMutexLocker lock(&guarda());
    if (!carregado()) {
        bool ok;
        ClientConfig &c = objeto();
        carregar(c.m_values, c.m_path, defaultPath(), ok);
        // Set even after a failed load, so a missing file is not retried on every call.
        carregado() = true;
    }
    return objeto();
}

bool ClientConfig::load(const QString &path)
{
    QMutexLocker lock(&guarda());
    bool ok;
    ClientConfig &c = objeto();
    carregar(c.m_values, c.m_path, path, ok);
    // Marking the configuration as loaded stops a later instance() from replacing explicitly
    // loaded values with those from defaultPath().
    carregado() = true;
    return ok;
}

QString ClientConfig::value(const QString &sectionSlashKey, const QString &fallback) const
{
    // Splits at the first slash only. With no slash the key falls in section "".
    const qsizetype barra = sectionSlashKey.indexOf(u'/');
    const QString chave = barra < 0 ? normalizar(QString(), sectionSlashKey)
                                    : normalizar(sectionSlashKey.left(barra),
                                                 sectionSlashKey.mid(barra + 1));
    // Normalization happens outside the lock, and only the lookup is guarded.
    QMutexLocker lock(&guarda());
    const auto it = m_values.constFind(chave);
    return it == m_values.constEnd() ? fallback : it.value();
}

QString ClientConfig::path() const
{
    QMutexLocker lock(&guarda());
    return m_path;
}

QString ClientConfig::apiBaseUrl() const
{
    QString url = value(QStringLiteral("api/base_url"));
    if (url.isEmpty())
        url = QStringLiteral(SUVENTO_API_BASE_URL);
    // A trailing slash is added only to a non-empty URL, so an empty result stays empty.
    if (!url.isEmpty() && !url.endsWith(u'/'))
        url += u'/';
    return url;
}

QString ClientConfig::apiCaFile() const { return value(QStringLiteral("api/ca_file")); }
QString ClientConfig::token1Prefix() const { return value(QStringLiteral("tokens/token1_prefix")); }
QString ClientConfig::token1Suffix() const { return value(QStringLiteral("tokens/token1_suffix")); }
QString ClientConfig::token2Prefix() const { return value(QStringLiteral("tokens/token2_prefix")); }
QString ClientConfig::token2Suffix() const { return value(QStringLiteral("tokens/token2_suffix")); }
QString ClientConfig::passwordSeparator() const { return value(QStringLiteral("gateway/password_separator")); }
QString ClientConfig::mailCaFile() const { return value(QStringLiteral("mail/ca_file")); }
QString ClientConfig::updatePublicKey() const { return value(QStringLiteral("update/public_key")); }
