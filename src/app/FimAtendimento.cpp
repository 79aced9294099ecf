/*
 * Handles the end of a support call for TfrmPrincipal, whose buttons, tray action and end timer
 * the constructor binds to member functions. The three ways to end (close button, tray action and
 * tmrEncerrar) lead to SERVIDOR_Desconectar and a single history upload guarded by FHistorySaved.
 * After that comes either the QUERAVALIAR screen or Programa_Encerrar. From QUERAVALIAR the rating
 * goes on to AVALIAR and, for a negative rating, to PESQUISA, and each path ends the program after
 * at most one rating upload. Every upload goes through Enviar, which raises FEnviando while it
 * runs. Meanwhile Ocupado turns clicks away, and an end deferred through Encerrar_Adiar is carried
 * out when Enviar returns.
 */
#include "app/FimAtendimento.h"

#include "app/F_Principal.h"
#include "services/ClientConfig.h"
#include "services/F_Api.h"
#include "services/F_Funcoes_Simples.h"

#include <QAction>

TFimAtendimento::TFimAtendimento(TfrmPrincipal &janela)
    : FJanela(janela)
{
    TfrmPrincipal &j = FJanela;
    // Each button's clicked signal calls the given member function through a pointer. With this as
    // context, the connection ends when this object is destroyed.
    auto ligar = [this](QPushButton *botao, void (TFimAtendimento::*fn)()) {
        connect(botao, &QPushButton::clicked, this, [this, fn] { (this->*fn)(); });
    };
    ligar(j.btnFechar, &TFimAtendimento::btnFecharClick);
    ligar(j.btnAvaliarSim, &TFimAtendimento::btnAvaliarSimClick);
    ligar(j.btnAvaliarNao, &TFimAtendimento::btnAvaliarNaoClick);
    ligar(j.btnPositivo, &TFimAtendimento::btnPositivoClick);
    ligar(j.btnNegativo, &TFimAtendimento::btnNegativoClick);
    ligar(j.btnPesquisa1, &TFimAtendimento::btnPesquisa1Click);
    ligar(j.btnPesquisa2, &TFimAtendimento::btnPesquisa2Click);
    ligar(j.btnPesquisa3, &TFimAtendimento::btnPesquisa3Click);
    ligar(j.btnPesquisa5, &TFimAtendimento::btnPesquisa5Click);
    connect(j.mmTerminar, &QAction::triggered, this, [this] { mmTerminarClick(); });
    connect(j.tmrEncerrar, &QTimer::timeout, this, [this] { tmrEncerrarTimer(); });
}

void TFimAtendimento::Atendimento_Iniciar()
{
    // Clearing FHistorySaved lets the next call's history be uploaded; HISTORICO_Salvar sets it
    // again.
    FHistorySaved = false;
}

bool TFimAtendimento::Avaliando() const
{
    const QString tela = FJanela.Tela_Atual();
    // These are the three rating screens. While one of them shows, the end paths neither
    // disconnect nor upload the history again.
    return tela == "QUERAVALIAR" || tela == "AVALIAR" || tela == "PESQUISA";
}

bool TFimAtendimento::Ocupado() const
{
    return FEnviando || FJanela.Encerrado();
}

bool TFimAtendimento::Encerrar_Adiar()
{
    if (!FEnviando)
        return false;
    // Enviar reads this flag when its upload returns and then calls Programa_Encerrar.
    FEncerrarPendente = true;
    return true;
}

// ---------------------------------------------------------------------------
// Ending the call

void TFimAtendimento::btnFecharClick()
{
    // Closing while the history or the rating is on its way ends the
    // program once it has arrived.
    if (FEnviando) {
        FJanela.Programa_Encerrar();
        return;
    }
    // The window's timers are stopped so that none fires during the disconnect and upload that
    // follow.
    FJanela.tmrAbertura->stop();
    FJanela.tmrMaximo->stop();
    FJanela.tmrFila->stop();
    FJanela.tmrEncerrar->stop();
    FJanela.tmrDesktop->stop();
    // Without a conversation to rate, the program's end leaves the gateway
    // itself, with a short wait instead of the log out's.
    if (!Avaliando() && FJanela.FChatStarted) {
        FJanela.SERVIDOR_Desconectar();
        HISTORICO_Salvar();
        // The program may have ended while the history was being sent, for instance through a
        // close during the upload. In that case nothing more is shown.
        if (FJanela.Encerrado())
            return;
        // With a temporary ID no rating is asked, and the program ends below.
        if (!FJanela.FTempID) {
            FJanela.Tela_Exibir("QUERAVALIAR");
            return;
        }
    }
    FJanela.Programa_Encerrar();
}

void TFimAtendimento::mmTerminarClick()
{
    if (FEnviando) {
        FJanela.Programa_Encerrar();
        return;
    }
    // The tray action stores the history only for a non-temporary ID in a started chat away from
    // the rating screens. It never shows a rating screen.
    if (!FJanela.FTempID && FJanela.FChatStarted && !Avaliando())
        HISTORICO_Salvar();
    FJanela.Programa_Encerrar();
}

void TFimAtendimento::tmrEncerrarTimer()
{
    // The timer acts only on the end request in FEndRequested and never while an upload runs; it
    // keeps firing until both allow.
    if (FEnviando || !FJanela.FEndRequested.load())
        return;
    if (!FJanela.FChatStarted) {
        // Without a started chat, the end request behaves like the close button.
        btnFecharClick();
        return;
    }
    const QString tela = FJanela.Tela_Atual();
    if (tela != "AVALIAR" && tela != "PESQUISA") {
        FJanela.SERVIDOR_Desconectar();
        HISTORICO_Salvar();
        if (FJanela.Encerrado())
            return;
        // A temporary ID is not asked for a rating: the wait screen stays
        // until the customer closes the window.
        if (!FJanela.FTempID)
            FJanela.Tela_Exibir("QUERAVALIAR");
    }
    // Stopping here means each end request is handled once. On the rating screens the timer only
    // stops, and the customer finishes the rating.
    FJanela.tmrEncerrar->stop();
}

