/*
 * The main frameless window. It builds the widgets and screens and keeps FTelas, in which
 * Tela_Exibir leaves only the named screen visible and runs that screen's entry steps. It owns the
 * flow objects (end of call, consent, conversation, transfers), built after the timers they
 * connect to. setPClient wires a gateway session into those flows, including the desktop host's
 * access question to the consent. An application-wide event filter previews this window's input:
 * it blocks clicks and keys while Esperar_Fora runs work on another thread, moves focus with
 * arrows and Enter, filters CPF/CNPJ keys and drags the window. Programa_Encerrar is the single
 * end path.
 */
#include "app/F_Principal.h"

#include "app/Consentimento.h"
#include "app/Conversa.h"
#include "app/FimAtendimento.h"
#include "app/GatewaySessaoPortal.h"
#include "app/Inicio.h"
#include "app/Tema.h"
#include "app/Transferencias.h"
#include "log/Log.h"
#include "platform/OwnWindows.h"
#include "platform/Wallpaper.h"
#include "portal/rdpDesktopHost.h"
#include "services/F_Funcoes_Simples.h"
#include "suvento_config.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QShowEvent>
#include <QSoundEffect>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QWindow>

// ---------------------------------------------------------------------------
// Input-field frame

TMoldura::TMoldura(QWidget *parent, const QString &rotulo, int larguraRotulo)
    : QFrame(parent)
    , FCor(Tema::Prata)
{
    FRotulo = new QLabel(rotulo, this);
    FRotulo->setFont(Tema::Fonte(16, true));
    // The label sits inside the frame at x 12, 50 high, vertically centred.
    FRotulo->setGeometry(12, 0, larguraRotulo, 50);
    FRotulo->setAlignment(Qt::AlignVCenter | Qt::AlignLeft);
    // setCor stores the colour for the border too, and repaints.
    setCor(Tema::Prata);
}

void TMoldura::setCor(const QColor &cor)
{
    FCor = cor;
    QPalette p = FRotulo->palette();
    p.setColor(QPalette::WindowText, cor);
    FRotulo->setPalette(p);
    update();
}

void TMoldura::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    p.setPen(QPen(FCor, 1));
    // A 1-pixel rectangle covers one pixel past its right and bottom edges, so the rect is shrunk
    // by one to keep the border inside.
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

// ---------------------------------------------------------------------------
// Window

