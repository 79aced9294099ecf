#pragma once

// Names inside the self-update archive, shared by the client that unpacks it
// and the tools that build it: both ends must agree on them.

// The updater program, stored under this name in the archive and started
// from the files folder after its detached signature (the same name +
// ".sig") verifies. On this platform it is the executable itself, without
// ".exe".
inline constexpr char kAtualizacaoUpdater[] = "Suvento_Update";
