// Status server channel, queue, "all attendants busy" countdown, the gateway
// session's start and stop and its error handlers.

#include "app/F_Principal.h"

#include "app/Consentimento.h"
#include "app/FimAtendimento.h"
#include "app/LinhaTCP.h"
#include "app/Tema.h"
#include "services/ClientConfig.h"
#include "services/F_Funcoes_Simples.h"

#include <QDeadlineTimer>

namespace {

// The status server's port: five characters from the web API.
quint16 portaStatus(const QString &texto)
{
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
    FUsersOnline = 0;
    FServiceOpen = 0;

    enum class Passo { SemResposta, NoAr, Status, Ok };
    struct Resultado
    {
        Passo passo = Passo::SemResposta;
        int online = 0;
        int aberto = 0;
    };

    Resultado r;
    try {
        const QString host = FHost;
        const quint16 porta = portaStatus(FStatusPort);
        const int limite = FTempos.ConexaoStatus;
        r = Executar_Fora([host, porta, limite]() {
            Resultado res;
            TLinhaTCP canal;
            if (!canal.Conectar(host, porta, limite, true))
                return res;
            QDeadlineTimer prazo(kRespostaConexaoMs);
            auto desistir = [&prazo] { return prazo.hasExpired(); };
            canal.Enviar("NO_AR");
            if (canal.Ler(desistir) != "OK") {
                res.passo = Passo::NoAr;
                return res;
            }
            canal.Enviar("STATUS");
            const QString linha = canal.Ler(desistir);
            if (!linha.contains("OK")) {
                res.passo = Passo::Status;
                return res;
            }
            res.online = Texto_Inteiro(Texto_Campo(linha, 2));
            res.aberto = Texto_Inteiro(Texto_Campo(linha, 3));
            res.passo = Passo::Ok;
            return res;
        });
    } catch (const std::exception &e) {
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
    if (FServiceOpen == 0) {
        Tela_Exibir("FORAHORARIO");
        return;
    }
    if (FUsersOnline > FUserLimit) {
        Tela_Exibir("MAXIMO");
        return;
    }

    try {
        TGatewayConfig config = FPClient->Configuracao();
        config.GateAddr = FHost;
        config.DataSecureKey = FGatewayKey;
        config.GatePort = FGatewayPort;
        config.LoginUserName = "USUARIO|" + FCustomerID + "|" + FCompanyName + "|" + FComputerName + "|";
        config.LoginPassword = FCompanyName + ClientConfig::instance().passwordSeparator() + FComputerName;
        config.RetryOtherCalls = 10;
        FPClient->Configurar(config);
        FPClient->setActive(true);

        FQueuePos.store(0);
        FEndRequested.store(false);
        FChatStarted = false;
        FFimAtendimento->Atendimento_Iniciar();
        FConsentimento->Atendimento_Iniciar();

        // Each polling thread has its own switch, so a thread still winding
        // down from an earlier call never sees the new one's.
        auto ligado = std::make_shared<std::atomic<bool>>(true);
        FThreadSwitch = ligado;
        const quint16 porta = portaStatus(FStatusPort);
        {
            QMutexLocker l(&FThreadsCS);
            FThreads.emplace_back(&TfrmPrincipal::THREAD_Info, this, ligado, FHost, porta, FCustomerID,
                                  FComputerName, FCompanyName);
        }

        FReconnect = true;
        tmrEncerrar->start();
        Tela_Exibir("FILA");
    } catch (const std::exception &e) {
        Tela_Erro("Erro na comunicação !!!", "Retorno do erro: " + QString::fromStdString(e.what()), "LOGIN",
                  "Voltar", true);
    }
}

void TfrmPrincipal::THREAD_Info(std::shared_ptr<std::atomic<bool>> ligado, QString host, quint16 porta, QString id,
                                QString computador, QString empresa)
{
    TLinhaTCP canal;
    auto desligado = [&ligado] { return !ligado->load(); };
    auto esperar = [&] {
        for (int i = 0; i < 151 && ligado->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(FTempos.PausaInfo));
    };
    try {
        while (ligado->load()) {
            if (!canal.Conectar(host, porta, FTempos.ConexaoStatus, false)) {
                esperar();
                continue;
            }
            while (ligado->load()) {
                canal.Enviar("INFO|" + id + "|" + computador + "|");
                const QString linha = canal.Ler(desligado);
                if (linha.contains("OK|")) {
                    FQueuePos.store(Texto_Inteiro(Texto_Entre(linha, "FILA=", "|")));
                    FEndRequested.store(Texto_Inteiro(Texto_Entre(linha, "ENCERRAR=", "|")) == 1);
                    FAttendedBy.set(Texto_Entre(linha, "ATENDIDOPOR=", "|"));
                    // While an answer waits to be sent, the server's state is not taken.
                    if (!Texto_Preenchido(FConsentAnswer.get()))
                        FDesktopState.set(Texto_Entre(linha, "DESKTOP=", "|"));
                }
                if (!ligado->load())
                    break;
                const QString resposta = FConsentAnswer.get();
                if (Texto_Preenchido(resposta)) {
                    const QString comando = resposta == "SIM" ? "DESKTOP_SIM" : "DESKTOP_NEGADO";
                    canal.Enviar("COMANDO=" + comando + "|ID=" + id + "|NOME=" + empresa + "|COMPUTADOR=" + computador
                                 + "|OPERADOR=|");
                    canal.Ler(desligado);
                    FConsentAnswer.set(QString());
                    FDesktopState.set(QString());
                }
                esperar();
            }
        }
    } catch (const std::exception &) {
        // A failing poll ends only this thread; the gateway goes on.
    }
    canal.Desconectar();
}

void TfrmPrincipal::Threads_Encerrar()
{
    if (FThreadSwitch)
        FThreadSwitch->store(false);
    std::vector<std::thread> threads;
    {
        QMutexLocker l(&FThreadsCS);
        threads.swap(FThreads);
    }
    for (std::thread &t : threads)
        if (t.joinable())
            t.join();
}

void TfrmPrincipal::SERVIDOR_Desconectar()
{
    FReconnect = false;
    tmrEncerrar->stop();
    if (FThreadSwitch)
        FThreadSwitch->store(false);
    // The chat and file transfer bridges close here once the conversation
    // flows own them.
    FPClient->setActive(false);
}

void TfrmPrincipal::tmrFilaTimer()
{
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
    FMaxCountdown -= 1;
    lblMaximo_Tempo->setText(Segundos_Formatar(qMax(FMaxCountdown, 0), true, false, false));
    lblMaximo_Tempo->repaint();
    if (FMaxCountdown >= 0)
        return;
    tmrMaximo->stop();
    Botoes_Titulo(true);
    Tela_Exibir("LOGIN");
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
    if (FOcupado)
        return;
    FOcupado = true;
    const QString legenda = btnAcessar->text();
    btnAcessar->setText("Conectando ...");
    btnAcessar->repaint();
    if (LOGIN_Autorizar())
        SERVIDOR_Conectar();
    btnAcessar->setText(legenda);
    btnAcessar->repaint();
    FOcupado = false;
}

void TfrmPrincipal::Gateway_Erro(const QString &strMsg)
{
    FPClient->FecharConexoes();
    const QString m = strMsg.toUpper();
    if (m.contains("UNABLE TO CONNECT TO THE GATEWAY") || m.contains("LOGGED OUT")) {
        SERVIDOR_Desconectar();
        if (!edtID->text().contains("TMP"))
            Tela_Erro("Erro na comunicação !!!", "A conexão caiu: verifique sua conexão de internet !", "LOGIN",
                      "Conectar novamente", true);
        else
            Tela_Erro("Erro na comunicação !!!", "A conexão caiu: verifique sua conexão de internet !", "FECHAR",
                      "Cancelar", true);
        return;
    }
    if (FReconnect)
        FPClient->setActive(true);
}

void TfrmPrincipal::Gateway_ErroFatal()
{
    FPClient->FecharConexoes();
    SERVIDOR_Desconectar();
    Tela_Exibir("LOGIN");
    Botoes_Titulo(true);
    Molduras_Resetar();
    edtID->setFocus();
}
