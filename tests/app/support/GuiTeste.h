#pragma once

// Shared by the GUI tests: one QApplication for the test program, on the X
// display when there is one (the tests run under Xvfb), offscreen otherwise.
// Created when the first test runs, so listing the tests needs no display.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QThread>
#include <QWidget>

#include <functional>
#include <string>

#include <fcntl.h>
#include <unistd.h>
#include <ostream>

// Readable QStrings in assertion messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace guiteste {

// Starts a private Xvfb for this test program and points DISPLAY at it:
// GUI tests running side by side then never take each other's keyboard
// focus. The server ends by itself when this program's connection closes.
// Without Xvfb the inherited DISPLAY (or offscreen) is used.
inline void displayProprio()
{
    const char *candidatos[] = {"/usr/bin/Xvfb", "/usr/local/bin/Xvfb"};
    const char *xvfb = nullptr;
    for (const char *c : candidatos)
        if (::access(c, X_OK) == 0)
            xvfb = c;
    if (!xvfb)
        return;
    int canal[2];
    if (::pipe(canal) != 0)
        return;
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(canal[0]);
        ::close(canal[1]);
        return;
    }
    if (pid == 0) {
        ::dup2(canal[1], 1);
        ::close(canal[0]);
        ::close(canal[1]);
        const int nulo = ::open("/dev/null", O_WRONLY);
        if (nulo >= 0)
            ::dup2(nulo, 2);
        ::execl(xvfb, "Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-terminate",
                static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(canal[1]);
    std::string numero;
    char c;
    while (::read(canal[0], &c, 1) == 1 && c != '\n')
        numero += c;
    ::close(canal[0]);
    if (!numero.empty())
        qputenv("DISPLAY", QByteArray(":") + QByteArray::fromStdString(numero));
}

inline QApplication *app()
{
    static QApplication *instancia = nullptr;
    if (!instancia) {
        if (qEnvironmentVariableIsEmpty("SUVENTO_GUI_SHARED_DISPLAY"))
            displayProprio();
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        else
            qputenv("QT_QPA_PLATFORM", "xcb");
        static int argc = 1;
        static char nome[] = "suvento-teste";
        static char *argv[] = {nome, nullptr};
        instancia = new QApplication(argc, argv);
    }
    return instancia;
}

// Processes events until cond holds or the limit passes; returns cond().
inline bool esperar(const std::function<bool()> &cond, int limiteMs = 15000)
{
    QDeadlineTimer prazo(limiteMs);
    while (!cond()) {
        if (prazo.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

// Lets pending events run for a while.
inline void pausar(int ms)
{
    QDeadlineTimer prazo(ms);
    while (!prazo.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// Saves what the widget shows to <build>/screenshots/<nome>.png for review.
inline void fotografar(QWidget *w, const QString &nome)
{
    const QString pasta = QStringLiteral(SUVENTO_BINARY_DIR "/screenshots");
    QDir().mkpath(pasta);
    w->grab().save(pasta + "/" + nome + ".png");
}

} // namespace guiteste
