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
#include <ostream>

// Readable QStrings in assertion messages.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace guiteste {

inline QApplication *app()
{
    static QApplication *instancia = nullptr;
    if (!instancia) {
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