TfrmPrincipal::TfrmPrincipal(const QStringList &argumentos, const TTempos &tempos, QWidget *parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , FTempos(tempos)
{
    // The fonts are loaded before the first Tema::Fonte call.
    Tema::CarregarFontes();
    setFixedSize(460, 535);
    setFont(Tema::Fonte(13));

    // 1. command line
    FArguments = argumentos;

    // 3. version and captions
    FVersion = QStringLiteral(SUVENTO_VERSION);
    setWindowTitle("SUPORTE (" + FVersion + ")");
    setWindowIcon(Tema::Icone("icone"));

    // The widgets are built before Posicionar, which reads the fixed size.
    Montar_Janela();
    Montar_Telas();
    Montar_Chat();

    // 2. placement above the task bar
    Posicionar();

    // 4. dates are day/month/four-digit year everywhere
    QLocale brasil(QLocale::Portuguese, QLocale::Brazil);
    // The default applies only to QLocale objects made after this.
    QLocale::setDefault(brasil);

    // 5. tray icon
    Montar_Bandeja();

    // 6.-7. folders, 8. settings file, 11. inbox
    Preparar_Pastas();

    // 9.
    Tela_Exibir("NADA");

    // Timers
    auto novoTimer = [this](int intervalo) {
        auto *t = new QTimer(this);
        t->setInterval(intervalo);
        return t;
    };
    // Single-shot: UPDATE_Verificar runs once, Abertura after start.
    tmrAbertura = novoTimer(FTempos.Abertura);
    tmrAbertura->setSingleShot(true);
    tmrMaximo = novoTimer(FTempos.Maximo);
    tmrFila = novoTimer(FTempos.Fila);
    tmrEncerrar = novoTimer(FTempos.Encerrar);
    // tmrDesktop and tmrLimparChat get their handlers from the flows built below.
    tmrDesktop = novoTimer(FTempos.Desktop);
    tmrAlerta = novoTimer(FTempos.Alerta);
    tmrLimparChat = novoTimer(FTempos.LimparChat);
    tmrLimparChat->setSingleShot(true);
    connect(tmrAbertura, &QTimer::timeout, this, [this] { UPDATE_Verificar(); });
    connect(tmrMaximo, &QTimer::timeout, this, [this] { tmrMaximoTimer(); });
    connect(tmrFila, &QTimer::timeout, this, [this] { tmrFilaTimer(); });
    connect(tmrAlerta, &QTimer::timeout, this, [this] { tmrAlertaTimer(); });
    tmrAbertura->start();

    // The flows that own their screens, buttons and timers.
    FFimAtendimento = std::make_unique<TFimAtendimento>(*this);
    // The consent and the conversation connect to tmrDesktop and tmrLimparChat in their
    // constructors, so the timers come first. FConversa and FTransferencias must also exist before
    // setPClient calls their Modulo_Ligar.
    FConsentimento = std::make_unique<TConsentimento>(*this);
    FConversa = std::make_unique<TConversa>(*this);
    FTransferencias = std::make_unique<TTransferencias>(*this);
    // The state starts as "NAO"; Inicializar sets it again from the command line.
    FDesktopState.set("NAO");
    setPClient(std::make_unique<TGatewaySessaoPortal>());

    // Key preview: the window sees every key before the focused control.
    qApp->installEventFilter(this);

    // By default the end of the window quits the application; the member can be replaced.
    OnEncerrar = [] { QCoreApplication::quit(); };
}

TfrmPrincipal::~TfrmPrincipal()
{
    // A pending screenshot is taken while the widgets still exist.
    Foto_Tirar();
    // From here on, any Esperar_Fora throws EEncerrado instead of waiting.
    FEncerrando = true;
    platform::unregisterOwnWindow(this);
    qApp->removeEventFilter(this);
    Info_Parar();
    // The session leaves the gateway while the window is still whole.
    Gateway_Sair();
    // The session is destroyed only after it has left the gateway, and the wallpaper is restored
    // after that.
    FPClient.reset();
    platform::showWallpaper(FWorkFolder);
    if (TrayIcon)
        TrayIcon->hide();
}

void TfrmPrincipal::setPClient(std::unique_ptr<TGatewaySessao> cliente)
{
    FPClient = std::move(cliente);
    // A null session is replaced by a default one, so FPClient is never null after this.
    if (!FPClient)
        FPClient = std::make_unique<TGatewaySessaoPortal>();
    FPClient->OnError = [this](const QString &msg) { Gateway_Erro(msg); };
    FPClient->OnFatalError = [this] { Gateway_ErroFatal(); };
    FConversa->Modulo_Ligar(FPClient->PChat());
    FTransferencias->Modulo_Ligar(FPClient->PFileTrans());
    // The consent is wired only to a session that has a desktop host.
    if (TRdPDesktopHost *host = FPClient->PDesktopHost()) {
        host->OnQueryAccess = [this](TRdPModule *, const QString &usuario, bool &permitir) {
            FConsentimento->Acesso().OnQueryAccess(usuario, permitir);
        };
        FConsentimento->Acesso().OnAdmitir = [this](const QString &usuario) {
            // The host is looked up when a viewer is admitted, so a replaced session's current
            // host is used.
            if (TRdPDesktopHost *h = FPClient ? FPClient->PDesktopHost() : nullptr)
                h->Admit(usuario);
        };
        // "HDESK"/"SDESK" from an attendant; the host also restores when
        // the last viewer leaves.
        host->OnWallpaper = [](bool esconder) {
            if (esconder)
                platform::hideWallpaper(Pasta_Trabalho());
            else
                platform::showWallpaper(Pasta_Trabalho());
        };
    }
}

// Example: a 1920x1080 screen with 1040 available gives barra 40, and a 460x535 window lands at
// (1455, 500), 5 pixels from the right edge and from the bar. A bar on the side takes no height,
// so barra is 0.
QPoint TfrmPrincipal::Janela_Posicao(const QRect &tela, const QRect &disponivel, const QSize &cliente)
{
    // The task bar is what the available area leaves out of the screen's height.
    const int barra = tela.height() - disponivel.height();
    const int esquerda = tela.width() - cliente.width() - 5;
    const int topo = tela.height() - barra - cliente.height() - 5;
    return tela.topLeft() + QPoint(esquerda, topo);
}

void TfrmPrincipal::Posicionar()
{
    QScreen *tela = QGuiApplication::primaryScreen();
    // With no screen the window stays where it is.
    if (!tela)
        return;
    move(Janela_Posicao(tela->geometry(), tela->availableGeometry(), size()));
}

void TfrmPrincipal::Montar_Bandeja()
{
    mnuTray = new QMenu(this);
    // The menu exists even without a tray, so mmTerminar is always valid.
    mmTerminar = mnuTray->addAction("Encerrar programa Suvento");
    // Without a tray the window alone carries the program.
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        return;
    TrayIcon = new QSystemTrayIcon(Tema::Icone("icone"), this);
    TrayIcon->setToolTip(windowTitle());
    connect(TrayIcon, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason r) {
        // A double click restores and raises the window; any other activation toggles the menu at
        // the cursor.
        if (r == QSystemTrayIcon::DoubleClick) {
            showNormal();
            raise();
            activateWindow();
            return;
        }
        if (mnuTray->isVisible())
            mnuTray->hide();
        else
            mnuTray->popup(QCursor::pos());
    });
    TrayIcon->show();
}

