#pragma once

// The client's one window: a borderless 460 x 535 window docked above the
// task bar that shows one screen at a time, owns the support flow's state,
// timers, the status-server polling thread and the gateway session.
//
// Controls and service-state fields are public: the flows of the support
// call live in several source files of this folder and the GUI tests check
// what a person sees.

#include "app/GatewaySessao.h"
#include "services/F_Email_Simples.h"
#include "controls/ButtonPNG.h"

#include <QDate>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QMutex>
#include <QPlainTextEdit>
#include <QPointer>
#include <QStringList>
#include <QTextEdit>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class QEventLoop;
class QMenu;
class QAction;
class QSystemTrayIcon;
class TConsentimento;
class TConversa;
class TFimAtendimento;
class TTransferencias;

// A value shared with the polling thread: every read and write is whole.
template <typename T>
class TCompartilhado
{
public:
    T get() const
    {
        QMutexLocker l(&FCS);
        return FValor;
    }
    void set(const T &v)
    {
        QMutexLocker l(&FCS);
        FValor = v;
    }

private:
    mutable QMutex FCS;
    T FValor{};
};

// An input field: an outline around a label and a borderless edit. Silver
// when accepted, error pink when rejected.
class TMoldura : public QFrame
{
    Q_OBJECT
public:
    TMoldura(QWidget *parent, const QString &rotulo, int larguraRotulo);
    void setCor(const QColor &cor);
    QColor Cor() const { return FCor; }
    QLabel *Rotulo() const { return FRotulo; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QColor FCor;
    QLabel *FRotulo;
};

// Times of the window's timers and waits; tests shorten them.
struct TTempos
{
    int Abertura = 250;
    int Maximo = 1000;
    int Fila = 500;
    int Encerrar = 500;
    int Desktop = 500;
    int Alerta = 500;
    int LimparChat = 100;
    int PausaInfo = 10;      // one of the 151 pauses between polls
    int ConexaoStatus = 30000;  // connection attempt to the status server
    int EnvioLimite = 15000;    // each upload of the history or the rating
    // When the program ends: how long each gateway connection may take to
    // answer the log out.
    int AdeusGateway = 250;
};

// Raised out of a wait of a flow when the window closed meanwhile: the flow
// stops where it is, without touching the screens.
struct EEncerrado
{
};

class TfrmPrincipal : public QWidget
{
    Q_OBJECT

public:
    // argumentos: the command line, entry 0 being the program's own path.
    explicit TfrmPrincipal(const QStringList &argumentos, const TTempos &tempos = TTempos(),
                           QWidget *parent = nullptr);
    ~TfrmPrincipal() override;

    // ---- screens (screens.cpp) -------------------------------------------
    void Tela_Exibir(const QString &strTela);
    void Tela_Erro(const QString &strTitulo, const QString &strMensagem, const QString &strAcao,
                   const QString &strBotao, bool bolBotao);
    // Key of the visible screen panel, "NADA" when none is.
    QString Tela_Atual() const;
    QWidget *Tela_Painel(const QString &strTela) const;
    // The error screen's message cleaning.
    static QString Erro_Limpar(const QString &strMensagem);
    // Top-left corner above the task bar from the screen's full and
    // available geometry.
    static QPoint Janela_Posicao(const QRect &tela, const QRect &disponivel, const QSize &cliente);
    void Som_Tocar();
    void Alerta_Iniciar();
    // Calls the customer's attention: the sound when the window is not in
    // front, the window restored and brought to the top, the alert.
    void Atencao_Chamar();
    void Inicializar();
    void Programa_Encerrar();
    // Both field frames silver.
    void Molduras_Resetar();
    void Botoes_Titulo(bool bolVisivel);

    // ---- login (login.cpp) ---------------------------------------------------
    bool LOGIN_Autorizar();
    void btnAcessarClick();

    // ---- status server and queue (servidor.cpp) --------------------------
    void SERVIDOR_Conectar();
    void SERVIDOR_Desconectar();

    // ---- self-update (update.cpp) ------------------------------------------
    void UPDATE_Verificar();
    bool UPDATE_BaixarArquivo(const QString &strArquivoBaixar);
    void HttpWork(qint64 intContagem, qint64 intTamanho);

