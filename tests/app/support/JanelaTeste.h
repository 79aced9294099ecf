#pragma once

// Fixture pieces for tests of the main window: a private temporary folder,
// cache folder and configuration per test, and helpers that read what the
// window shows.

#include "app/F_Principal.h"
#include "app/support/GuiTeste.h"
#include "services/ClientConfig.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace guiteste {

// Every label text under a widget that a person can see.
inline QStringList textosVisiveis(QWidget *raiz)
{
    QStringList textos;
    for (QLabel *l : raiz->findChildren<QLabel *>())
        if (l->isVisibleTo(raiz->window()) && !l->text().isEmpty())
            textos << l->text();
    return textos;
}

inline bool mostra(QWidget *raiz, const QString &texto)
{
    return textosVisiveis(raiz).contains(texto);
}

// Types a login into the login screen and presses the access button.
inline void entrar(TfrmPrincipal &janela, const QString &id, const QString &cnpj)
{
    ASSERT_EQ(janela.Tela_Atual(), "LOGIN");
    janela.edtID->setText(id);
    janela.edtCNPJ->setText(cnpj);
    QTest::mouseClick(janela.btnAcessar, Qt::LeftButton);
}

// Environment of one window: TMPDIR, XDG_CACHE_HOME, XDG_CONFIG_HOME and
// the client configuration point into a fresh folder.
class AmbienteJanela
{
public:
    explicit AmbienteJanela(const QString &configExtra = {})
    {
        app();
        raiz = std::make_unique<QTemporaryDir>("/tmp/suvento-teste-XXXXXX");
        temp = raiz->filePath("tmp");
        cache = raiz->filePath("cache");
        QDir().mkpath(temp);
        QDir().mkpath(cache);
        qputenv("TMPDIR", temp.toLocal8Bit());
        qputenv("XDG_CACHE_HOME", cache.toLocal8Bit());
        // Desktop settings (the wallpaper's) stay in the folder too.
        qputenv("XDG_CONFIG_HOME", raiz->filePath("config").toLocal8Bit());
        qputenv("GSETTINGS_BACKEND", "keyfile");
        config = raiz->filePath("suvento.ini");
        QFile f(config);
        f.open(QIODevice::WriteOnly);
        // A closed port answers at once: no test reaches a real vendor.
        f.write("[api]\nbase_url = https://127.0.0.1:9/\n"
                "[tokens]\ntoken1_prefix = Kzbq\ntoken1_suffix = Wplmnor\n"
                "token2_prefix = Hdtyv\ntoken2_suffix = Ajsuekc\n"
                "[gateway]\npassword_separator = -#-\n");
        f.write(configExtra.toUtf8());
        f.close();
        qputenv("SUVENTO_CONFIG", config.toLocal8Bit());
        ClientConfig::load(config);
    }

    // A window that does not start the version check by itself.
    std::unique_ptr<TfrmPrincipal> janela(const QStringList &args = {"/opt/suvento/suvento"},
                                          TTempos tempos = rapidos())
    {
        auto j = std::make_unique<TfrmPrincipal>(args, tempos);
        j->tmrAbertura->stop();
        j->OnEncerrar = [] {};
        j->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(j.get()));
        return j;
    }

    static TTempos rapidos()
    {
        TTempos t;
        t.Maximo = 200;
        t.Fila = 50;
        t.Encerrar = 50;
        t.PausaInfo = 1;
        t.ConexaoStatus = 3000;
        return t;
    }

    std::unique_ptr<QTemporaryDir> raiz;
    QString temp;
    QString cache;
    QString config;
};

} // namespace guiteste
