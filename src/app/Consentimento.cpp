/*
 * TAcessoRemoto keeps the customer's consent in an atomic flag that the desktop host's question
 * reads from any thread. It parks each refused viewer in a list guarded by FLock until Permitir
 * admits it, or Negar, Iniciar or a new call drops it. TConsentimento shows the request strip on
 * tmrDesktop ticks by reading FDesktopState and FConsentAnswer. Its two buttons write the answer
 * into those shared values and into TAcessoRemoto.
 */
#include "app/Consentimento.h"

#include "app/F_Principal.h"

#include <utility>

// ---------------------------------------------------------------------------
// The customer's consent

void TAcessoRemoto::Iniciar(bool bolSim)
{
    FSim = bolSim;
    // FSim keeps the start's consent for Atendimento_Iniciar; the requests that waited are
    // dropped.
    FPermitido.store(bolSim);
    Esperando_Tirar();
}

void TAcessoRemoto::Atendimento_Iniciar()
{
    // A "Permitir" from the previous call is replaced by the start's value.
    FPermitido.store(FSim);
    Esperando_Tirar();
}

void TAcessoRemoto::Permitir()
{
    FPermitido.store(true);
    // The list is taken out and emptied under the lock, so OnAdmitir runs without FLock held.
    for (const QString &usuario : Esperando_Tirar())
        if (OnAdmitir)
            OnAdmitir(usuario);
}

void TAcessoRemoto::Negar()
{
    FPermitido.store(false);
    Esperando_Tirar();
}

void TAcessoRemoto::OnQueryAccess(const QString &User, bool &Allow)
{
    Allow = Permitido();
    if (Allow)
        return;
    std::lock_guard g(FLock);
    // Names compare without case, so "Ana" and "ana" wait once.
    if (!FEsperando.contains(User, Qt::CaseInsensitive))
        FEsperando.append(User);
}

QStringList TAcessoRemoto::Esperando_Tirar()
{
    std::lock_guard g(FLock);
    // The list is returned and replaced by an empty one in a single step under the lock.
    return std::exchange(FEsperando, {});
}

// ---------------------------------------------------------------------------
// The request strip

TConsentimento::TConsentimento(TfrmPrincipal &janela)
    : FJanela(janela)
{
    connect(FJanela.tmrDesktop, &QTimer::timeout, this, [this] { tmrDesktopTimer(); });
    connect(FJanela.btnAcessoSim, &QPushButton::clicked, this, [this] { btnAcessoSimClick(); });
    connect(FJanela.btnAcessoNao, &QPushButton::clicked, this, [this] { btnAcessoNaoClick(); });
}

void TConsentimento::Inicializar(bool bolSim)
{
    FJanela.FDesktopState.set(bolSim ? "SIM" : "NAO");
    FAcesso.Iniciar(bolSim);
}

void TConsentimento::Atendimento_Iniciar()
{
    FAcesso.Atendimento_Iniciar();
}

void TConsentimento::tmrDesktopTimer()
{
    const QString estado = FJanela.FDesktopState.get();
    const QString resposta = FJanela.FConsentAnswer.get();
    QWidget *faixa = FJanela.pnlTopo;
    // The strip is shown once per request: only while it is hidden and no answer has been written.
    if (estado == "TALVEZ" && faixa->isHidden() && resposta != "SIM" && resposta != "NEGADO") {
        FJanela.lblAcessoRemoto->setText(
            "O atendente solicitou a confirmação para ter acesso a tela do seu computador.");
        FJanela.btnAcessoSim->show();
        FJanela.btnAcessoNao->show();
        faixa->show();
        FJanela.Atencao_Chamar();
    } else if ((estado == "NAO" || estado == "NEGADO") && !faixa->isHidden()) {
        faixa->hide();
    }
}

void TConsentimento::btnAcessoSimClick()
{
    FAcesso.Permitir();
    FJanela.FConsentAnswer.set("SIM");
    FJanela.pnlTopo->hide();
}

void TConsentimento::btnAcessoNaoClick()
{
    FAcesso.Negar();
    // With "NEGADO" in FDesktopState, the following ticks keep the strip hidden.
    FJanela.FDesktopState.set("NEGADO");
    FJanela.FConsentAnswer.set("NEGADO");
    FJanela.pnlTopo->hide();
}