void TfrmPrincipal::Preparar_Pastas()
{
    FExeFolder = Texto_Aparar(QCoreApplication::applicationDirPath());
    Pasta_Barra(FExeFolder);
    FTempFolder = QDir::tempPath();
    Pasta_Barra(FTempFolder);
    FComputerName = Texto_OEM(Texto_SemEspeciais(Computador_Nome()));

    FWorkFolder = Pasta_Trabalho();
    FFilesFolder = FWorkFolder + "ARQUIVOS/";
    // A wallpaper that a run which ended without restoring left hidden
    // comes back before the work folder is emptied.
    platform::showWallpaper(FWorkFolder);
    for (const QString &pasta : {FWorkFolder, FFilesFolder}) {
        QDir().mkpath(pasta);
        // Both folders are created if needed and emptied at every start.
        Pasta_Limpar(pasta, "*.*");
    }

    FSavedID.clear();
    FSavedCNPJ.clear();
    const QString arquivo = FTempFolder + "SUPORTE.TXT";
    if (QFileInfo::exists(arquivo)) {
        // A damaged or unreadable file only loses the remembered login.
        try {
            // The settings file is read and then saved back.
            CONFIG_Abrir(arquivo);
            FSavedID = CONFIG_Ler("LOGIN", "USUARIO ID");
            FSavedCNPJ = CONFIG_Ler("LOGIN", "USUARIO CNPJ");
            CONFIG_Salvar();
        } catch (const std::exception &) {
            FSavedID.clear();
            FSavedCNPJ.clear();
        }
    }

    // The inbox sits next to the program when that folder takes files.
    const QFileInfo pastaPrograma(QCoreApplication::applicationDirPath());
    // The inbox goes next to the program when that folder is writable, otherwise to Downloads, or
    // to the home folder when there is none.
    if (pastaPrograma.isWritable())
        FInboxFolder = QDir(pastaPrograma.absoluteFilePath()).absoluteFilePath("TRANSFERENCIA/");
    else {
        QString baixados = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
        if (baixados.isEmpty())
            baixados = QDir::homePath();
        FInboxFolder = QDir(baixados).absoluteFilePath("TRANSFERENCIA/");
    }
}

