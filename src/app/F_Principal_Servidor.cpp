// Status server channel, queue, "all attendants busy" countdown, the gateway
// session's start and stop and its error handlers.

#include "app/F_Principal.h"

#include "app/Consentimento.h"
#include "app/Conversa.h"
#include "app/FimAtendimento.h"
#include "app/LinhaTCP.h"
#include "app/Tema.h"
#include "app/Transferencias.h"
#include "log/Log.h"
#include "services/ClientConfig.h"
#include "services/F_Funcoes_Simples.h"

#include <QDeadlineTimer>

namespace {

// The status server's port: five characters from the web API.
quint16 portaStatus(const QString &texto)
{
    // Texto_Inteiro's result must fall in 1..65535. Inputs such as "0" or "70000" throw
    // EConversao, which the callers' catch blocks turn into the error screen.
    const int porta = Texto_Inteiro(texto);
    if (porta < 1 || porta > 65535)
        throw EConversao(QStringLiteral("'%1' is not a valid port").arg(texto).toStdString());
    return static_cast<quint16>(porta);
}

// A stalled reply in the connect step ends the wait after this long.
constexpr int kRespostaConexaoMs = 60000;

} // namespace

void TfrmPrincipal::SERVIDOR_Conectar()
{
    // Cleared first so that a failed attempt leaves no counts from an earlier one.
    FUsersOnline = 0;
    FServiceOpen = 0;

    // Records how far the exchange got. Each early step maps to its own error screen below, and
    // only Ok goes on.
    enum class Passo { SemResposta, NoAr, Status, Ok };
    struct Resultado
    {
        Passo passo = Passo::SemResposta;
        int online = 0;
        int aberto = 0;
    };

    Resultado r;
    const QString endereco = FHost + ":" + FStatusPort.trimmed();
    try {
        const QString host = FHost;
        const quint16 porta = portaStatus(FStatusPort);
        const int limite = FTempos.ConexaoStatus;
        const std::atomic<bool> *encerrando = Cancelamento();
        qCInfo(lcStatus).noquote() << QStringLiteral("status server %1: connecting").arg(endereco);
        // The worker receives copies of every value it uses. It hands its Resultado back as the
        // result of Executar_Fora.
        r = Executar_Fora([host, porta, limite, encerrando, endereco]() {
            Resultado res;
            TLinhaTCP canal;
            auto cancelado = [encerrando] { return encerrando->load(); };
            if (!canal.Conectar(host, porta, limite, true, cancelado)) {
                qCWarning(lcStatus).noquote() << QStringLiteral("status server %1: no connection").arg(endereco);
                return res;
            }
            // One deadline covers both the NO_AR and the STATUS exchange, and the window's closing
            // ends either wait early.
            QDeadlineTimer prazo(kRespostaConexaoMs);
            auto desistir = [&prazo, encerrando] { return prazo.hasExpired() || encerrando->load(); };
            canal.Enviar("NO_AR", desistir);
            const QString noAr = canal.Ler(desistir);
            // NO_AR must answer exactly "OK", while STATUS below only has to contain "OK"
            // somewhere in the line.
            if (noAr != "OK") {
                qCWarning(lcStatus).noquote() << QStringLiteral("status server %1: NO_AR answered \"%2\"").arg(endereco, noAr);
                res.passo = Passo::NoAr;
                return res;
            }
            canal.Enviar("STATUS", desistir);
            const QString linha = canal.Ler(desistir);
            qCInfo(lcStatus).noquote() << QStringLiteral("status server %1: STATUS answered \"%2\"").arg(endereco, linha);
            if (!linha.contains("OK")) {
                res.passo = Passo::Status;
                return res;
            }
            // The second and third fields of the STATUS line, as Texto_Campo numbers them, become
            // the online count and the open-service value.
            res.online = Texto_Inteiro(Texto_Campo(linha, 2));
            res.aberto = Texto_Inteiro(Texto_Campo(linha, 3));
            res.passo = Passo::Ok;
            return res;
        });
    } catch (const std::exception &e) {
        qCWarning(lcStatus).noquote() << QStringLiteral("status server %1: %2").arg(endereco, QString::fromUtf8(e.what()));
        Tela_Erro("Erro na comunicação !!!", "Retorno do erro: " + QString::fromStdString(e.what()), "LOGIN",
                  "Voltar", true);
        return;
    }

    switch (r.passo) {
    case Passo::SemResposta:
        Tela_Erro("Erro na comunicação !!!", "Sem resposta do servidor de acesso", "LOGIN", "Voltar", true);
        return;
    case Passo::NoAr:
        Tela_Erro("Erro na comunicação !!!", "Comando enviado com sucesso para o servidor, porém ele não respondeu.",
                  "LOGIN", "Voltar", true);
        return;
    case Passo::Status:
        Tela_Erro("Erro na comunicação !!!",
                  "Comando enviado com sucesso para o servidor, porém a resposta veio incompleta.", "LOGIN", "Voltar",
                  true);
        return;
    case Passo::Ok:
        break;
    }

    FUsersOnline = r.online;
    FServiceOpen = r.aberto;
    // When service is not open, the customer is sent to the out-of-hours message screen.
    if (FServiceOpen == 0) {
        Tela_Exibir("FORAHORARIO");
        return;
    }
    // Only a count above the limit counts as too many. With a limit of 5, 5 online goes on and 6
    // shows the countdown screen.
    if (FUsersOnline > FUserLimit) {
        qCInfo(lcStatus).noquote() << QStringLiteral("%1 customers online, limit %2: all attendants busy")
                                          .arg(FUsersOnline)
                                          .arg(FUserLimit);
        Tela_Exibir("MAXIMO");
        return;
    }

    try {
        // Starts from the client's current settings and overwrites only the address, key, port,
        // login, retry count and inbox.
        TGatewayConfig config = FPClient->Configuracao();
        config.GateAddr = FHost;
        config.DataSecureKey = FGatewayKey;
        config.GatePort = FGatewayPort;
        // Pipe-separated with a trailing pipe: "USUARIO|<id>|<company>|<computer>|".
        config.LoginUserName = "USUARIO|" + FCustomerID + "|" + FCompanyName + "|" + FComputerName + "|";
        config.LoginPassword = FCompanyName + ClientConfig::instance().passwordSeparator() + FComputerName;
        config.RetryOtherCalls = 10;
        config.FileInboxPath = FInboxFolder;
        FPClient->Configurar(config);
        FPClient->setActive(true);

        // Reset before the polling thread starts, so the queue screen never shows a previous
        // session's position or end request.
        FQueuePos.store(0);
        FEndRequested.store(false);
        FChatStarted = false;
        FFimAtendimento->Atendimento_Iniciar();
        FConsentimento->Atendimento_Iniciar();

        // One polling thread at a time, each with its own switch.
        Info_Parar();
        // The thread keeps its own shared pointer to this switch. The switch therefore outlives
        // the field being replaced, and a later session's switch never stops this thread.
        auto ligado = std::make_shared<std::atomic<bool>>(true);
        FThreadSwitch = ligado;
        // The port is parsed again for the thread; a bad port throws into the catch below.
        const quint16 porta = portaStatus(FStatusPort);
        FThreadInfo = std::thread(&TfrmPrincipal::THREAD_Info, this, ligado, FHost, porta, FCustomerID,
                                  FComputerName, FCompanyName);

        // Lets Gateway_ErroTratar reactivate the client after a non-fatal error, until
        // SERVIDOR_Desconectar clears it.
        FReconnect = true;
        tmrEncerrar->start();
        Tela_Exibir("FILA");
    } catch (const std::exception &e) {
        Tela_Erro("Erro na comunicação !!!", "Retorno do erro: " + QString::fromStdString(e.what()), "LOGIN",
                  "Voltar", true);
    }
}

