// Self-update against the devstack: a complete update from a signed
// archive, and every way it falls through to the login or stops with the
// download error.

#include "app/support/JanelaTeste.h"
#include "support/DevstackProcess.h"

#include <QFileInfo>

using namespace guiteste;
using testsupport::DevstackProcess;

namespace {

// Fixture: every test gets its own devstack, temporary folder and updater script. Running the
// script writes the marker file `marca`, so a test can tell whether the client really started what
// it unpacked. SetUp posts version 2024.08, which differs from every version
// SameOrEmptyVersionGoesToTheLogin posts. Tests that need no update override it.
class UpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        devstack = std::make_unique<DevstackProcess>();
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
        // The public key comes straight from the devstack. An empty key would make every signature
        // check meaningless, so SetUp stops there.
        chave = DevstackProcess::publicKey();
        ASSERT_FALSE(chave.isEmpty());
        // QTemporaryDir fills in the XXXXXX with a unique name and removes the whole folder,
        // marker included, when `pasta` is destroyed.
        pasta = std::make_unique<QTemporaryDir>("/tmp/suvento-update-XXXXXX");
        marca = pasta->filePath("updater-ran");
        updater = pasta->filePath("updater.sh");
        QFile f(updater);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The marker path is single-quoted inside the script, so a path with blanks is still one
        // shell word.
        f.write(("#!/bin/sh\necho ran > '" + marca + "'\n").toUtf8());
        f.close();
        devstack->control("POST", "version", QJsonObject{{"versao", "2024.08"}});
    }

    void TearDown() override
    {
        // The window is released before the devstack it was configured against.
        janela.reset();
        devstack.reset();
    }

    // Runs the version check with a client configured with chaveCliente.
    void verificar(const QString &chaveCliente)
    {
        // Each call builds a fresh environment and window. The loops reset `janela` between cases
        // so no window outlives its case.
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig(chaveCliente));
        janela = ambiente->janela();
        // The assertions read the screen right after this call, so the tests rely on it returning
        // once the flow has reached its screen.
        janela->UPDATE_Verificar();
    }

    // Polls for up to 3000 ms. A negative check therefore waits the full three seconds before it
    // can pass.
    bool updaterRodou() { return esperar([&] { return QFile::exists(marca); }, 3000); }

    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    std::unique_ptr<QTemporaryDir> pasta;
    QString chave, marca, updater;
};

// The archive carries the updater plus LEIAME.txt. Both must land in FFilesFolder, the window must
// close, and the downloaded suvento.zip must stay in FWorkFolder.
TEST_F(UpdateTest, SignedArchiveIsUnpackedAndItsUpdaterStarted)
{
    QFile extra(pasta->filePath("LEIAME.txt"));
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    extra.write("nova versão");
    extra.close();
    // make-update's default name is the one the client starts.
    ASSERT_TRUE(devstack->makeUpdate(updater, {}, {extra.fileName()}));
    verificar(chave);
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(janela->UpdaterIniciado(), janela->FFilesFolder + "Suvento_Update");
    EXPECT_TRUE(updaterRodou());
    EXPECT_TRUE(QFile::exists(janela->FFilesFolder + "LEIAME.txt"));
    EXPECT_TRUE(QFile::exists(janela->FWorkFolder + "suvento.zip"));
    // Set once the download completes. The chunked case of
    // IncompleteDownloadsStopWithTheDownloadError expects 0 here instead.
    EXPECT_EQ(janela->FBarraMaxima, 340);
    // Hidden while updating. Every fall-through case below expects it visible again.
    EXPECT_FALSE(janela->btnFechar->isVisible());
    EXPECT_EQ(janela->Tela_Atual(), "ATUALIZAR");
    fotografar(janela.get(), "fluxo_ATUALIZAR");
}