// ---------------------------------------------------------------------------
// Screens

QString TfrmPrincipal::Tela_Atual() const
{
    // FTelas is a map, so keys are checked in alphabetical order. isVisibleTo(this) answers even
    // while the window itself is hidden.
    for (auto it = FTelas.cbegin(); it != FTelas.cend(); ++it)
        if (it.value()->isVisibleTo(const_cast<TfrmPrincipal *>(this)))
            return it.key();
    // "NADA" when no panel is visible.
    return "NADA";
}

QWidget *TfrmPrincipal::Tela_Painel(const QString &strTela) const
{
    return FTelas.value(strTela, nullptr);
}

void TfrmPrincipal::Tela_Exibir(const QString &strTela)
{
    qCInfo(lcApp).noquote() << "screen" << strTela;
    // The screen being left is pictured before anything changes.
    Foto_Tirar();
    for (auto it = FTelas.cbegin(); it != FTelas.cend(); ++it) {
        it.value()->update();
        // Every panel is set, so an unknown name hides them all.
        it.value()->setVisible(it.key() == strTela);
    }

    if (strTela == "EXPIRADO") {
        lblExpirado_Periodo->setText("de " + FPlanStart + " a " + FPlanEnd);
        grpExpirado_Oferta->show();
        grpExpirado_Enviado->hide();
    } else if (strTela == "FORAHORARIO") {
        lblForaHorario_Mensagem->setText(FHoursMessage);
        // FMemoMudando is true only while the placeholder is written.
        FMemoMudando = true;
        mmForaHorario_Mensagem->setPlainText("Digite a mensagem aqui ...");
        FMemoMudando = false;
        mmForaHorario_Mensagem->show();
        frmForaHorario->show();
        btnForaHorario_Mensagem->show();
        grpForaHorario_Enviado->hide();
        mmForaHorario_Mensagem->setFocus();
        mmForaHorario_Mensagem->moveCursor(QTextCursor::End);
        // The send button starts disabled on this screen.
        btnForaHorario_Mensagem->setEnabled(false);
    } else if (strTela == "MAXIMO") {
        // The countdown starts at 5, and the title buttons hide while it runs.
        FMaxCountdown = 5;
        Botoes_Titulo(false);
        lblMaximo_Tempo->setText(Segundos_Formatar(FMaxCountdown, true, false, false));
        repaint();
        tmrMaximo->start();
    } else if (strTela == "FILA") {
        tmrFila->start();
    } else if (strTela == "CHAT") {
        // Entering CHAT stops the queue timer, hides the three strips and the typing sign, and
        // starts the consent polling; AVALIAR stops that polling.
        tmrFila->stop();
        pnlTransferencia->hide();
        pnlTopo->hide();
        pnlFrase->hide();
        lblDigitando->hide();
        mmChat->clear();
        mmChat->setFocus();
        tmrDesktop->start();
    } else if (strTela == "AVALIAR") {
        tmrDesktop->stop();
        // -1 means no rating chosen yet.
        FFimAtendimento->FRating = -1;
    } else if (strTela == "AGUARDE") {
        repaint();
    }

    Foto_Agendar(strTela);
}