// Runs on its own thread with copies of the session values. Apart from FTempos, it shares state
// with the window through FQueuePos, FEndRequested, FAttendedBy, FConsentAnswer and FDesktopState,
// using load/store and get/set.
void TfrmPrincipal::THREAD_Info(std::shared_ptr<std::atomic<bool>> ligado, QString host, quint16 porta, QString id,
                                QString computador, QString empresa)
{
    const QString endereco = host + ":" + QString::number(porta);
    TLinhaTCP canal;
    auto desligado = [&ligado] { return !ligado->load(); };
    // Sleeps for up to 151 pauses of FTempos.PausaInfo milliseconds and checks the switch before
    // each one, so a stop waits at most one pause. With a 10 ms pause, polls come about 1.5 s
    // apart.
    auto esperar = [&] {
        for (int i = 0; i < 151 && ligado->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(FTempos.PausaInfo));
    };
    // What the support team wants to follow: changes, not every poll.
    int filaAnterior = -1;
    QString desktopAnterior;
    // Warns once per outage rather than on every failed retry.
    bool semConexao = false;
    qCInfo(lcStatus).noquote() << QStringLiteral("polling %1").arg(endereco);
    try {
        while (ligado->load()) {
            // A failed connect waits a full pause and tries again, until the switch is turned off.
            if (!canal.Conectar(host, porta, FTempos.ConexaoStatus, false, desligado)) {
                if (!semConexao && ligado->load())
                    qCWarning(lcStatus).noquote() << QStringLiteral("polling %1: no connection, trying again").arg(endereco);
                semConexao = true;
                esperar();
                continue;
            }
            semConexao = false;
            // The connection stays open across polls. A failing send or read throws out of both
            // loops into the catch.
            while (ligado->load()) {
                canal.Enviar("INFO|" + id + "|" + computador + "|", desligado);
                const QString linha = canal.Ler(desligado);
                qCDebug(lcStatus).noquote() << QStringLiteral("INFO answered \"%1\"").arg(linha);
                // Answers without "OK|" change nothing shared, though a pending consent answer is
                // still sent. For example, "OK|FILA=3|ENCERRAR=0|" sets position 3 and no end
                // request.
                if (linha.contains("OK|")) {
                    const int fila = Texto_Inteiro(Texto_Entre(linha, "FILA=", "|"));
                    const bool fim = Texto_Inteiro(Texto_Entre(linha, "ENCERRAR=", "|")) == 1;
                    FQueuePos.store(fila);
                    if (fim && !FEndRequested.load())
                        qCInfo(lcStatus) << "the server ended the support call";
                    // Stored on every answer, so a later answer with ENCERRAR=0 clears the request
                    // again.
                    FEndRequested.store(fim);
                    FAttendedBy.set(Texto_Entre(linha, "ATENDIDOPOR=", "|"));
                    if (fila != filaAnterior)
                        qCInfo(lcStatus) << "queue position" << fila;
                    filaAnterior = fila;
                    // While an answer waits to be sent, the server's state is not taken.
                    if (!Texto_Preenchido(FConsentAnswer.get())) {
                        const QString desktop = Texto_Entre(linha, "DESKTOP=", "|");
                        if (desktop != desktopAnterior)
                            qCInfo(lcStatus).noquote() << "remote access state" << desktop;
                        desktopAnterior = desktop;
                        FDesktopState.set(desktop);
                    }
                }
                // A stop during the exchange skips sending the answer and ends the loop.
                if (!ligado->load())
                    break;
                const QString resposta = FConsentAnswer.get();
                if (Texto_Preenchido(resposta)) {
                    // "SIM" grants access; any other non-empty answer is sent as a refusal.
                    const QString comando = resposta == "SIM" ? "DESKTOP_SIM" : "DESKTOP_NEGADO";
                    qCInfo(lcStatus).noquote() << "sending the customer's answer" << comando;
                    canal.Enviar("COMANDO=" + comando + "|ID=" + id + "|NOME=" + empresa + "|COMPUTADOR=" + computador
                                     + "|OPERADOR=|",
                                 desligado);
                    // The reply is read and dropped. Clearing both values lets the next poll take
                    // the server's desktop state again.
                    canal.Ler(desligado);
                    FConsentAnswer.set(QString());
                    FDesktopState.set(QString());
                }
                esperar();
            }
        }
    } catch (const std::exception &e) {
        // A failing poll ends only this thread; the gateway goes on.
        if (ligado->load())
            qCWarning(lcStatus).noquote()
                << QStringLiteral("polling %1 ended: %2").arg(endereco, QString::fromUtf8(e.what()));
    }
    // Reached after the switch turns off or after the catch.
    canal.Desconectar();
}

