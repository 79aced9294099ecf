/*
 * Linux System: the host name shortened by shortComputerName, Qt's temporary path, and the program
 * folder from the application object or /proc/self/exe; nativeSystem hands out one function-local
 * instance.
 */
#include "platform/System.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSysInfo>

namespace platform {

namespace {

class LinuxSystem final : public System
{
public:
    QString computerName() const override
    {
        return shortComputerName(QSysInfo::machineHostName());
    }

    QString temporaryFolder() const override
    {
        return QDir::toNativeSeparators(QDir::tempPath());
    }

    QString programFolder() const override
    {
        if (QCoreApplication::instance())
            return QCoreApplication::applicationDirPath();
        // No application object (tools, some tests): ask the kernel.
        const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
        // An unresolvable link gives an empty folder rather than the current one.
        return exe.isEmpty() ? QString() : QFileInfo(exe).absolutePath();
    }
};

} // namespace

const System &nativeSystem()
{
    // Built on the first call; C++ makes this initialisation thread-safe.
    static const LinuxSystem system;
    return system;
}

} // namespace platform
