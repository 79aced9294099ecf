/*
 * Returns the Files implementation in use: a test's override, kept in an atomic pointer, when one
 * is set, else the platform's native one.
 */
#include "platform/Files.h"

#include <atomic>

namespace platform {

const Files &nativeFiles();  // FilesLinux.cpp (or the platform's file)

namespace {
std::atomic<const Files *> g_override{nullptr};
}

const Files &Files::instance()
{
    if (const Files *f = g_override.load())
        return *f;
    return nativeFiles();
}

void Files::setInstance(const Files *files)
{
    g_override.store(files);
}

} // namespace platform