// Turns the switch off, then blocks until the thread returns. With no switch or no running thread
// it does nothing, so it can be called repeatedly.
void TfrmPrincipal::Info_Parar()
{
    if (FThreadSwitch)
        FThreadSwitch->store(false);
    if (FThreadInfo.joinable())
        FThreadInfo.join();
}

void TfrmPrincipal::SERVIDOR_Desconectar()
{
    // Cleared first so that a gateway error handled after this does not reactivate the client.
    FReconnect = false;
    tmrEncerrar->stop();
    Info_Parar();
    FConversa->Fechar();
    FTransferencias->Fechar();
    FPClient->setActive(false);
}

void TfrmPrincipal::tmrFilaTimer()
{
    // Reads the value the polling thread writes. A negative position shows as 1, and the label is
    // repainted only when its text changes.
    const int pos = FQueuePos.load();
    const QString texto = Texto_Alinhar(QString::number(pos < 0 ? 1 : pos), 3, "ZERO");
    if (texto != lblFila_Numero->text()) {
        lblFila_Numero->setText(texto);
        lblFila_Numero->repaint();
    }
}

void TfrmPrincipal::btnFila_CancelarClick()
{
    tmrFila->stop();
    SERVIDOR_Desconectar();
    // A "TMP" ID closes the program instead of returning to the login screen.
    if (edtID->text().contains("TMP")) {
        Programa_Encerrar();
        return;
    }
    Tela_Exibir("LOGIN");
    Botoes_Titulo(true);
    Molduras_Resetar();
    edtID->setFocus();
}