    // ---- messages to the team (mensagens.cpp) --------------------------------
    void btnForaHorario_MensagemClick();
    void btnExpirado_EnviarClick();

    // ---- the flows of the support call, each in its own unit ----------------
    // End of the call, rating and history (btnFechar, mmTerminar, tmrEncerrar).
    TFimAtendimento *FimAtendimento() const { return FFimAtendimento.get(); }
    // Remote-access consent (tmrDesktop, the request strip, OnQueryAccess).
    TConsentimento *Consentimento() const { return FConsentimento.get(); }
    // The conversation (PChat's rooms, myUI, the chat log, mmChat).
    TConversa *Conversa() const { return FConversa.get(); }
    // The file strip (PFileTrans's users, myUIF, dropped and pasted files).
    TTransferencias *Transferencias() const { return FTransferencias.get(); }

    // The gateway client: the portal client unless another session is given
    // (none given: a fresh portal client).
    TGatewaySessao *PClient() const { return FPClient.get(); }
    void setPClient(std::unique_ptr<TGatewaySessao> cliente);

    // What ending the program does after the window closed; tests replace
    // it (the default quits the application).
    std::function<void()> OnEncerrar;
    bool Encerrado() const { return FEncerrado; }
    // The updater started by the self-update, for checks.
    QString UpdaterIniciado() const { return FUpdaterIniciado; }

    // ---- service state ---------------------------------------------------------
    QString FVersion;
    QString FExeFolder;
    QString FTempFolder;
    QString FComputerName;
    QString FWorkFolder;
    QString FFilesFolder;
    QString FInboxFolder;
    QStringList FArguments;
    QString FSavedID;
    QString FSavedCNPJ;
    bool FTempID = false;
    bool FAutoLogin = false;
    QString FErrorAction;

    // login
    QString FCustomerID;
    QString FCompanyCode;
    QString FCompanyName;
    QString FCompanyEmail;
    QString FPlan;
    QString FPlanStart;
    QString FPlanEnd;
    QString FCompanyCNPJ;
    bool FIDEnabled = false;
    int FServerNumber = 4;
    QString FHost;
    QString FGatewayPort;
    QString FGatewayKey;
    QString FStatusPort;
    QString FExpiryEmail;
    bool FServerActive = false;
    QString FHoursMessage;
    QString FNoOperatorMessage;
    int FUserLimit = 0;
    int FWaitLimit = 0;
    int FWaitTime = 0;
    QDate FServerDate;
    int FProtocol = 0;
    QString FProtocolTime;
    QDate FProtocolDate;
    QString FMailHost;
    QString FMailUser;
    QString FMailPassword;
    QString FMailFrom;
    int FMailPort = 0;
    int FMailAuth = 0;

    // status (shared with the polling thread)
    int FUsersOnline = 0;
    int FServiceOpen = 0;
    std::atomic<int> FQueuePos{0};
    std::atomic<bool> FEndRequested{false};
    TCompartilhado<QString> FAttendedBy;
    TCompartilhado<QString> FDesktopState;
    TCompartilhado<QString> FConsentAnswer;
    bool FReconnect = false;
    int FMaxCountdown = 0;
    // The running polling thread's switch (see FThreadRunning()).
    std::shared_ptr<std::atomic<bool>> FThreadSwitch;
    bool FThreadRunning() const { return FThreadSwitch && FThreadSwitch->load(); }

    // conversation (filled by the conversation and file flows; the history
    // carries them)
    bool FChatStarted = false;
    QString FChatLogText;
    QString FFileLog;

    // ---- controls ----------------------------------------------------------------
    QWidget *shpFundo = nullptr;
    QWidget *pnlTitulo = nullptr;
    QLabel *imgLogo = nullptr;
    QLabel *lblVersao = nullptr;
    TButtonPNG *btnMinimizar = nullptr;
    TButtonPNG *btnFechar = nullptr;

    QWidget *pnlLogin = nullptr;
    TMoldura *frmID = nullptr;
    TMoldura *frmCNPJ = nullptr;
    QLineEdit *edtID = nullptr;
    QLineEdit *edtCNPJ = nullptr;
    TButtonPNG *btnAcessar = nullptr;

