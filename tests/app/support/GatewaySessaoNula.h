#pragma once

// A gateway session for window tests that run without a gateway: keeps its
// settings and its switch, counts activations and closings, and raises its
// events only when a test calls them.

#include "app/GatewaySessao.h"

class TGatewaySessaoNula : public TGatewaySessao
{
public:
    void Configurar(const TGatewayConfig &config) override { FConfig = config; }
    TGatewayConfig Configuracao() const override { return FConfig; }
    void setActive(bool ativo) override
    {
        FActive = ativo;
        if (ativo)
            ++FAtivacoes;
    }
    bool Active() const override { return FActive; }
    void FecharConexoes() override { ++FFechamentos; }
    void Encerrar(int) override
    {
        FActive = false;
        ++FFechamentos;
    }

    int Ativacoes() const { return FAtivacoes; }
    int Fechamentos() const { return FFechamentos; }

private:
    TGatewayConfig FConfig;
    bool FActive = false;
    int FAtivacoes = 0;
    int FFechamentos = 0;
};