// ---------------------------------------------------------------------------
// Rating screens

void TFimAtendimento::btnAvaliarSimClick()
{
    if (Ocupado())
        return;
    FJanela.Tela_Exibir("AVALIAR");
}

void TFimAtendimento::btnAvaliarNaoClick()
{
    if (Ocupado())
        return;
    FJanela.Programa_Encerrar();
}

void TFimAtendimento::btnPositivoClick()
{
    if (Ocupado())
        return;
    // A positive rating is sent at once, with a fixed text and score 5, and skips the reason
    // screen.
    FRatingText = "Atendimento excelente";
    FRating = 5;
    AVALIACAO_Enviar();
    FJanela.Programa_Encerrar();
}

void TFimAtendimento::btnNegativoClick()
{
    if (Ocupado())
        return;
    // A negative rating waits for a reason; the PESQUISA buttons then finish it with score 1.
    FRating = 1;
    FJanela.Tela_Exibir("PESQUISA");
}

void TFimAtendimento::btnPesquisa1Click()
{
    if (!Ocupado())
        AVALIACAO_Concluir(FJanela.btnPesquisa1->text());
}

void TFimAtendimento::btnPesquisa2Click()
{
    if (!Ocupado())
        AVALIACAO_Concluir(FJanela.btnPesquisa2->text());
}

void TFimAtendimento::btnPesquisa3Click()
{
    if (!Ocupado())
        AVALIACAO_Concluir(FJanela.btnPesquisa3->text());
}

void TFimAtendimento::btnPesquisa5Click()
{
    if (Ocupado())
        return;
    // Closing without a rating: nothing is sent.
    FRating = 5;
    AVALIACAO_Concluir(FJanela.btnPesquisa5->text());
}

void TFimAtendimento::AVALIACAO_Concluir(const QString &strMotivo)
{
    FRatingText = strMotivo;
    // On the reason screen, score 5 is set by btnPesquisa5Click, so closing it sends nothing.
    // After btnNegativoClick the score is 1, and the chosen button's text is sent as the reason.
    if (FRating != 5)
        AVALIACAO_Enviar();
    FJanela.Programa_Encerrar();
}

// ---------------------------------------------------------------------------
// Uploads

void TFimAtendimento::HISTORICO_Salvar()
{
    // One history per support call, however many ways lead to the end.
    if (FHistorySaved)
        return;
    FJanela.lblAguarde_Mensagem->setText("Desconectando do servidor.");
    FJanela.Tela_Exibir("AGUARDE");
    HISTORICO_Enviar();
    // This is set even when the upload failed, since Enviar passes errors over, so each call gets
    // one attempt.
    FHistorySaved = true;
}

QStringList TFimAtendimento::HISTORICO_Campos() const
{
    const TfrmPrincipal &j = FJanela;
    return {"id=" + j.FCustomerID,
            "cnpj=" + j.FCompanyCNPJ,
            "token=" + API_Token(j.FCustomerID, j.FCompanyCNPJ).toLower(),
            "servidor=" + QString::number(j.FServerNumber),
            "data_inicio=" + j.FProtocolDate.toString("dd/MM/yyyy"),
            "hora_inicio=" + j.FProtocolTime,
            "computador=" + j.FComputerName,
            "protocolo=" + Texto_Alinhar(QString::number(j.FProtocol), 8, "ZERO"),
            "operadores=" + j.FAttendedBy.get(),
            "historico=" + j.FChatLogText,
            "arquivos=" + j.FFileLog};
}

QStringList TFimAtendimento::AVALIACAO_Campos() const
{
    const TfrmPrincipal &j = FJanela;
    return {"id=" + j.FCustomerID,
            "cnpj=" + j.FCompanyCNPJ,
            "token=" + API_Token(j.FCustomerID, j.FCompanyCNPJ).toLower(),
            "protocolo=" + Texto_Alinhar(QString::number(j.FProtocol), 8, "ZERO"),
            "tipo=2017",
            "computador=" + j.FComputerName,
            "avaliacao=NOTA 0" + QString::number(FRating),
            "mensagem=" + FRatingText};
}

void TFimAtendimento::HISTORICO_Enviar()
{
    Enviar("index.php/api/quimo_salvar_historico", HISTORICO_Campos());
}

void TFimAtendimento::AVALIACAO_Enviar()
{
    // A value of -1 means no rating was chosen.
    if (FRating < 0)
        return;
    Enviar("index.php/api/quimo_salvar_avaliacao", AVALIACAO_Campos());
}

void TFimAtendimento::Enviar(const QString &strRecurso, const QStringList &lstCampos)
{
    const QString base = ClientConfig::instance().apiBaseUrl();
    // The time limit for each upload comes from the window's Tempos().EnvioLimite.
    const int limite = FJanela.Tempos().EnvioLimite;
    FEnviando = true;
    try {
        FJanela.Executar_Fora([&] {
            QString resposta;
            API_Enviar(base, strRecurso, lstCampos, resposta, limite);
        });
    } catch (...) {
        // The reply and every failure are passed over: an upload that did
        // not arrive is lost, and the call ends all the same.
    }
    // FEnviando is cleared on success and failure alike, since the catch above swallows every
    // exception.
    FEnviando = false;
    if (FEncerrarPendente) {
        FEncerrarPendente = false;
        FJanela.Programa_Encerrar();
    }
}