void TfrmPrincipal::Foto_Agendar(const QString &strTela, const QString &strFaixa, QWidget *faixa)
{
    // The demo asks for a picture of every screen reached and of every
    // strip shown over it, taken once what they show has arrived; a screen
    // left before that is pictured as it was left.
    const QString pasta = qEnvironmentVariable("SUVENTO_DEMO_SCREENSHOTS");
    // Pictures are taken only when the environment variable names a folder, and never of "NADA".
    if (pasta.isEmpty() || strTela == "NADA")
        return;
    QDir().mkpath(pasta);
    const auto nome = [this, pasta, strTela, strFaixa] {
        // ++FFotos runs only when a name is built, so a strip picture that is skipped takes no
        // number. Example: folder "d", count 3, "CHAT", "faixa-acesso" gives
        // "d/03_CHAT-faixa-acesso.png".
        return QStringLiteral("%1/%2_%3%4.png")
            .arg(pasta)
            .arg(++FFotos, 2, 10, QChar('0'))
            .arg(strTela, strFaixa.isEmpty() ? QString() : "-" + strFaixa);
    };
    if (faixa) {
        // A file strip may show only briefly.
        QTimer::singleShot(150, this, [this, nome, strTela, faixa] {
            // The strip is pictured only if its screen is still current and the strip is still
            // visible 150 ms later.
            if (Tela_Atual() == strTela && faixa->isVisible())
                grab().save(nome());
        });
        return;
    }
    // A later Foto_Agendar replaces the pending name, so this timer then finds a different value
    // and does nothing.
    FFotoPendente = nome();
    QTimer::singleShot(600, this, [this, pendente = FFotoPendente] {
        if (FFotoPendente == pendente)
            Foto_Tirar();
    });
}

void TfrmPrincipal::Foto_Tirar()
{
    if (FFotoPendente.isEmpty())
        return;
    grab().save(FFotoPendente);
    FFotoPendente.clear();
}

// Example: "[FireDAC][Phys][MySQL] Access denied Hint: check" becomes " Access denied ". Any "#
// 10061" replaces the whole text with the connection message.
QString TfrmPrincipal::Erro_Limpar(const QString &strMensagem)
{
    QString m = strMensagem;
    for (const char *marca : {"[FireDAC]", "[Phys]", "[MySQL]"})
        m.remove(QString::fromLatin1(marca));
    const int dica = m.indexOf("Hint");
    if (dica >= 0)
        m.truncate(dica);
    if (m.contains("# 10061"))
        m = "Não foi possível conectar, verifique sua conexão de internet. Caso persista, entre em contato "
            "com o Atendimento por telefone.";
    return m;
}

void TfrmPrincipal::Tela_Erro(const QString &strTitulo, const QString &strMensagem, const QString &strAcao,
                              const QString &strBotao, bool bolBotao)
{
    Tela_Exibir("ERRO");
    qCWarning(lcApp).noquote() << QStringLiteral("error screen: %1 %2").arg(strTitulo, strMensagem);
    lblErro_Titulo->setText(strTitulo);
    lblErro_Mensagem->setText(Erro_Limpar(strMensagem));
    btnErro_Botao->setText(strBotao);
    btnErro_Botao->setVisible(bolBotao);
    // btnErro_BotaoClick reads the action; actions other than "LOGIN" and "FECHAR" do nothing.
    FErrorAction = strAcao;
    if (bolBotao)
        btnErro_Botao->setFocus();
}

void TfrmPrincipal::btnErro_BotaoClick()
{
    if (FErrorAction == "LOGIN") {
        Tela_Exibir("LOGIN");
        Botoes_Titulo(true);
        Molduras_Resetar();
        edtID->setFocus();
    } else if (FErrorAction == "FECHAR") {
        Programa_Encerrar();
    }
}

void TfrmPrincipal::Molduras_Resetar()
{
    frmID->setCor(Tema::Prata);
    frmCNPJ->setCor(Tema::Prata);
}

void TfrmPrincipal::Botoes_Titulo(bool bolVisivel)
{
    btnFechar->setVisible(bolVisivel);
    btnMinimizar->setVisible(bolVisivel);
}

