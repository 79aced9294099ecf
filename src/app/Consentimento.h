#pragma once

// Remote-access consent: the strip on the conversation screen that asks the
// customer to allow or refuse the attendant's request to see the screen,
// the answer that the polling thread carries to the status server, and the
// customer's consent that the desktop host asks before it admits a viewer.

#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <mutex>

class TfrmPrincipal;

// Whether the attendant may see and control the screen in this support
// call. Only the customer grants it: by "Permitir" in this call, or for
// every call by starting the program with "-SIM"; "Não permitir" takes it
// back. Read from any thread.
//
// A viewer may ask before the customer has answered (the request through
// the status server and the viewer's own request travel apart): such a
// request waits, and "Permitir" in the same call admits it; "Não permitir"
// or a new call drops it.
class TAcessoRemoto
{
public:
    // At start: "-SIM" given on the command line.
    void Iniciar(bool bolSim);
    // A new support call: only the start's consent carries over.
    void Atendimento_Iniciar();
    void Permitir();
    void Negar();
    bool Permitido() const { return FPermitido.load(); }
    // The desktop host's question before it admits User: Allow becomes the
    // customer's consent, whatever it held before; a refused User waits.
    void OnQueryAccess(const QString &User, bool &Allow);
    // Admits a viewer whose request waited (the desktop host's Admit).
    std::function<void(const QString &User)> OnAdmitir;

private:
    QStringList Esperando_Tirar();

    bool FSim = false;
    std::atomic<bool> FPermitido{false};
    std::mutex FLock;
    QStringList FEsperando;
};

// The strip's flow on the window's widgets and the shared status values
// (FDesktopState, FConsentAnswer) that the polling thread reads and clears.
class TConsentimento : public QObject
{
    Q_OBJECT

public:
    // Wires the strip's buttons and tmrDesktop.
    explicit TConsentimento(TfrmPrincipal &janela);

    // "Inicializar": the remote-access state "NAO", or "SIM" with "-SIM".
    void Inicializar(bool bolSim);
    // The connect step starts a support call.
    void Atendimento_Iniciar();

    // Every tick while "CHAT" is shown: shows the request while the server
    // reports "TALVEZ" and no answer waits; hides it on "NAO" or "NEGADO".
    void tmrDesktopTimer();
    // "Permitir" and "Não permitir".
    void btnAcessoSimClick();
    void btnAcessoNaoClick();

    TAcessoRemoto &Acesso() { return FAcesso; }
    const TAcessoRemoto &Acesso() const { return FAcesso; }

private:
    TfrmPrincipal &FJanela;
    TAcessoRemoto FAcesso;
};
