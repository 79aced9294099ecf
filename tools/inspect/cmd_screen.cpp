// screen: rebuilds the host's image from screen records in code form.
#include "Command.h"

#include "desktop/rdCompress.h"
#include "desktop/rdScrCapture.h"
#include "desktop/rdScreenView.h"
#include "platform/DesktopBackend.h"
#include "rd/rdInfo.h"

#include <QFile>
#include <QImage>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Prints the message with the command prefix to stderr and returns 2, the exit status that every
// usage mistake in this command ends with.
int usageError(const std::string &msg)
{
    std::fprintf(stderr, "suvento-inspect screen: %s (see --help)\n", msg.c_str());
    return 2;
}

// Wraps the view's RGB bytes in a QImage and saves it as PNG, returning false after reporting to
// stderr if saving fails. The stride assumes three bytes per pixel with no row padding, e.g. a
// 1024-pixel-wide view gives 3072 bytes per row. The image only points into rgb's buffer, so rgb
// must stay alive until the save finishes.
bool writePng(const TRdScreenView &view, const std::string &png)
{
    const std::vector<uint8_t> rgb = view.toRgb();
    const QImage img(rgb.data(), view.width(), view.height(), qsizetype(view.width()) * 3, QImage::Format_RGB888);
    if (!img.save(QString::fromStdString(png), "PNG")) {
        std::fprintf(stderr, "suvento-inspect screen: cannot write %s\n", png.c_str());
        return false;
    }
    return true;
}

// Collects record file names and the --png target from args[1] on, since args[0] is the subcommand
// itself. It then feeds each file's whole contents to one view in the order given, so later
// records build on the image left by earlier ones.
int apply(const std::vector<std::string> &args)
{
    std::vector<std::string> files;
    std::string png;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--png") {
            // A trailing --png with nothing after it is a usage error rather than being taken as a
            // record file.
            if (i + 1 >= args.size())
                return usageError("--png needs a file name");
            png = args[++i];
        } else {
            files.push_back(args[i]);
        }
    }
    // At least one record and an output name are both required; otherwise the run exits with 2.
    if (files.empty() || png.empty())
        return usageError("apply needs RECORD_FILE... and --png OUT.png");

    TRdScreenView view;
    for (const std::string &name : files) {
        QFile f(QString::fromStdString(name));
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "suvento-inspect screen: cannot open %s\n", name.c_str());
            return 1;
        }
        // Any decoding error stops the run with status 1 and names the file. ERdError is caught
        // first so that its own message text is printed.
        try {
            view.applyCode(f.readAll());
        } catch (const ERdError &e) {
            std::fprintf(stderr, "suvento-inspect screen: %s: %s\n", name.c_str(), e.Message().toUtf8().constData());
            return 1;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "suvento-inspect screen: %s: %s\n", name.c_str(), e.what());
            return 1;
        }
    }
    // If no record set the view's path, there is no image size to write, so nothing is saved.
    if (view.path() == TRdScreenView::Path::None) {
        std::fprintf(stderr, "suvento-inspect screen: no record carried \"res\"\n");
        return 1;
    }
    return writePng(view, png) ? 0 : 1;
}

