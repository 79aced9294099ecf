// The log: line format, rotation with the last files kept, levels by rules
// with Qt's environment winning, stderr on request, an unusable folder, and
// threads writing at once.

#include "log/Log.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Qt reads QT_LOGGING_RULES when the application starts: the mail category
// logs debug lines whatever the program's own rules say.
void aplicacao()
{
    // The lambda runs once per process, so every test shares one application; argc and argv are
    // static because QCoreApplication keeps references to them for its whole life.
    static QCoreApplication *app = [] {
        qputenv("QT_LOGGING_RULES", "suvento.mail.debug=true");
        static int argc = 1;
        static char nome[] = "log_test";
        static char *argv[] = {nome, nullptr};
        return new QCoreApplication(argc, argv);
    }();
    (void)app;
}

// Each test gets a new fixture and so its own empty temporary folder, removed with the fixture;
// SetUp only makes sure the shared application exists.
class LogTest : public ::testing::Test
{
protected:
    void SetUp() override { aplicacao(); }
    // Uninstalling here too covers a test that stops at a failed ASSERT with the log still
    // installed, so its handler cannot write into the next test's folder.
    void TearDown() override { logging::uninstall(); }

    logging::Options opcoes() const
    {
        logging::Options o;
        o.folder = pasta.path();
        return o;
    }

    QString arquivo(int n = 0) const
    {
        // Index 0 is the file being written; n names the rotated file with that numeric suffix,
        // e.g. arquivo(2) is the log name with ".2" appended.
        return pasta.filePath(n == 0 ? QStringLiteral("suvento.log") : QStringLiteral("suvento.log.%1").arg(n));
    }

    static QByteArray ler(const QString &caminho)
    {
        QFile f(caminho);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    // Every line of the log, oldest file first.
    QStringList linhas() const
    {
        QByteArray tudo;
        // Higher suffixes are older, so reading from 20 down to 0 puts the oldest lines first;
        // files past suffix 20 would not be read.
        for (int n = 20; n >= 0; --n)
            tudo += ler(arquivo(n));
        return QString::fromUtf8(tudo).split('\n', Qt::SkipEmptyParts);
    }

    QTemporaryDir pasta;
};

TEST_F(LogTest, LinesCarryTimeLevelAndCategory)
{
    ASSERT_TRUE(logging::install(opcoes()));
    EXPECT_EQ(logging::currentFile(), arquivo());
    qCInfo(lcGateway) << "logging in to 127.0.0.1:8090";
    // noquote leaves the QString unquoted, so its newline stays a real line break, which splits
    // this entry over two lines below.
    qCWarning(lcApi).noquote() << "POST https://127.0.0.1/x failed:\nConnection refused";
    logging::uninstall();
    EXPECT_TRUE(logging::currentFile().isEmpty());

    const QStringList l = linhas();
    // Three lines: one for the info message and two for the warning, whose text holds one newline.
    ASSERT_EQ(l.size(), 3) << l.join('\n').toStdString();
    const QRegularExpression formato(
        R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} I suvento\.gateway: logging in to 127\.0\.0\.1:8090$)");
    EXPECT_TRUE(formato.match(l[0]).hasMatch()) << l[0].toStdString();
    EXPECT_TRUE(l[1].endsWith(" W suvento.api: POST https://127.0.0.1/x failed:")) << l[1].toStdString();
    // A message's own lines stay inside its entry.
    EXPECT_EQ(l[2], "    Connection refused");
}

TEST_F(LogTest, RotatesBeforeAFileOutgrowsItsSizeAndKeepsTheLastFiles)
{
    logging::Options o = opcoes();
    // Each message alone is 30 characters, so 300 of them are at least 9000 bytes, more than the
    // 6000 that the open file plus two kept ones may hold; the earliest lines must be gone.
    o.maxBytes = 2000;
    o.keep = 2;
    ASSERT_TRUE(logging::install(o));
    for (int i = 0; i < 300; ++i)
        qCInfo(lcStatus, "line %04d of the rotation test", i);
    logging::uninstall();

    for (int n : {0, 1, 2}) {
        EXPECT_TRUE(QFile::exists(arquivo(n))) << n;
        EXPECT_LE(QFileInfo(arquivo(n)).size(), 2000) << n;
    }
    EXPECT_FALSE(QFile::exists(arquivo(3)));
    // What is left is the end of the run, in order, without a gap.
    const QStringList l = linhas();
    ASSERT_FALSE(l.isEmpty());
    EXPECT_TRUE(l.last().endsWith("line 0299 of the rotation test")) << l.last().toStdString();
    const int primeira = l.first().mid(l.first().indexOf("line ") + 5, 4).toInt();
    EXPECT_GT(primeira, 0);
    // Line i must carry number primeira+i, zero-padded to four digits, so a gap, repeat or reorder
    // across file boundaries fails here.
    for (int i = 0; i < l.size(); ++i)
        EXPECT_TRUE(l[i].endsWith(QStringLiteral("line %1 of the rotation test").arg(primeira + i, 4, 10, QChar('0'))))
            << l[i].toStdString();

    // A later start appends to the newest file.
    ASSERT_TRUE(logging::install(o));
    qCInfo(lcStatus, "after the restart");
    logging::uninstall();
    EXPECT_TRUE(linhas().last().endsWith("after the restart"));
}

