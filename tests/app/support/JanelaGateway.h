#pragma once

// Fixture of window tests against the real gateway and the real devstack:
// a suvento-gateway with an attendant's account, a devstack whose web API
// hands out that gateway's port and key, the window with the program's own
// gateway session, and an attendant client that hears who logs in.

#include "app/support/JanelaTeste.h"
#include "portal/rdPortalHttpCli.h"
#include "support/DevstackProcess.h"
#include "support/GatewayProcess.h"

namespace guiteste {

using testsupport::DevstackProcess;
using testsupport::GatewayProcess;

// An attendant on the gateway, listening for visible users: what it hears
// is what the gateway really holds.
class Atendente
{
public:
    explicit Atendente(int porta)
    {
        TRdHttpPortalClient &c = cliente;
        c.setAutoSyncEvents(true);
        c.setMultiThreaded(true);
        c.setGateAddr("127.0.0.1");
        c.setGatePort(QString::number(porta));
        c.setGate_Timeout(10);
        c.setDataEncrypt(16);
        c.setDataForceEncrypt(true);
        c.setDataSecureKey(GatewayProcess::DataKey);
        c.setLoginUserName(Nome);
        c.setLoginPassword(Senha);
        c.setUserNotify(true);
        c.OnUserLoggedIn = [this](TAbsPortalClient *, const QString &u) { presentes << u; };
        c.OnUserLoggedOut = [this](TAbsPortalClient *, const QString &u) { presentes.removeAll(u); };
        c.OnStart = [this](TAbsPortalClient *, TRdValue *) { iniciado = true; };
        c.setActive(true);
    }
    ~Atendente()
    {
        cliente.OnUserLoggedIn = nullptr;
        cliente.OnUserLoggedOut = nullptr;
        cliente.OnStart = nullptr;
        if (cliente.Active())
            cliente.setActive(false);
    }

    bool ve(const QString &usuario) const { return presentes.contains(usuario, Qt::CaseInsensitive); }

    static constexpr const char *Nome = "Atendente";
    static constexpr const char *Senha = "senha-do-atendente";

    TRdHttpPortalClient cliente;
    QStringList presentes;  // touched on the main thread only (AutoSyncEvents)
    bool iniciado = false;
};

class JanelaGatewayTeste : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        // The gateway's folder goes under the program's own temporary
        // folder, not under one an earlier test's window has dropped.
        static const QByteArray tmpInicial = qgetenv("TMPDIR");
        if (tmpInicial.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", tmpInicial);
        gateway = std::make_unique<GatewayProcess>();
        ASSERT_TRUE(gateway->addAccount(Atendente::Nome, Atendente::Senha));
        ASSERT_TRUE(gateway->start()) << "suvento-gateway did not start";
        iniciarDevstack();
    }

    void TearDown() override
    {
        janela.reset();
        atendente.reset();
        devstack.reset();
        gateway.reset();
    }

    // The web API hands out this gateway's port and key; extras: further
    // "serve" options.
    void iniciarDevstack(const QStringList &extras = {})
    {
        devstack.reset();
        devstack = std::make_unique<DevstackProcess>(
            QStringList{"--gateway-port", QString::number(gateway->port()), "--gateway-key", GatewayProcess::DataKey}
            + extras);
        ASSERT_TRUE(devstack->ok()) << "devstack did not start";
    }

    // The window with the program's own gateway session, without its
    // version check.
    void criar(const QString &configExtra = {}, const QStringList &args = {"/opt/suvento/suvento"},
               const TTempos &tempos = AmbienteJanela::rapidos())
    {
        ambiente = std::make_unique<AmbienteJanela>(devstack->clientConfig() + configExtra);
        janela = ambiente->janela(args, tempos);
        janela->activateWindow();
    }

    // The same, through the version check to the login.
    void abrir(const QString &configExtra = {}, const QStringList &args = {"/opt/suvento/suvento"},
               const TTempos &tempos = AmbienteJanela::rapidos())
    {
        criar(configExtra, args, tempos);
        janela->UPDATE_Verificar();
    }

    void entrar(const QString &id, const QString &cnpj) { guiteste::entrar(*janela, id, cnpj); }

    bool atendenteOnline()
    {
        atendente = std::make_unique<Atendente>(gateway->port());
        return esperar([&] { return atendente->iniciado; }, 60000);
    }

    QString nomeCliente(const QString &id) const
    {
        return "USUARIO|" + id + "|Padaria Pão Quente Ltda|" + janela->FComputerName + "|";
    }

    std::unique_ptr<GatewayProcess> gateway;
    std::unique_ptr<DevstackProcess> devstack;
    std::unique_ptr<AmbienteJanela> ambiente;
    std::unique_ptr<TfrmPrincipal> janela;
    std::unique_ptr<Atendente> atendente;
};

} // namespace guiteste
