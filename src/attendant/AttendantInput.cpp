/*
 * Turns raw reads from a descriptor into lines. start installs a read notifier, readSome appends
 * each read to FBuffer and hands on every complete line, and end hands on any unterminated
 * remainder before calling OnEnd.
 */
#include "attendant/AttendantInput.h"

#include "attendant/AttendantCommands.h"

#include <QSocketNotifier>

#include <cerrno>

#include <unistd.h>

namespace attendant {

FdLineReader::FdLineReader(int fd) : FFd(fd) {}

FdLineReader::~FdLineReader() = default;

void FdLineReader::start()
{
    FNotifier = std::make_unique<QSocketNotifier>(FFd, QSocketNotifier::Read);
    QObject::connect(FNotifier.get(), &QSocketNotifier::activated, [this] { readSome(); });
}

void FdLineReader::readSome()
{
    char buf[16384];
    const ssize_t n = ::read(FFd, buf, sizeof buf);
    // An interrupted or not-yet-ready read is not the end of input; the notifier fires again
    // later.
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // Zero bytes means end of input and a negative count means any other error; both end the
    // reader.
    if (n <= 0) {
        end();
        return;
    }
    FBuffer.append(buf, n);
    qsizetype nl;
    while ((nl = FBuffer.indexOf('\n')) >= 0) {
        QByteArray line = FBuffer.left(nl);
        FBuffer.remove(0, nl + 1);
        // A CR LF ending gives the same line as a bare LF.
        if (line.endsWith('\r'))
            line.chop(1);
        if (OnLine)
            OnLine(QString::fromUtf8(line));
    }
    // A line that never ends is still handed on (and refused as too long)
    // instead of growing the buffer without bound.
    if (FBuffer.size() > 4 * MaxLineLength) {
        const QByteArray line = FBuffer;
        FBuffer.clear();
        if (OnLine)
            OnLine(QString::fromUtf8(line));
    }
}

void FdLineReader::end()
{
    // The flush and OnEnd run at most once.
    if (FEnded)
        return;
    FEnded = true;
    FNotifier->setEnabled(false);
    if (!FBuffer.isEmpty()) {
        const QByteArray line = FBuffer;
        FBuffer.clear();
        if (OnLine)
            OnLine(QString::fromUtf8(line));
    }
    if (OnEnd)
        OnEnd();
}

}  // namespace attendant