void TfrmPrincipal::tmrMaximoTimer()
{
    // Counts down one per tick, and the label never shows less than zero. Starting from 120, the
    // label reads zero on the 120th tick and the retry starts on the 121st.
    FMaxCountdown -= 1;
    lblMaximo_Tempo->setText(Segundos_Formatar(qMax(FMaxCountdown, 0), true, false, false));
    lblMaximo_Tempo->repaint();
    if (FMaxCountdown >= 0)
        return;
    tmrMaximo->stop();
    Botoes_Titulo(true);
    Tela_Exibir("LOGIN");
    // Retries the whole login and connect from the login screen.
    Conexao_Iniciar();
}

void TfrmPrincipal::btnMaximo_CancelarClick()
{
    tmrMaximo->stop();
    Tela_Exibir("LOGIN");
    Botoes_Titulo(true);
    Molduras_Resetar();
    edtID->setFocus();
}

void TfrmPrincipal::Conexao_Iniciar()
{
    // Blocks a second start, whether from a click or from the MAXIMO countdown, while one is still
    // running.
    if (FOcupado)
        return;
    FOcupado = true;
    const QString legenda = btnAcessar->text();
    btnAcessar->setText("Conectando ...");
    btnAcessar->repaint();
    // SERVIDOR_Conectar runs only when LOGIN_Autorizar returns true.
    Fluxo([this] {
        if (LOGIN_Autorizar())
            SERVIDOR_Conectar();
    });
    btnAcessar->setText(legenda);
    btnAcessar->repaint();
    FOcupado = false;
}

void TfrmPrincipal::Gateway_Erro(const QString &strMsg)
{
    // The connection's thread that raised it waits for this handler: a log
    // out now would wait for that thread's own queue.
    QMetaObject::invokeMethod(this, [this, strMsg] { Gateway_ErroTratar(strMsg); }, Qt::QueuedConnection);
}

void TfrmPrincipal::Gateway_ErroFatal()
{
    // Queued onto this window's thread, like Gateway_Erro.
    QMetaObject::invokeMethod(this, [this] { Gateway_ErroFatalTratar(); }, Qt::QueuedConnection);
}

void TfrmPrincipal::Gateway_ErroTratar(const QString &strMsg)
{
    if (FEncerrando)
        return;
    // Matched case-insensitively by upper-casing. Any other message closes the connections and,
    // while FReconnect is set, reactivates the client.
    const QString m = strMsg.toUpper();
    if (m.contains("UNABLE TO CONNECT TO THE GATEWAY") || m.contains("LOGGED OUT")) {
        // The log out goes first: dropping the connections first aborts the
        // held "Get", whose abort marks the client logged out before the
        // gateway heard of it.
        SERVIDOR_Desconectar();
        FPClient->FecharConexoes();
        // The window may have closed during the log out's wait.
        if (FEncerrando)
            return;
        // A "TMP" ID is offered closing the program instead of connecting again.
        if (!edtID->text().contains("TMP"))
            Tela_Erro("Erro na comunicação !!!", "A conexão caiu: verifique sua conexão de internet !", "LOGIN",
                      "Conectar novamente", true);
        else
            Tela_Erro("Erro na comunicação !!!", "A conexão caiu: verifique sua conexão de internet !", "FECHAR",
                      "Cancelar", true);
        return;
    }
    FPClient->FecharConexoes();
    if (FReconnect)
        FPClient->setActive(true);
}

void TfrmPrincipal::Gateway_ErroFatalTratar()
{
    if (FEncerrando)
        return;
    // Uses the same order as the log-out case, then returns to the login screen with no error
    // message.
    SERVIDOR_Desconectar();
    FPClient->FecharConexoes();
    if (FEncerrando)
        return;
    Tela_Exibir("LOGIN");
    Botoes_Titulo(true);
    Molduras_Resetar();
    edtID->setFocus();
}

void TfrmPrincipal::Gateway_Sair()
{
    if (!FPClient)
        return;
    // The handlers are cleared first so that errors raised while the client shuts down reach
    // neither handler. Encerrar is given FTempos.AdeusGateway.
    FPClient->OnError = nullptr;
    FPClient->OnFatalError = nullptr;
    FPClient->Encerrar(FTempos.AdeusGateway);
}