void TfrmPrincipal::Inicializar()
{
    bool sim = false;
    FTempID = false;
    FAutoLogin = false;

    // bounded(99999) gives 0 to 99998.
    const QString cinco = Texto_Alinhar(QString::number(QRandomGenerator::global()->bounded(99999)), 5, "ZERO");

    edtID->clear();
    edtCNPJ->clear();

    for (int i = 1; i < FArguments.size(); ++i) {
        // Arguments are uppercased and matched with contains, not equality. "-DEMO" also contains
        // "-D", so both blocks run and "DEM" wins, being last.
        const QString arg = FArguments.at(i).toUpper();
        if (arg.contains("-ID")) {
            QString id = arg;
            // The first "-ID" is cut out and the rest is trimmed: "-id123" becomes "123".
            id.remove(id.indexOf("-ID"), 3);
            edtID->setText(Texto_Aparar(id));
            FAutoLogin = true;
        }
        if (arg.contains("-D")) {
            edtID->setText("TMP" + cinco);
            FTempID = true;
        }
        if (arg.contains("-DEMO")) {
            edtID->setText("DEM" + cinco);
            FTempID = true;
        }
        if (arg.contains("-SIM"))
            sim = true;
    }
    // The consent is set up again on every Inicializar.
    FConsentimento->Inicializar(sim);

    if (edtID->text().isEmpty() && !FSavedID.isEmpty())
        edtID->setText(FSavedID);
    // The saved CPF/CNPJ is filled in only for a manual login.
    if (edtCNPJ->text().isEmpty() && !FSavedCNPJ.isEmpty() && !FTempID && !FAutoLogin)
        edtCNPJ->setText(FSavedCNPJ);

    Botoes_Titulo(true);
    Tela_Exibir("LOGIN");
    Molduras_Resetar();
    edtID->setFocus();

    // A temporary or given ID logs in at once, without waiting for a click.
    if (FTempID || FAutoLogin)
        btnAcessarClick();
}

// ---------------------------------------------------------------------------
// Sound, alert

void TfrmPrincipal::Som_Tocar()
{
    const QString arquivo = FExeFolder + "SUVENTO.WAV";
    if (!QFileInfo::exists(arquivo))
        return;
    // The sound plays inside a local event loop that shuts out user input. The loop ends on
    // playback end, on error, or after 10 s; FEsperaSom lets Programa_Encerrar end it early.
    QSoundEffect som;
    som.setSource(QUrl::fromLocalFile(arquivo));
    QEventLoop espera;
    QTimer limite;
    limite.setSingleShot(true);
    connect(&limite, &QTimer::timeout, &espera, &QEventLoop::quit);
    connect(&som, &QSoundEffect::playingChanged, &espera, [&] {
        if (!som.isPlaying())
            espera.quit();
    });
    // The file may load asynchronously, so play starts on Ready; a sound already Ready plays at
    // once below.
    connect(&som, &QSoundEffect::statusChanged, &espera, [&] {
        if (som.status() == QSoundEffect::Error)
            espera.quit();
        else if (som.status() == QSoundEffect::Ready)
            som.play();
    });
    if (som.status() == QSoundEffect::Ready)
        som.play();
    // A sound that never reports its end (no audio device) must not hang
    // us, nor may it hold up the end of the program.
    limite.start(10000);
    FEsperaSom = &espera;
    espera.exec(QEventLoop::ExcludeUserInputEvents);
    FEsperaSom = nullptr;
}

void TfrmPrincipal::Alerta_Iniciar()
{
    FAlertaContador = 0;
    tmrAlerta->start();
}

void TfrmPrincipal::Atencao_Chamar()
{
    // The sound plays only when the window is not active.
    if (!isActiveWindow())
        Som_Tocar();
    if (isMinimized())
        showNormal();
    raise();
    activateWindow();
    Alerta_Iniciar();
}

void TfrmPrincipal::tmrAlertaTimer()
{
    // Each tick flashes the window for FTempos.Alerta ms; Alerta_Iniciar resets the counter, and
    // the timer stops after 5 ticks.
    QApplication::alert(this, FTempos.Alerta);
    if (!isActiveWindow()) {
        raise();
        activateWindow();
    }
    if (++FAlertaContador >= 5)
        tmrAlerta->stop();
}