    QWidget *pnlAtualizar = nullptr;
    QFrame *shpAtualizar_Fundo = nullptr;
    QFrame *shpAtualizar = nullptr;
    int FProgresso = 0;
    int FBarraMaxima = 0;  // widest the bar got in this update

    QWidget *pnlErro = nullptr;
    QLabel *lblErro_Titulo = nullptr;
    QLabel *lblErro_Mensagem = nullptr;
    TButtonPNG *btnErro_Botao = nullptr;

    QWidget *pnlExpirado = nullptr;
    QLabel *lblExpirado_Periodo = nullptr;
    QWidget *grpExpirado_Oferta = nullptr;
    QWidget *grpExpirado_Enviado = nullptr;
    TButtonPNG *btnExpirado_Enviar = nullptr;

    QWidget *pnlForaHorario = nullptr;
    QLabel *lblForaHorario_Mensagem = nullptr;
    TMoldura *frmForaHorario = nullptr;
    QPlainTextEdit *mmForaHorario_Mensagem = nullptr;
    TButtonPNG *btnForaHorario_Mensagem = nullptr;
    QWidget *grpForaHorario_Enviado = nullptr;

    QWidget *pnlMaximo = nullptr;
    QLabel *lblMaximo_Tempo = nullptr;
    TButtonPNG *btnMaximo_Cancelar = nullptr;

    QWidget *pnlFila = nullptr;
    QLabel *lblFila_Numero = nullptr;
    TButtonPNG *btnFila_Cancelar = nullptr;

    QWidget *pnlChat = nullptr;
    QWidget *pnlBottom = nullptr;
    QLabel *lblUsuario = nullptr;
    QLabel *lblDigitando = nullptr;
    QLabel *imgChat = nullptr;
    QPlainTextEdit *mmChat = nullptr;
    QWidget *pnlTopo = nullptr;
    QLabel *imgAcessoRemoto = nullptr;
    QLabel *lblAcessoRemoto = nullptr;
    TButtonPNG *btnAcessoSim = nullptr;
    TButtonPNG *btnAcessoNao = nullptr;
    QWidget *pnlFrase = nullptr;
    QLabel *lblFrase = nullptr;
    QLabel *lblFrase_Link = nullptr;
    QWidget *pnlTransferencia = nullptr;
    QLabel *imgEnviando = nullptr;
    QLabel *imgRecebendo = nullptr;
    QLabel *lblNomeArquivo = nullptr;
    QLabel *lblRestando = nullptr;
    QLabel *lblTempo = nullptr;
    QFrame *Progresso = nullptr;
    QFrame *Progresso_Barra = nullptr;
    TButtonPNG *btnCancelar = nullptr;
    QWidget *pnlCentro = nullptr;
    QTextEdit *mChatLog = nullptr;

    QWidget *pnlAvaliacao0 = nullptr;
    TButtonPNG *btnAvaliarSim = nullptr;
    TButtonPNG *btnAvaliarNao = nullptr;
    QWidget *pnlAvaliacao1 = nullptr;
    TButtonPNG *btnPositivo = nullptr;
    TButtonPNG *btnNegativo = nullptr;
    QWidget *pnlAvaliacao2 = nullptr;
    TButtonPNG *btnPesquisa1 = nullptr;
    TButtonPNG *btnPesquisa2 = nullptr;
    TButtonPNG *btnPesquisa3 = nullptr;
    TButtonPNG *btnPesquisa5 = nullptr;
    QWidget *pnlAguarde = nullptr;
    QLabel *lblAguarde_Mensagem = nullptr;

    QSystemTrayIcon *TrayIcon = nullptr;
    QMenu *mnuTray = nullptr;
    QAction *mmTerminar = nullptr;

    QTimer *tmrAbertura = nullptr;
    QTimer *tmrMaximo = nullptr;
    QTimer *tmrFila = nullptr;
    QTimer *tmrEncerrar = nullptr;
    QTimer *tmrDesktop = nullptr;
    QTimer *tmrAlerta = nullptr;
    QTimer *tmrLimparChat = nullptr;
    int FAlertaContador = 0;

    const TTempos &Tempos() const { return FTempos; }

