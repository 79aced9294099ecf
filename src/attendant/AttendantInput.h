#pragma once

// Lines from a file descriptor (standard input: a terminal or a pipe),
// delivered on the application's thread as they complete.

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace attendant {

class FdLineReader
{
public:
    explicit FdLineReader(int fd);
    ~FdLineReader();

    std::function<void(const QString &line)> OnLine;  // without the line break
    std::function<void()> OnEnd;                       // end of input or a read error

    // Starts watching the descriptor.
    void start();

private:
    void readSome();
    void end();

    int FFd;
    QByteArray FBuffer;
    bool FEnded = false;
    std::unique_ptr<QSocketNotifier> FNotifier;
};

}  // namespace attendant
