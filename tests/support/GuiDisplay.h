#pragma once
// A GUI application on a private Xvfb, for tests of what goes through the
// application's clipboard; and xclip on that display, standing for the
// customer's other programs.

#include "X11Scene.h"
#include "support/Wait.h"

#include <QGuiApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <memory>

namespace testsupport {

// Opens the display before the application, which binds to it for good.
class GuiDisplayEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        xvfb = std::make_unique<x11test::XvfbServer>(800, 600, 24);
        ASSERT_TRUE(xvfb->running());
        qputenv("DISPLAY", xvfb->display().toUtf8());
        qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char name[] = "suvento_gui_test";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QGuiApplication>(argc, argv);
    }
    void TearDown() override
    {
        app.reset();
        xvfb.reset();
    }
    QString display() const { return xvfb->display(); }

    std::unique_ptr<x11test::XvfbServer> xvfb;
    std::unique_ptr<QGuiApplication> app;
};

// Runs xclip on the CLIPBOARD selection of display with args, feeding
// input; this thread's events keep flowing meanwhile, so a clipboard this
// process owns is served. True when it ended with status 0.
inline bool xclip(const QString &display, const QStringList &args, const QByteArray &input,
                  QByteArray *output = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xclip"), QStringList{"-selection", "clipboard"} + args);
    if (!p.waitForStarted(10000))
        return false;
    p.write(input);
    p.closeWriteChannel();
    if (!waitUntil([&] { return p.state() == QProcess::NotRunning; }))
        return false;
    if (output)
        *output = p.readAllStandardOutput();
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

} // namespace testsupport