    // Runs fn off the window's thread while the window keeps painting;
    // returns its result or rethrows its error here. fn's network waits
    // watch Cancelamento(); when the window closes meanwhile, EEncerrado is
    // raised instead.
    template <typename F>
    auto Executar_Fora(F fn) -> decltype(fn());
    // Set once the program ends: every wait of a flow gives up.
    const std::atomic<bool> *Cancelamento() const { return &FEncerrando; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void Montar_Janela();
    void Montar_Telas();
    void Montar_Chat();
    void Montar_Bandeja();
    void Preparar_Pastas();
    void Posicionar();
    void Arrastar_Iniciar(const QPoint &global);
    void Esperar_Fora(const std::function<void()> &fn);
    // strFaixa names a strip over the screen, pictured while faixa shows.
    void Foto_Agendar(const QString &strTela, const QString &strFaixa = {}, QWidget *faixa = nullptr);
    void Foto_Tirar();

    // Screen builders' helpers.
    QWidget *novaTela(const QString &nome);
    QLabel *texto(QWidget *pai, const QString &legenda, int px, const QRect &onde, bool negrito = false,
                  Qt::Alignment alinhamento = Qt::AlignHCenter | Qt::AlignTop, bool quebra = true);
    QLabel *imagem(QWidget *pai, const QString &recurso, const QRect &onde);
    TButtonPNG *botao(QWidget *pai, const QString &legenda, const QRect &onde);

    void edtIDSair();
    void edtCNPJSair();
    void btnErro_BotaoClick();
    void mmForaHorario_MensagemChange();
    TMailConfig Email_Config() const;
    void btnFila_CancelarClick();
    void btnMaximo_CancelarClick();
    void tmrFilaTimer();
    void tmrMaximoTimer();
    void tmrAlertaTimer();
    void Conexao_Iniciar();  // login chain then connect step, with the button's caption
    void THREAD_Info(std::shared_ptr<std::atomic<bool>> ligado, QString host, quint16 porta,
                     QString id, QString computador, QString empresa);
    // Stops the polling thread and waits for it (it ends within 100 ms).
    void Info_Parar();
    // The gateway session's events, raised while a connection's thread
    // waits for the window: handled once that thread was let go.
    void Gateway_Erro(const QString &strMsg);
    void Gateway_ErroFatal();
    void Gateway_ErroTratar(const QString &strMsg);
    void Gateway_ErroFatalTratar();
    // Leaves the gateway briefly and for good (the program ends).
    void Gateway_Sair();
    // Runs a flow started by a person or a timer; a flow cut short by the
    // window's closing just ends.
    template <typename F>
    void Fluxo(F fn)
    {
        try {
            fn();
        } catch (const EEncerrado &) {
        }
    }
    void UPDATE_Fluxo();
    bool UPDATE_Desempacotar(QString &strUpdater);
    bool UPDATE_Iniciar(const QString &strUpdater);

    TTempos FTempos;
    std::unique_ptr<TGatewaySessao> FPClient;
    std::unique_ptr<TFimAtendimento> FFimAtendimento;
    std::unique_ptr<TConsentimento> FConsentimento;
    std::unique_ptr<TConversa> FConversa;
    std::unique_ptr<TTransferencias> FTransferencias;
    std::thread FThreadInfo;
    std::atomic<bool> FEncerrando{false};
    int FEsperando = 0;  // flows waiting in Esperar_Fora
    QEventLoop *FEsperaSom = nullptr;  // while Som_Tocar waits for its sound
    QMap<QString, QWidget *> FTelas;
    QPoint FArrasteInicio;
    bool FArrastando = false;
    bool FMemoMudando = false;
    bool FOcupado = false;
    bool FEncerrado = false;
    QString FUpdaterIniciado;
    int FFotos = 0;
    QString FFotoPendente;  // the current screen's picture, not yet taken
};

template <typename F>
auto TfrmPrincipal::Executar_Fora(F fn) -> decltype(fn())
{
    using R = decltype(fn());
    std::exception_ptr erro;
    if constexpr (std::is_void_v<R>) {
        Esperar_Fora([&] {
            try {
                fn();
            } catch (...) {
                erro = std::current_exception();
            }
        });
        if (erro)
            std::rethrow_exception(erro);
    } else {
        R resultado{};
        Esperar_Fora([&] {
            try {
                resultado = fn();
            } catch (...) {
                erro = std::current_exception();
            }
        });
        if (erro)
            std::rethrow_exception(erro);
        return resultado;
    }
}
