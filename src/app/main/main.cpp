#include "app/F_Principal.h"
#include "app/Inicio.h"
#include "log/Log.h"
#include "services/ClientConfig.h"
#include "suvento_config.h"

#include <QApplication>

#include <cstdio>

int main(int argc, char *argv[])
{
    // Help and version need no display.
    QStringList linha;
    for (int i = 0; i < argc; ++i)
        linha << QString::fromLocal8Bit(argv[i]);
    const TOpcoes antes = Opcoes_Ler(linha);
    if (!antes.Erro.isEmpty()) {
        std::fprintf(stderr, "suvento: %s (see --help)\n", qPrintable(antes.Erro));
        return 2;
    }
    if (antes.Ajuda) {
        std::fputs(Opcoes_Ajuda(QStringLiteral("suvento")).toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (antes.Versao) {
        std::printf("suvento %s\n", SUVENTO_VERSION);
        return 0;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Suvento");
    QApplication::setApplicationDisplayName("Suvento");
    // The window decides when the program ends (after the closing flows),
    // and the tray may keep it while the window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);

    // Qt took its own options out; ours go before the window reads its
    // switches.
    const TOpcoes opcoes = Opcoes_Ler(QApplication::arguments());
    const ClientConfig &config = ClientConfig::instance();
    QString erroNivel;
    QString erroArquivo;
    const bool arquivo = logging::install(Registro_Opcoes(opcoes, config, Pasta_Log(), erroNivel), &erroArquivo);
    qCInfo(lcApp).noquote() << "Suvento" << SUVENTO_VERSION << "starts; configuration" << config.path();
    if (!arquivo)
        qCWarning(lcApp).noquote() << "no log file:" << erroArquivo;
    if (!erroNivel.isEmpty())
        qCWarning(lcApp).noquote() << erroNivel;

    TfrmPrincipal janela(opcoes.Argumentos);
    janela.show();
    const int resultado = QApplication::exec();
    qCInfo(lcApp) << "Suvento ends";
    return resultado;
}
