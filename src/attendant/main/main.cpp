// suvento-attendant: the attendant's console program.

#include "attendant/AttendantConsole.h"
#include "attendant/AttendantInput.h"
#include "attendant/AttendantOptions.h"
#include "attendant/AttendantRunner.h"
#include "attendant/AttendantView.h"
#include "suvento_config.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

using namespace attendant;

namespace {

// This is a self-pipe for signals: onSignal writes the signal number into end 1, and the event
// loop reads it from end 0, so the runner is only touched outside the handler.
int signalPipe[2] = {-1, -1};

void onSignal(int sig)
{
    // The handler writes one byte holding the signal number; if that write fails, the signal is
    // lost.
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

// Reads the password at the terminal without echo.
bool askPassword(const QString &user, QString &out)
{
    // The controlling terminal is used rather than stdin, so commands can still be piped in; with
    // no terminal there is no password, and main stops with a usage error.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty < 0)
        return false;
    const QByteArray prompt = QStringLiteral("Password for %1: ").arg(user).toUtf8();
    [[maybe_unused]] ssize_t w = ::write(tty, prompt.constData(), size_t(prompt.size()));
    termios old{};
    // When the tty cannot be configured, input is read with echo left as it is.
    const bool isTerm = ::tcgetattr(tty, &old) == 0;
    if (isTerm) {
        termios quiet = old;
        // Only ECHO is cleared; TCSAFLUSH also drops input typed ahead of the prompt.
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(tty, TCSAFLUSH, &quiet);
    }
    QByteArray line;
    char c;
    // Reads byte by byte up to the newline or end of file; the newline is not kept.
    while (::read(tty, &c, 1) == 1 && c != '\n')
        line.append(c);
    if (isTerm)
        ::tcsetattr(tty, TCSAFLUSH, &old);
    // Prints the newline the silent input did not echo.
    w = ::write(tty, "\n", 1);
    ::close(tty);
    // A trailing carriage return is dropped, so a CRLF line ends the same as LF.
    if (line.endsWith('\r'))
        line.chop(1);
    out = QString::fromUtf8(line);
    return true;
}

// --view asks for a window, unless the program only tells about itself.
bool wantsWindow(int argc, char **argv)
{
    bool view = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Help or version wins wherever it stands, so "--view --help" prints help without needing
        // a display.
        if (a == "-h" || a == "--help" || a == "--version")
            return false;
        view = view || a == "--view";
    }
    return view;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool window = wantsWindow(argc, argv);
    if (window) {
        QString why;
        if (!attendant::displayAvailable(why)) {
            std::cerr << "suvento-attendant: --view needs a display: " << why.toStdString() << "\n";
            return ExitUsage;
        }
    }
    // A widget application is made only when a window is wanted, so the console alone runs without
    // any display.
    std::unique_ptr<QCoreApplication> application =
        window ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication &app = *application;
    QCoreApplication::setApplicationName(QStringLiteral("suvento-attendant"));
    QCoreApplication::setApplicationVersion(QStringLiteral(SUVENTO_VERSION));

    ProgramOptions o;
    QString error;
    if (!parseProgramOptions(app.arguments().mid(1), QProcessEnvironment::systemEnvironment(), o, error)) {
        std::cerr << "suvento-attendant: " << error.toStdString() << "\n(suvento-attendant --help explains the options)\n";
        return ExitUsage;
    }
    if (o.help) {
        std::cout << programHelp().toStdString();
        return ExitOk;
    }
    if (o.version) {
        std::cout << "suvento-attendant " << SUVENTO_VERSION << "\n";
        return ExitOk;
    }
    if (!o.verbose)
        QLoggingCategory::setFilterRules(QStringLiteral("suvento.*.debug=false\nsuvento.*.info=false"));

    // Checked once here and used below to decide whether the runner is interactive.
    const bool stdinTerminal = ::isatty(STDIN_FILENO);
    if (!o.passwordGiven && !askPassword(o.console.user, o.console.password)) {
        std::cerr << "suvento-attendant: no password: give --password-file FILE or SUVENTO_ATTENDANT_PASSWORD\n";
        return ExitUsage;
    }

    QString script;
    if (!o.script.isEmpty()) {
        QFile f(o.script);
        if (!f.open(QIODevice::ReadOnly)) {
            std::cerr << "suvento-attendant: cannot read " << o.script.toStdString() << "\n";
            return ExitUsage;
        }
        script = QString::fromUtf8(f.readAll());
    }

    // The runner is interactive only when commands come from a terminal and no script is given;
    // the progress bar also needs a terminal on stdout and non-JSON output.
    o.runner.interactive = o.script.isEmpty() && stdinTerminal;
    o.runner.progressBar = o.runner.interactive && !o.runner.json && ::isatty(STDOUT_FILENO);

    QFile out;
    // Unbuffered, so each line the runner writes shows at once.
    out.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered);
    AttendantConsole console(o.console);
    AttendantRunner runner(console, o.runner, out);
    std::unique_ptr<AttendantView> view;
    if (window) {
        // The console goes on when the window is closed.
        QApplication::setQuitOnLastWindowClosed(false);
        view = std::make_unique<AttendantView>(console.desktop());
    }
    // The status becomes the return value of app.exec() and so the exit code.
    runner.OnFinished = [](int status) { QCoreApplication::exit(status); };

    if (::pipe2(signalPipe, O_CLOEXEC) != 0)
        return ExitUsage;
    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        unsigned char sig = 0;
        if (::read(signalPipe[0], &sig, 1) == 1)
            runner.finish(128 + sig);
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGHUP, onSignal);
    // With SIGPIPE ignored, writing to a closed stdout fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);

    FdLineReader input(STDIN_FILENO);
    if (!o.script.isEmpty()) {
        // A script is fed whole before the event loop starts; endOfInput follows only when
        // feedScript returns true.
        if (runner.feedScript(script))
            runner.endOfInput();
    } else {
        input.OnLine = [&](const QString &line) { runner.feed(line); };
        input.OnEnd = [&] { runner.endOfInput(); };
        input.start();
        if (o.runner.interactive && !o.runner.json)
            std::cout << "suvento-attendant " << SUVENTO_VERSION << ": \"help\" lists the commands\n" << std::flush;
    }
    // start is called only when the runner has not already finished while the script was fed.
    if (!runner.finished())
        runner.start();
    return app.exec();
}
