// screen: rebuilds the host's image from screen records in code form.
#include "Command.h"

#include "desktop/rdCompress.h"
#include "desktop/rdScreenView.h"
#include "rd/rdInfo.h"

#include <QFile>
#include <QImage>

#include <cstdio>
#include <string>
#include <vector>

namespace {

int usageError(const std::string &msg)
{
    std::fprintf(stderr, "suvento-inspect screen: %s (see --help)\n", msg.c_str());
    return 2;
}

int apply(const std::vector<std::string> &args)
{
    std::vector<std::string> files;
    std::string png;
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--png") {
            if (i + 1 >= args.size())
                return usageError("--png needs a file name");
            png = args[++i];
        } else {
            files.push_back(args[i]);
        }
    }
    if (files.empty() || png.empty())
        return usageError("apply needs RECORD_FILE... and --png OUT.png");

    TRdScreenView view;
    for (const std::string &name : files) {
        QFile f(QString::fromStdString(name));
        if (!f.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "suvento-inspect screen: cannot open %s\n", name.c_str());
            return 1;
        }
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
    if (view.path() == TRdScreenView::Path::None) {
        std::fprintf(stderr, "suvento-inspect screen: no record carried \"res\"\n");
        return 1;
    }
    const std::vector<uint8_t> rgb = view.toRgb();
    const QImage img(rgb.data(), view.width(), view.height(), qsizetype(view.width()) * 3, QImage::Format_RGB888);
    if (!img.save(QString::fromStdString(png), "PNG")) {
        std::fprintf(stderr, "suvento-inspect screen: cannot write %s\n", png.c_str());
        return 1;
    }
    return 0;
}

int run(const std::vector<std::string> &args)
{
    if (args.empty())
        return usageError("missing subcommand");
    if (args[0] == "apply")
        return apply(args);
    return usageError("unknown subcommand '" + args[0] + "'");
}

const InspectRegistrar reg{InspectCommand{
    "screen",
    "rebuild a screen image from screen records",
    "usage: suvento-inspect screen apply RECORD_FILE... --png OUT.png\n"
    "\n"
    "Applies screen records (each file one record in code form, the text of a\n"
    "\"desk\" frame's \"init\" or \"next\") in order to the viewer's image and\n"
    "writes it as PNG. Plain-path records carry \"res\", \"pal\" and \"scr\"\n"
    "(blocks with \"at\" and \"img\"); mirror-path records carry \"res\", \"pu\"\n"
    "or \"di\" (two-stream lines) and \"at\". A record with \"res\" starts from a\n"
    "white image of the new size.\n",
    run}};

} // namespace
