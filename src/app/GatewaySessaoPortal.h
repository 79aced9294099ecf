#pragma once

// The window's gateway session on the real portal client: two HTTP
// connections to the remote-support gateway, encrypted calls, events
// delivered on the window's thread. The log (suvento.gateway) says which
// gateway was tried under which login name, when the login and the log out
// happened, and every error; never the password or the data key.

#include "app/GatewaySessao.h"

#include <memory>

class TRdHttpPortalClient;

class TGatewaySessaoPortal : public TGatewaySessao
{
public:
    TGatewaySessaoPortal();
    // Leaves the gateway as Encerrar does when that was not done yet.
    ~TGatewaySessaoPortal() override;

    void Configurar(const TGatewayConfig &config) override;
    TGatewayConfig Configuracao() const override;
    void setActive(bool ativo) override;
    bool Active() const override;
    void FecharConexoes() override;
    void Encerrar(int limiteMs) override;

    // The portal client itself, for the modules that link to it.
    TRdHttpPortalClient *Cliente() const { return FCliente.get(); }

private:
    static QString Endereco(const TRdHttpPortalClient &c);

    std::unique_ptr<TRdHttpPortalClient> FCliente;
    bool FEncerrada = false;
};