// ---------------------------------------------------------------------------
// Ending

void TfrmPrincipal::Programa_Encerrar()
{
    // A second call does nothing.
    if (FEncerrado)
        return;
    // A history or rating on its way is stored first; the end follows it.
    if (FFimAtendimento && FFimAtendimento->Encerrar_Adiar())
        return;
    qCInfo(lcApp) << "the program ends";
    FEncerrado = true;
    // Every wait of a flow under way gives up now; the flow stops once its
    // wait returns (EEncerrado).
    FEncerrando = true;
    tmrAbertura->stop();
    tmrMaximo->stop();
    tmrFila->stop();
    tmrEncerrar->stop();
    tmrDesktop->stop();
    tmrAlerta->stop();
    FReconnect = false;
    Info_Parar();
    if (FEsperaSom)
        FEsperaSom->quit();
    if (TrayIcon)
        TrayIcon->hide();
    // close() runs after FEncerrado is set, so closeEvent accepts it.
    close();
    Gateway_Sair();
    if (OnEncerrar)
        OnEncerrar();
}

void TfrmPrincipal::closeEvent(QCloseEvent *event)
{
    // The window's own close (e.g. the window manager's) ends the program
    // through the same path as the close button.
    if (!FEncerrado) {
        event->ignore();
        FFimAtendimento->btnFecharClick();
        return;
    }
    event->accept();
}

// ---------------------------------------------------------------------------
// Keyboard and dragging

void TfrmPrincipal::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Showing the window empties the login; a restore from the task bar
    // (a spontaneous show) keeps what was typed.
    if (!event->spontaneous()) {
        edtID->clear();
        edtCNPJ->clear();
    }
}

