#pragma once

// The window's gateway session on the real portal client: two HTTP
// connections to the remote-support gateway, encrypted calls, events
// delivered on the window's thread.

#include "app/GatewaySessao.h"

#include <memory>

class TRdHttpPortalClient;

class TGatewaySessaoPortal : public TGatewaySessao
{
public:
    TGatewaySessaoPortal();
    ~TGatewaySessaoPortal() override;

    void Configurar(const TGatewayConfig &config) override;
    TGatewayConfig Configuracao() const override;
    void setActive(bool ativo) override;
    bool Active() const override;
    void FecharConexoes() override;

    // The portal client itself, for the modules that link to it.
    TRdHttpPortalClient *Cliente() const { return FCliente.get(); }

private:
    std::unique_ptr<TRdHttpPortalClient> FCliente;
};
