// The customer's window on its X display with real input, the real devstack
// and gateway, and the attendant's program: the screen shown only after the
// customer allowed it through the status server, the attendant's frame equal
// to the display pixel for pixel, a click and typed text that reach a real
// window, no key left held once the attendant leaves; and files pasted from
// the X clipboard with a real Ctrl+V, cancelled with a real pointer press.

#include "X11Probe.h"
#include "X11Scene.h"
#include "app/Consentimento.h"
#include "app/Transferencias.h"
#include "app/support/AtendenteProcesso.h"
#include "app/support/ClienteDemo.h"
#include "app/support/JanelaTeste.h"
#include "portal/rdpDesktopHost.h"
#include "support/DevstackProcess.h"

#include <QClipboard>
#include <QImage>
#include <QMimeData>
#include <QRandomGenerator>
#include <QUrl>

#include <X11/Xlib.h>

using namespace guiteste;
using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

namespace {

// Presses and releases the left button at the widget's centre through the
// X server, as a person's pointer does.
bool clicar(QWidget *w)
{
    const QPoint p = w->mapToGlobal(w->rect().center());
    return QProcess::execute("xdotool", {"mousemove", QString::number(p.x()), QString::number(p.y()), "click", "1"})
           == 0;
}

// Keys the X server holds down now.
int teclasPresas(Display *dpy)
{
    char mapa[32];
    XQueryKeymap(dpy, mapa);
    int n = 0;
    for (char c : mapa)
        n += __builtin_popcount(static_cast<unsigned char>(c));
    return n;
}

void gravar(const QString &caminho, const QByteArray &dados)
{
    QFile f(caminho);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(dados);
}

QByteArray ler(const QString &caminho)
{
    QFile f(caminho);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

QByteArray aleatorios(qsizetype n, quint32 semente)
{
    QRandomGenerator g(semente);
    QByteArray b(n, Qt::Uninitialized);
    g.fillRange(reinterpret_cast<quint32 *>(b.data()), n / 4);
    return b;
}

// Files on the X clipboard as the file manager puts them, served by a
// program of its own (xclip) until the object ends.
class AreaDeTransferenciaX
{
public:
    explicit AreaDeTransferenciaX(const QStringList &arquivos)
    {
        QString lista;
        for (const QString &a : arquivos)
            lista += QUrl::fromLocalFile(a).toString() + "\r\n";
        servidor.setStandardOutputFile(QProcess::nullDevice());
        servidor.start("xclip", {"-quiet", "-selection", "clipboard", "-t", "text/uri-list"});
        servidor.waitForStarted(10000);
        servidor.write(lista.toUtf8());
        servidor.closeWriteChannel();
    }
    ~AreaDeTransferenciaX()
    {
        servidor.kill();
        servidor.waitForFinished(10000);
    }
    QProcess servidor;
};

class SessaoDesktopTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        gateway = std::make_unique<GatewayProcess>();
        ASSERT_TRUE(gateway->addAccount(kAtendente, kSenha));
        ASSERT_TRUE(gateway->start()) << "suvento-gateway did not start";
        devstack = std::make_unique<DevstackProcess>(
            QStringList{"--gateway-port", QString::number(gateway->port()), "--gateway-key", GatewayProcess::DataKey});
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
        dpy = XOpenDisplay(nullptr);
        ASSERT_NE(dpy, nullptr) << "no X display";
        caixa = std::make_unique<QTemporaryDir>();
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig());
        janela = ambiente->janela();
        janela->activateWindow();
        entrada = std::make_unique<QTemporaryDir>();
        janela->FInboxFolder = entrada->path() + "/";
        janela->Transferencias()->OnAbrirPasta = [](const QString &) {};
        janela->UPDATE_Verificar();
        entrar(*janela, kID, kCNPJ);
        ASSERT_EQ(janela->Tela_Atual(), "FILA") << janela->lblErro_Mensagem->text().toStdString();
        ASSERT_TRUE(esperar([&] { return janela->PClient()->Active(); }, 60000));