bool TfrmPrincipal::eventFilter(QObject *watched, QEvent *event)
{
    auto *alvo = qobject_cast<QWidget *>(watched);
    // The filter sees every object of the application; only this window and its children are
    // handled.
    const bool daJanela = alvo && (alvo == this || isAncestorOf(alvo));
    if (!daJanela)
        return QWidget::eventFilter(watched, event);
    if (event->type() == QEvent::Show && (alvo == pnlTopo || alvo == pnlTransferencia))
        Foto_Agendar(Tela_Atual(), alvo == pnlTopo ? "faixa-acesso" : "faixa-arquivo", alvo);

    // While a flow waits, of what a person does only closing and
    // minimising the window are taken.
    if (FEsperando > 0 && event->isInputEvent()) {
        const bool titulo = alvo == btnFechar || alvo == btnMinimizar || btnFechar->isAncestorOf(alvo)
                            || btnMinimizar->isAncestorOf(alvo);
        if (!titulo)
            return true;
    }

    if (event->type() == QEvent::KeyPress) {
        auto *tecla = static_cast<QKeyEvent *>(event);
        // A key travels up the parents; the window looks at it once, at the
        // focused widget.
        QWidget *focado = QApplication::focusWidget();
        if (alvo != (focado ? focado : this))
            return QWidget::eventFilter(watched, event);
        switch (tecla->key()) {
        case Qt::Key_Down:
            focusNextChild();
            return true;
        case Qt::Key_Up:
            focusPreviousChild();
            return true;
        case Qt::Key_Return:
        case Qt::Key_Enter: {
            QWidget *foco = QApplication::focusWidget();
            // Returning false here lets the conversation's own filter on mmChat handle the key.
            const bool noChat = foco == mmChat || (foco && mmChat->isAncestorOf(foco));
            const bool noMemo = foco == mmForaHorario_Mensagem
                || (foco && mmForaHorario_Mensagem->isAncestorOf(foco));
            if (noChat) {
                // The conversation flow sends here; Shift alone makes a new line.
                return false;
            }
            if (noMemo)
                return false;
            // Anywhere else, Enter moves focus like Tab.
            focusNextChild();
            return true;
        }
        default:
            break;
        }
        if (alvo == edtCNPJ) {
            // Only Backspace and "-" to "9" are typed into the CPF/CNPJ.
            const QString t = tecla->text();
            if (t.size() == 1) {
                const QChar c = t.at(0);
                // In code order the range "-" to "9" also lets "." and "/" through. Tab and Delete
                // pass; text of more than one character is dropped, and keys with no text (arrows)
                // pass.
                const bool permitido = c == QChar(8) || (c >= QChar('-') && c <= QChar('9'));
                const bool navegacao = c == QChar('\t') || c == QChar('\x7f');
                if (!permitido && !navegacao)
                    return true;
            } else if (!t.isEmpty()) {
                return true;
            }
        }
    } else if (event->type() == QEvent::FocusOut) {
        auto *foco = static_cast<QFocusEvent *>(event);
        const auto r = foco->reason();
        // Focus lost to another window or a popup does not validate the field.
        if (r != Qt::ActiveWindowFocusReason && r != Qt::PopupFocusReason) {
            if (alvo == edtID)
                edtIDSair();
            else if (alvo == edtCNPJ)
                edtCNPJSair();
        }
    } else if (event->type() == QEvent::MouseButtonPress) {
        auto *m = static_cast<QMouseEvent *>(event);
        // A drag starts only from the background, the title strip, the logo or the version label.
        if (m->button() == Qt::LeftButton && (alvo == shpFundo || alvo == pnlTitulo || alvo == imgLogo
                                              || alvo == lblVersao)) {
            Arrastar_Iniciar(m->globalPosition().toPoint());
            return true;
        }
    } else if (event->type() == QEvent::MouseMove && FArrastando) {
        auto *m = static_cast<QMouseEvent *>(event);
        move(m->globalPosition().toPoint() - FArrasteInicio);
        return true;
    } else if (event->type() == QEvent::MouseButtonRelease && FArrastando) {
        FArrastando = false;
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmPrincipal::Arrastar_Iniciar(const QPoint &global)
{
    // The system's move, as if the caption had been grabbed; a platform
    // without one gets a manual drag.
    if (windowHandle() && windowHandle()->startSystemMove())
        return;
    FArrastando = true;
    // The offset from the frame's corner keeps the grab point under the cursor while moving.
    FArrasteInicio = global - frameGeometry().topLeft();
}

void TfrmPrincipal::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        Arrastar_Iniciar(event->globalPosition().toPoint());
        return;
    }
    QWidget::mousePressEvent(event);
}

void TfrmPrincipal::mouseMoveEvent(QMouseEvent *event)
{
    if (FArrastando)
        move(event->globalPosition().toPoint() - FArrasteInicio);
}

void TfrmPrincipal::mouseReleaseEvent(QMouseEvent *)
{
    FArrastando = false;
}

// ---------------------------------------------------------------------------
// Work off the window's thread

void TfrmPrincipal::Esperar_Fora(const std::function<void()> &fn)
{
    // It throws before starting a thread when the end has already begun.
    if (FEncerrando)
        throw EEncerrado();
    std::atomic<bool> pronto{false};
    // The lambda captures by reference, and the join below keeps fn and pronto alive until the
    // thread is done.
    std::thread t([&] {
        fn();
        pronto.store(true);
    });
    // Paint and run timers meanwhile; the event filter takes no clicks or
    // keys but those that close or minimise the window, so the flows stay in
    // the order they would have on one thread and a person can still close.
    ++FEsperando;
    while (!pronto.load()) {
        // Events are processed for at most 20 ms, with a 5 ms sleep between rounds. FEsperando
        // counts nested waits for the event filter.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (!pronto.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    --FEsperando;
    t.join();
    // An end that began during the wait throws after the thread returns, so callers must expect
    // EEncerrado.
    if (FEncerrando)
        throw EEncerrado();
}
