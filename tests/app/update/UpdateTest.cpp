// Self-update against the devstack: a complete update from a signed
// archive, and every way it falls through to the login or stops with the
// download error.

#include "app/support/Devstack.h"
#include "app/support/JanelaTeste.h"

#include <QFileInfo>

using namespace guiteste;

namespace {

class UpdateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        devstack = std::make_unique<Devstack>();
        ASSERT_TRUE(devstack->ok) << "devstack did not start";
        chave = devstack->chavePublica();
        ASSERT_FALSE(chave.isEmpty());
        pasta = std::make_unique<QTemporaryDir>("/tmp/suvento-update-XXXXXX");
        marca = pasta->filePath("updater-ran");
        updater = pasta->filePath("updater.sh");
        QFile f(updater);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(("#!/bin/sh\necho ran > '" + marca + "'\n").toUtf8());
        f.close();
        devstack->controle("POST", "version", QJsonObject{{"versao", "2024.08"}});
    }

    void TearDown() override
    {
        janela.reset();
        devstack.reset();
    }

    // Runs the version check with a client configured with chaveCliente.
    void verificar(const QString &chaveCliente)
    {
        ambiente = std::make_unique<AmbienteJanela>(devstack->configCliente(chaveCliente));
        janela = ambiente->janela();
        janela->UPDATE_Verificar();
    }

    bool updaterRodou() { return esperar([&] { return QFile::exists(marca); }, 3000); }

    std::unique_ptr<Devstack> devstack;
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    std::unique_ptr<QTemporaryDir> pasta;
    QString chave, marca, updater;
};

TEST_F(UpdateTest, SignedArchiveIsUnpackedAndItsUpdaterStarted)
{
    QFile extra(pasta->filePath("LEIAME.txt"));
    ASSERT_TRUE(extra.open(QIODevice::WriteOnly));
    extra.write("nova versão");
    extra.close();
    // make-update's default name is the one the client starts.
    ASSERT_TRUE(devstack->criarAtualizacao(updater, {}, {extra.fileName()}));
    verificar(chave);
    EXPECT_TRUE(janela->Encerrado());
    EXPECT_EQ(janela->UpdaterIniciado(), janela->FFilesFolder + "Suvento_Update");
    EXPECT_TRUE(updaterRodou());
    EXPECT_TRUE(QFile::exists(janela->FFilesFolder + "LEIAME.txt"));
    EXPECT_TRUE(QFile::exists(janela->FWorkFolder + "suvento.zip"));
    EXPECT_EQ(janela->FBarraMaxima, 340);
    EXPECT_FALSE(janela->btnFechar->isVisible());
    EXPECT_EQ(janela->Tela_Atual(), "ATUALIZAR");
    fotografar(janela.get(), "fluxo_ATUALIZAR");
}

TEST_F(UpdateTest, UnverifiedOrUnusableArchivesFallThroughToTheLogin)
{
    // A second key pair: archives it signs do not verify with the first.
    const QString outraChave = pasta->filePath("outra.pem");
    QProcess gerar;
    gerar.start(QStringLiteral(SUVENTO_BINARY_DIR "/tools/devstack/suvento-devstack"), {"keygen", "--out", outraChave});
    ASSERT_TRUE(gerar.waitForFinished(30000));
    QProcess publica;
    publica.start(QStringLiteral(SUVENTO_BINARY_DIR "/tools/devstack/suvento-devstack"),
                  {"public-key", "--key", outraChave});
    ASSERT_TRUE(publica.waitForFinished(30000));
    const QString chaveErrada = Devstack::semNome(QString::fromLatin1(publica.readAllStandardOutput()));
    ASSERT_FALSE(chaveErrada.isEmpty());

    struct Caso
    {
        const char *nome;
        std::function<bool()> preparar;
        QString chaveCliente;
    };
    const QString zip = devstack->distArquivo();
    auto escreverZip = [zip](const QString &script) {
        QProcess py;
        py.start(QFile::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3", {"-c", script, zip});
        return py.waitForFinished(30000) && py.exitCode() == 0;
    };
    const QList<Caso> casos = {
        {"no key configured", [&] { return devstack->criarAtualizacao(updater); }, ""},
        {"signed by another key", [&] { return devstack->criarAtualizacao(updater); }, chaveErrada},
        {"no updater inside", [&] { return devstack->criarAtualizacao(updater, "Outro_Programa"); }, chave},
        {"damaged archive",
         [&] {
             QFile f(zip);
             return f.open(QIODevice::WriteOnly) && f.write(QByteArray(5000, 'x')) == 5000;
         },
         chave},
        {"entry outside the folder",
         [&] {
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
        QFile::remove(marca);
        ASSERT_TRUE(c.preparar());
        verificar(c.chaveCliente);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        EXPECT_FALSE(janela->Encerrado());
        EXPECT_TRUE(janela->UpdaterIniciado().isEmpty());
        EXPECT_TRUE(janela->btnFechar->isVisible());
        EXPECT_FALSE(updaterRodou());
        EXPECT_FALSE(QFile::exists(janela->FWorkFolder + "escapou.txt"));
        EXPECT_FALSE(QFile::exists(QFileInfo(janela->FWorkFolder + "../escapou.txt").absoluteFilePath()));
        janela.reset();
    }
}

TEST_F(UpdateTest, IncompleteDownloadsStopWithTheDownloadError)
{
    ASSERT_TRUE(devstack->criarAtualizacao(updater));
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
        devstack->controle("POST", "dist", c.dist);
        verificar(chave);
        EXPECT_EQ(janela->Tela_Atual(), "ERRO");
        EXPECT_EQ(janela->lblErro_Titulo->text(), "Erro na atualização !!!");
        EXPECT_EQ(janela->lblErro_Mensagem->text(),
                  "Não foi possível fazer o download do arquivo de atualização. Entre em contato com o suporte e "
                  "passe esse erro.");
        EXPECT_FALSE(QFile::exists(janela->FWorkFolder + "suvento.zip"));
        EXPECT_FALSE(updaterRodou());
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

TEST_F(UpdateTest, SameOrEmptyVersionGoesToTheLogin)
{
    for (const char *versao : {"2024.07", "", "2023.12"}) {
        SCOPED_TRACE(versao);
        devstack->controle("POST", "version", QJsonObject{{"versao", versao}});
        verificar(chave);
        EXPECT_EQ(janela->Tela_Atual(), "LOGIN");
        janela.reset();
    }
}

} // namespace
