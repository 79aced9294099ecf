#pragma once

// Facts about the machine the client runs on. One implementation per
// platform; tests may install their own with System::setInstance.

#include <QString>

namespace platform {

class System
{
public:
    virtual ~System() = default;

    // The computer's short network name, as the peers expect it in user
    // names: at most 15 characters, upper case. Empty when the system cannot tell.
    // Called when the client starts and builds its gateway user name.
    virtual QString computerName() const = 0;

    // The user's temporary folder (no trailing separator). Called when the
    // client locates its settings file.
    virtual QString temporaryFolder() const = 0;

    // The folder of the running program (no trailing separator); empty when
    // unknown. Called to find files shipped next to the program.
    virtual QString programFolder() const = 0;

    // The implementation in use: the platform's own unless a test replaced it.
    static const System &instance();
    // Replaces the implementation (nullptr restores the platform's own).
    // The caller keeps ownership and must outlive its use.
    static void setInstance(const System *system);
};

// Shortens a host name the way a NetBIOS name is: first label, at most 15
// characters, upper case. Shared so every backend and test agrees.
QString shortComputerName(const QString &hostName);

} // namespace platform