        // The attendant's program joins the customer.
        ana = std::make_unique<AtendenteProcesso>(gateway->port(), kAtendente, kSenha, caixa->path());
        ASSERT_TRUE(ana->esperarEvento("customer-in", "id", kID)) << ana->relato();
        ana->escrever("join " + kID);
        ASSERT_TRUE(ana->esperarEvento("chat-open")) << ana->relato();
        ASSERT_TRUE(ana->esperarEvento("files-open")) << ana->relato();
        ASSERT_TRUE(esperar([&] { return janela->Tela_Atual() == "CHAT"; }));
    }

    void TearDown() override
    {
        ana.reset();
        janela.reset();
        devstack.reset();
        gateway.reset();
        if (dpy)
            XCloseDisplay(dpy);
    }

    // The attendant asks for the screen through the status server; the
    // customer answers with the pointer. Returns what the status server heard.
    QString responder(QWidget *botao)
    {
        devstack->control("POST", "desktop", QJsonObject{{"id", kID}, {"state", "TALVEZ"}});
        if (!esperar([&] { return janela->pnlTopo->isVisible(); }))
            return "<no request shown>";
        fotografar(janela.get(), "sessao_faixa_acesso");
        if (!clicar(botao) || !esperar([&] { return devstack->list("commands").size() == 1; }))
            return "<no answer>";
        return devstack->list("commands").at(0).toString();
    }

    // Every pixel of the attendant's shot equals the display, at 32 bits.
    bool mostraATela(const QString &arquivo, QString &porque)
    {
        const QImage img(arquivo);
        x11test::X11Scene tela(qEnvironmentVariable("DISPLAY"));
        int w = 0, h = 0;
        const std::vector<uint32_t> pixels = tela.readScreen(w, h);
        if (img.width() != w || img.height() != h) {
            porque = QString("shot %1x%2, screen %3x%4").arg(img.width()).arg(img.height()).arg(w).arg(h);
            return false;
        }
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if ((img.pixel(x, y) & 0xFFFFFF) != pixels[size_t(y) * w + x]) {
                    porque = QString("first difference at %1,%2").arg(x).arg(y);
                    return false;
                }
        return true;
    }

    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<QTemporaryDir> caixa;    // the attendant's downloads
    std::unique_ptr<QTemporaryDir> entrada;  // the customer's inbox
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    std::unique_ptr<AtendenteProcesso> ana;
    Display *dpy = nullptr;
};

TEST_F(SessaoDesktopTest, TheAttendantSeesClicksTypesAndLeavesNoKeyHeld)
{
    TRdPDesktopHost &host = *janela->PClient()->PDesktopHost();
    EXPECT_TRUE(responder(janela->btnAcessoSim).startsWith("COMANDO=DESKTOP_SIM|ID=DEMO0001|"));
    ASSERT_TRUE(janela->Consentimento()->Acesso().Permitido());
    EXPECT_TRUE(janela->pnlTopo->isHidden());

    // A real window beside the customer's, to click and type into; it takes
    // the keyboard focus once the window's own alert is over.
    ASSERT_TRUE(esperar([&] { return !janela->tmrAlerta->isActive(); }, 30000));
    x11test::X11Probe campo(qEnvironmentVariable("DISPLAY"), QRect(100, 100, 400, 200));
    ASSERT_TRUE(campo.ok());

    ana->escrever("desk");
    ASSERT_TRUE(ana->esperarEvento("desk-open")) << ana->relato();
    ASSERT_TRUE(ana->esperarEvento("desk-image")) << ana->relato();
    EXPECT_EQ(host.SubscriberCount(), 1);
    EXPECT_EQ(ana->achar("desk-image")->value("width").toInt(), 1920);
    EXPECT_EQ(ana->achar("desk-image")->value("height").toInt(), 1080);

    ana->escrever("chgdesk color=9");
    QTemporaryDir tiros;
    bool igual = false;
    QString porque;
    for (int i = 0; i < 50 && !igual; ++i) {
        const QString arquivo = tiros.filePath(QString("tela%1.png").arg(i));
        ana->escrever("shot " + arquivo);
        ASSERT_TRUE(ana->esperarEvento("shot", "file", arquivo)) << ana->relato();
        igual = mostraATela(arquivo, porque);
    }
    EXPECT_TRUE(igual) << porque.toStdString();

    ana->escrever("click 300 200");
    EXPECT_TRUE(esperar([&] { return campo.waitButtons({"press 1 200 100", "release 1 200 100"}, 50); }))
        << campo.buttons().join(", ").toStdString() << " / " << ana->relato();
    ana->escrever(QString::fromUtf8("type Olá, nota nº 1234!"));
    ana->escrever("key Enter");
    EXPECT_TRUE(esperar([&] { return campo.waitText(QString::fromUtf8("Olá, nota nº 1234!\r"), 50); }))
        << campo.text().toStdString() << " / " << ana->relato();
    EXPECT_EQ(host.LastMouseUser(), kAtendente);

    // The clipboard both ways, through the window's own clipboard.
    ana->escrever(QString::fromUtf8("clip-set Anotação-da-atendente"));
    EXPECT_TRUE(esperar([&] { return QApplication::clipboard()->text() == QString::fromUtf8("Anotação-da-atendente"); }))
        << QApplication::clipboard()->text().toStdString() << " / " << ana->relato();
    QApplication::clipboard()->setText(QString::fromUtf8("Cópia-do-cliente"));
    ana->escrever("clip-get");
    EXPECT_TRUE(ana->esperarEvento("clipboard", "text", QString::fromUtf8("Cópia-do-cliente"))) << ana->relato();

    // The attendant leaves in the middle of a key combination.
    ana->escrever("key Shift down");
    ana->escrever("key Z down");
    ASSERT_TRUE(esperar([&] { return teclasPresas(dpy) == 2; })) << teclasPresas(dpy);
    ana->escrever("leave");
    ASSERT_TRUE(ana->esperarEvento("desk-close")) << ana->relato();
    EXPECT_TRUE(esperar([&] { return host.SubscriberCount() == 0 && teclasPresas(dpy) == 0; }))
        << teclasPresas(dpy) << " keys held";
    ana->escrever("quit");
    EXPECT_TRUE(esperar([&] { return ana->processo.state() == QProcess::NotRunning; }, 60000));
    EXPECT_EQ(ana->processo.exitCode(), 0) << ana->relato();
}