// Opens the chosen desktop, captures one frame through the encoder, decodes that record again with
// the viewer and prints what came out. Options that are not given stay at their defaults in
// DesktopOptions.
int grab(const std::vector<std::string> &args)
{
    platform::DesktopOptions options;
    std::string png;
    // Bytes per pixel handed to the capture. --colors maps 32 to 4, 16 to 2, 8 to 1 and 4 to 0,
    // and the summary below prints zero bytes as "4 bits".
    int bppLimit = 4;
    bool damage = false;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Options that take a value need a following argument; without one they fall through to
        // the unknown-option error.
        const bool hasValue = i + 1 < args.size();
        // If both --display and --fake are given, the later one wins, because each overwrites
        // backend.
        if (a == "--display" && hasValue) {
            options.backend = QStringLiteral("x11");
            options.display = QString::fromStdString(args[++i]);
        } else if (a == "--fake" && hasValue) {
            options.backend = QStringLiteral("fake");
            options.fakeScript = QString::fromStdString(args[++i]);
        } else if (a == "--colors" && hasValue) {
            const std::string c = args[++i];
            if (c == "32")
                bppLimit = 4;
            else if (c == "16")
                bppLimit = 2;
            else if (c == "8")
                bppLimit = 1;
            else if (c == "4")
                bppLimit = 0;
            else
                return usageError("--colors takes 32, 16, 8 or 4");
        } else if (a == "--damage") {
            damage = true;
        } else if (a == "--out" && hasValue) {
            png = args[++i];
        } else {
            return usageError("unknown or incomplete option '" + a + "'");
        }
    }
    QString error;
    // When no backend is returned, error carries the reason that is printed.
    std::unique_ptr<platform::DesktopBackend> desktop = platform::openDesktop(options, &error);
    if (!desktop) {
        std::fprintf(stderr, "suvento-inspect screen: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    TRdScreenCapture cap(*desktop);
    cap.setBPPLimit(bppLimit);
    cap.setMirageDriver(damage);
    // The capture's LastError is appended after ": " only when it is non-empty.
    if (!cap.GrabScreen()) {
        std::fprintf(stderr, "suvento-inspect screen: no frame from %s%s%s\n", desktop->name().toLocal8Bit().constData(),
                     cap.LastError().isEmpty() ? "" : ": ", cap.LastError().toLocal8Bit().constData());
        return 1;
    }
    // Asking for --damage does not guarantee the damage path. If the capture reports it off after
    // grabbing, the plain-path frame is still used and only a warning is printed.
    if (damage && !cap.MirageDriver())
        std::fprintf(stderr, "suvento-inspect screen: %s reports no changes; the plain path was used\n",
                     desktop->name().toLocal8Bit().constData());
    // The full image as a viewer that joins now receives it.
    const QByteArray record = cap.GetScreen();
    // Decoding the record with the viewer checks the round trip. An exception from applyCode means
    // the viewer could not read what the encoder produced.
    TRdScreenView view;
    try {
        view.applyCode(record);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "suvento-inspect screen: the viewer rejected the record: %s\n", e.what());
        return 1;
    }
    // The per-pixel column depends on the path. On the mirror path it is the screen bits divided
    // by 8, in bytes, e.g. 32 bits gives "4 bytes". Otherwise it is the view's byte count times 8,
    // in bits, with zero printed as "4 bits". The temporary QByteArrays last until the end of the
    // full expression, so their constData pointers stay valid for printf.
    std::printf("%s: %d x %d at %d,%d, %s path, %d bits on screen, %s per pixel sent, record %lld bytes\n",
                desktop->name().toLocal8Bit().constData(), view.width(), view.height(), cap.CaptureLeft(),
                cap.CaptureTop(), cap.MirageDriver() ? "damage" : "plain", view.bits(),
                view.path() == TRdScreenView::Path::Mirror ? QByteArray::number(view.bits() / 8).append(" bytes").constData()
                : view.bytes() == 0                          ? "4 bits"
                                                             : QByteArray::number(view.bytes() * 8).append(" bits").constData(),
                static_cast<long long>(record.size()));
    // For grab the PNG is optional, but a failed write still makes the exit status 1.
    if (!png.empty() && !writePng(view, png))
        return 1;
    return 0;
}

// args[0] picks the subcommand, and the whole vector, subcommand included, is passed on, which is
// why apply and grab start parsing at index 1.
int run(const std::vector<std::string> &args)
{
    if (args.empty())
        return usageError("missing subcommand");
    if (args[0] == "apply")
        return apply(args);
    if (args[0] == "grab")
        return grab(args);
    return usageError("unknown subcommand '" + args[0] + "'");
}

// Registers the command during static initialization under "screen", with its summary, usage text
// and entry point.
const InspectRegistrar reg{InspectCommand{
    "screen",
    "grab the screen through the encoder, or rebuild an image from screen records",
    "usage: suvento-inspect screen grab [--display D | --fake SCRIPT] [--colors 32|16|8|4] [--damage] [--out FILE.png]\n"
    "       suvento-inspect screen apply RECORD_FILE... --png OUT.png\n"
    "\n"
    "grab: captures one full frame of the desktop through the screen capture and\n"
    "its encoder (at 32 bits unless --colors says otherwise; --damage takes the\n"
    "damage-driven path), decodes the record with the viewer's code and writes\n"
    "what a viewer would show as PNG. Prints the geometry, the depths and the\n"
    "record's size. The desktop is the X display given, else the one that\n"
    "SUVENTO_DESKTOP names (x11, x11:DISPLAY, fake:SCRIPT), else $DISPLAY.\n"
    "\n"
    "apply: applies screen records (each file one record in code form, the text of a\n"
    "\"desk\" frame's \"init\" or \"next\") in order to the viewer's image and\n"
    "writes it as PNG. Plain-path records carry \"res\", \"pal\" and \"scr\"\n"
    "(blocks with \"at\" and \"img\"); mirror-path records carry \"res\", \"pu\"\n"
    "or \"di\" (two-stream lines) and \"at\". A record with \"res\" starts from a\n"
    "white image of the new size.\n",
    run}};

} // namespace
