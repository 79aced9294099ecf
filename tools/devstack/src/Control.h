#pragma once

// The loopback control endpoint: JSON over plain HTTP, for tests and the
// attendant console to change the stand-ins' answers while clients are
// connected and to read back what the clients sent.

#include "Http.h"

namespace devstack {

class State;

class Control
{
public:
    explicit Control(State &state) : m_state(state) {}
    HttpResponse handle(const HttpRequest &request);

private:
    State &m_state;
};

}  // namespace devstack