TEST_F(LogTest, LevelsComeFromRulesAndQtsEnvironmentWins)
{
    struct Caso
    {
        const char *nivel;
        bool debug, info, warning;
    };
    // The uppercase entry shows that the level name is accepted regardless of case.
    const Caso casos[] = {
        {"debug", true, true, true},
        {"INFO", false, true, true},
        {"warning", false, false, true},
        {"critical", false, false, false},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nivel);
        // Removing the file keeps each case's text apart, since a new install adds to what the
        // previous case wrote.
        QFile::remove(arquivo());
        logging::Options o = opcoes();
        ASSERT_TRUE(logging::rulesForLevel(c.nivel, o.rules));
        ASSERT_TRUE(logging::install(o));
        qCDebug(lcGateway) << "gateway debug";
        qCInfo(lcGateway) << "gateway info";
        qCWarning(lcGateway) << "gateway warning";
        qCCritical(lcGateway) << "gateway critical";
        qCDebug(lcMail) << "mail debug";
        logging::uninstall();
        const QString texto = QString::fromUtf8(ler(arquivo()));
        EXPECT_EQ(texto.contains("gateway debug"), c.debug);
        EXPECT_EQ(texto.contains("gateway info"), c.info);
        EXPECT_EQ(texto.contains("gateway warning"), c.warning);
        EXPECT_TRUE(texto.contains("gateway critical"));
        // Mail debug appears even at critical because the environment rule set in aplicacao
        // overrides the program's rules.
        EXPECT_TRUE(texto.contains("mail debug"));
    }
    QString regras;
    EXPECT_FALSE(logging::rulesForLevel("loud", regras));

    // Rules of one category go on top of a level.
    logging::Options o = opcoes();
    QFile::remove(arquivo());
    logging::rulesForLevel("warning", o.rules);
    // Rules are joined with semicolons; this later rule raises only the status category to info,
    // while api stays at warning.
    o.rules += ";suvento.status.info=true";
    ASSERT_TRUE(logging::install(o));
    qCInfo(lcStatus) << "status info";
    qCInfo(lcApi) << "api info";
    logging::uninstall();
    const QString texto = QString::fromUtf8(ler(arquivo()));
    EXPECT_TRUE(texto.contains("status info"));
    EXPECT_FALSE(texto.contains("api info"));
}

TEST_F(LogTest, StderrOnRequest)
{
    QTemporaryDir saida;
    const QString caminho = saida.filePath("stderr.txt");
    auto capturar = [&](bool toStderr) {
        logging::Options o = opcoes();
        o.toStderr = toStderr;
        logging::install(o);
        // Flushing before the swap keeps earlier buffered output out of the capture; the flush
        // after the message pushes it into the file before descriptor 2 is restored.
        std::fflush(stderr);
        const int antigo = ::dup(2);
        const int fd = ::open(QFile::encodeName(caminho).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 2);
        qCInfo(lcUpdate) << "version 2024.07 is current";
        std::fflush(stderr);
        ::dup2(antigo, 2);
        ::close(fd);
        ::close(antigo);
        logging::uninstall();
        return QString::fromUtf8(ler(caminho));
    };
    EXPECT_TRUE(capturar(true).contains(" I suvento.update: version 2024.07 is current"));
    EXPECT_TRUE(capturar(false).isEmpty());
    // Both went to the file.
    EXPECT_EQ(QString::fromUtf8(ler(arquivo())).count("version 2024.07 is current"), 2);
}

TEST_F(LogTest, AFolderThatCannotBeMadeIsReported)
{
    // A plain file where a folder is needed, so the log folder below it cannot be created.
    QFile bloqueio(pasta.filePath("arquivo"));
    ASSERT_TRUE(bloqueio.open(QIODevice::WriteOnly));
    bloqueio.close();
    logging::Options o = opcoes();
    o.folder = pasta.filePath("arquivo/LOG");
    QString erro;
    EXPECT_FALSE(logging::install(o, &erro));
    EXPECT_TRUE(erro.contains("arquivo/LOG")) << erro.toStdString();
    EXPECT_TRUE(logging::currentFile().isEmpty());
    qCWarning(lcApp) << "still no crash";
}

TEST_F(LogTest, ThreadsWritingAtOnceLoseNoLine)
{
    logging::Options o = opcoes();
    o.maxBytes = 8000;
    // A keep this high means no rotated file is deleted, so all 1000 lines must be found in the
    // files linhas reads.
    o.keep = 1000;
    ASSERT_TRUE(logging::install(o));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 250; ++i)
                qCInfo(lcModules, "thread %d line %03d", t, i);
        });
    for (std::thread &t : threads)
        t.join();
    logging::uninstall();
    const QStringList l = linhas();
    EXPECT_EQ(l.size(), 1000);
    // Each line must end with one whole message, so two messages mixed into one line, or one split
    // across two, fail the match.
    const QRegularExpression inteira(R"( I suvento\.modules: thread \d line \d{3}$)");
    for (const QString &linha : l)
        EXPECT_TRUE(inteira.match(linha).hasMatch()) << linha.toStdString();
}

} // namespace