// Every case must end on LOGIN with nothing started and no file written outside the work folder.
TEST_F(UpdateTest, UnverifiedOrUnusableArchivesFallThroughToTheLogin)
{
    // A second key pair: archives it signs do not verify with the first.
    const QString outraChave = pasta->filePath("outra.pem");
    // `run` returns the tool's exit code. The second call also captures its standard output into
    // `publica`.
    ASSERT_EQ(DevstackProcess::run({"keygen", "--out", outraChave}), 0);
    QByteArray publica;
    ASSERT_EQ(DevstackProcess::run({"public-key", "--key", outraChave}, &publica), 0);
    const QString chaveErrada = DevstackProcess::unnamed(QString::fromLatin1(publica));
    ASSERT_FALSE(chaveErrada.isEmpty());

    struct Caso
    {
        const char *nome;
        std::function<bool()> preparar;
        QString chaveCliente;
    };
    // The served archive. The "damaged archive" and "entry outside the folder" cases overwrite
    // this file in place.
    const QString zip = devstack->distArchive();
    // The script gets the archive path as sys.argv[1]. A nonzero exit or a run past 30 s counts as
    // failure.
    auto escreverZip = [zip](const QString &script) {
        QProcess py;
        py.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", script, zip});
        return py.waitForFinished(30000) && py.exitCode() == 0;
    };
    // Each case prepares what the devstack serves, then checks with its own client key. "no key
    // configured" passes an empty key, and "signed by another key" gives the client the second
    // public key.
    const QList<Caso> casos = {
        {"no key configured", [&] { return devstack->makeUpdate(updater); }, ""},
        {"signed by another key", [&] { return devstack->makeUpdate(updater); }, chaveErrada},
        {"no updater inside", [&] { return devstack->makeUpdate(updater, "Outro_Programa"); }, chave},
        {"damaged archive",
         [&] {
             QFile f(zip);
             // WriteOnly truncates the file, leaving 5000 'x' bytes that are not a zip at all.
             return f.open(QIODevice::WriteOnly) && f.write(QByteArray(5000, 'x')) == 5000;
         },
         chave},
        {"entry outside the folder",
         [&] {
             // Besides the escaping entry, the archive holds a Suvento_Update entry, so the
             // updater name alone does not rule it out.
             return escreverZip("import sys, zipfile\n"
                                "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
                                "z.writestr('../../escapou.txt', 'x')\n"
                                "z.writestr('Suvento_Update', '#!/bin/sh\\n')\n"
                                "z.close()\n");
         },
         chave},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        // Removing the marker keeps a run from an earlier case from making this case's negative
        // check fail.
        QFile::remove(marca);
        ASSERT_TRUE(c.preparar());
        verificar(c.chaveCliente);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        EXPECT_FALSE(janela->Encerrado());
        EXPECT_TRUE(janela->UpdaterIniciado().isEmpty());
        EXPECT_TRUE(janela->btnFechar->isVisible());
        EXPECT_FALSE(updaterRodou());
        EXPECT_FALSE(QFile::exists(janela->FWorkFolder + "escapou.txt"));
        // Also checks the parent of the work folder, where the '../../' entry would land if it
        // were honoured.
        EXPECT_FALSE(QFile::exists(QFileInfo(janela->FWorkFolder + "../escapou.txt").absoluteFilePath()));
        janela.reset();
    }
}

TEST_F(UpdateTest, IncompleteDownloadsStopWithTheDownloadError)
{
    // One signed archive serves all three cases; only the way the devstack frames the download
    // changes.
    ASSERT_TRUE(devstack->makeUpdate(updater));
    struct Caso
    {
        const char *nome;
        QJsonObject dist;
    };
    const Caso casos[] = {
        {"no length announced", QJsonObject{{"framing", "none"}}},
        {"chunked", QJsonObject{{"framing", "chunked"}}},
        {"last bytes withheld", QJsonObject{{"framing", "length"}, {"cut", 7}}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        // Per the case names, "cut": 7 announces the full length but withholds the last bytes.
        devstack->control("POST", "dist", c.dist);
        verificar(chave);
        EXPECT_EQ(janela->Tela_Atual(), "ERRO");
        EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro na atualização !!!");
        EXPECT_EQ(janela->lblErro_Mensagem->text(),
                  "Não foi possível fazer o download do arquivo de atualização. Entre em contato com o suporte e "
                  "passe esse erro.");
        // No partial archive may be left behind for a later check to pick up.
        EXPECT_FALSE(QFile::exists(janela->FWorkFolder + "suvento.zip"));
        EXPECT_FALSE(updaterRodou());
        // Only the chunked case pins FBarraMaxima; the other cases leave it unchecked.
        if (QString(c.nome) == "chunked") {
            EXPECT_EQ(janela->FBarraMaxima, 0);
        }
        fotografar(janela.get(), "fluxo_ERRO_download");
        // "Voltar" leads to the login without the start-up switches.
        QTest::mouseClick(janela->btnErro_Botao, Qt::LeftButton);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        EXPECT_TRUE(janela->btnFechar->isVisible());
        janela.reset();
    }
}

// Each version replaces the 2024.08 posted in SetUp. The same, empty and older versions must all
// skip the update.
TEST_F(UpdateTest, SameOrEmptyVersionGoesToTheLogin)
{
    for (const char *versao : {"2024.07", "", "2023.12"}) {
        SCOPED_TRACE(versao);
        devstack->control("POST", "version", QJsonObject{{"versao", versao}});
        verificar(chave);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        janela.reset();
    }
}

} // namespace
