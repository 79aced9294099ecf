/*
 * Chooses the System in use: a test's override held in an atomic pointer, else the platform's
 * static instance.
 */
#include "platform/System.h"

#include <atomic>

namespace platform {

const System &nativeSystem();  // SystemLinux.cpp (or the platform's file)

namespace {
std::atomic<const System *> g_override{nullptr};
}

const System &System::instance()
{
    if (const System *s = g_override.load())
        return *s;
    return nativeSystem();
}

void System::setInstance(const System *system)
{
    g_override.store(system);
}

QString shortComputerName(const QString &hostName)
{
    QString name = hostName.trimmed();
    const qsizetype dot = name.indexOf(u'.');
    if (dot >= 0)
        name.truncate(dot);
    // Example: " alpha.beta " trims to "alpha.beta", cuts at the dot to "alpha", then gives
    // "ALPHA".
    return name.left(15).toUpper();
}

} // namespace platform