TEST_F(SessaoDesktopTest, AfterARefusalDeskGetsNoFrame)
{
    TRdPDesktopHost &host = *janela->PClient()->PDesktopHost();
    EXPECT_TRUE(responder(janela->btnAcessoNao).startsWith("COMANDO=DESKTOP_NEGADO|ID=DEMO0001|"));
    EXPECT_FALSE(janela->Consentimento()->Acesso().Permitido());

    // The customer's side handles the request before the message that
    // follows it, and its answer would reach the attendant before the
    // customer's reply.
    ana->escrever("desk");
    ana->escrever("say depois do pedido");
    ASSERT_TRUE(esperar([&] { return janela->FChatLogText.endsWith("   depois do pedido"); })) << ana->relato();
    EXPECT_EQ(host.SubscriberCount(), 0);
    janela->mmChat->insertPlainText("Prefiro não.");
    QTest::keyClick(janela->mmChat, Qt::Key_Return);
    ASSERT_TRUE(ana->esperarEvento("message", "text", QString::fromUtf8("Prefiro não."))) << ana->relato();
    EXPECT_EQ(ana->achar("desk-open"), nullptr);
    EXPECT_EQ(ana->achar("desk-image"), nullptr);
    ana->escrever("shot " + caixa->filePath("nada.png"));
    ASSERT_TRUE(ana->esperarEvento("failed")) << ana->relato();
    EXPECT_TRUE(ana->achar("failed")->value("message").toString().contains("no image")) << ana->relato();
    EXPECT_FALSE(QFile::exists(caixa->filePath("nada.png")));
}

TEST_F(SessaoDesktopTest, RealCtrlVOfClipboardFilesAndRealCancel)
{
    QTemporaryDir origem;
    const QString colado = origem.filePath("colado.txt");
    const QString grande = origem.filePath("grande.bin");
    gravar(colado, "colado do gerenciador de arquivos\n");
    gravar(grande, aleatorios(100000000, 5));

    // The window gets the X keyboard focus; Ctrl+V goes through the server.
    auto colar = [&](const QStringList &arquivos) {
        AreaDeTransferenciaX area(arquivos);
        QList<QUrl> urls;
        for (const QString &a : arquivos)
            urls << QUrl::fromLocalFile(a);
        if (!esperar([&] { return QApplication::clipboard()->mimeData()->urls() == urls; }))
            return false;
        janela->activateWindow();
        if (!esperar([&] { return janela->isActiveWindow(); }))
            return false;
        janela->mmChat->setFocus();
        const QString nome = QFileInfo(arquivos.first()).fileName();
        return QProcess::execute("xdotool", {"key", "ctrl+v"}) == 0
               && esperar([&] { return janela->pnlTransferencia->isVisible() || janela->FFileLog.contains(nome); });
    };

    // The first of the files on the clipboard goes.
    ASSERT_TRUE(colar({colado, grande}));
    ASSERT_TRUE(ana->esperarEvento("recv-done", "file", "colado.txt")) << ana->relato();
    EXPECT_EQ(ler(caixa->filePath("colado.txt")), ler(colado));
    EXPECT_TRUE(janela->mmChat->toPlainText().isEmpty());
    ASSERT_TRUE(esperar([&] { return janela->pnlTransferencia->isHidden(); }));

    // A large one, stopped with "Cancelar" while it goes.
    ASSERT_TRUE(colar({grande}));
    ASSERT_TRUE(esperar([&] { return janela->pnlTransferencia->isVisible(); }));
    EXPECT_EQ(janela->lblNomeArquivo->text(), "Arquivo: grande.bin");
    fotografar(janela.get(), "sessao_faixa_arquivo");
    ASSERT_TRUE(clicar(janela->btnCancelar));
    ASSERT_TRUE(esperar([&] { return janela->pnlTransferencia->isHidden(); }));
    // The customer's side drops the transfer: the attendant hears it end.
    ASSERT_TRUE(esperar([&] { return ana->achar("recv-cancel", "file", "grande.bin") || ana->achar("files-close"); }))
        << ana->relato();
    EXPECT_EQ(ana->achar("recv-done", "file", "grande.bin"), nullptr);
    EXPECT_EQ(janela->FFileLog, "ENVIADO: colado.txt\r\nENVIADO: grande.bin");
    EXPECT_TRUE(janela->Transferencias()->Aceitando());

    // Ctrl+V right after the clipboard's program changed: the window may
    // still hold the old program's data object, which the input's own paste
    // crashed on.
    {
        AreaDeTransferenciaX area({colado});
        janela->mmChat->setFocus();
        ASSERT_EQ(QProcess::execute("xdotool", {"key", "ctrl+v"}), 0);
        QApplication::processEvents();
    }
    janela->mmChat->clear();

    // The conversation goes on.
    ana->escrever("say Cancelado.");
    EXPECT_TRUE(esperar([&] { return janela->FChatLogText.endsWith("   Cancelado."); })) << ana->relato();
}

} // namespace
