/*
 * Provides the Qt fonts, images, pixmaps and icons the screens use, and gives action buttons one
 * shared look. Pictures are SVG files from the resources under ":/suvento/". Those resources are
 * registered by hand inside CarregarFontes, so CarregarFontes has to run before Imagem, Figura or
 * Icone; until then the SVG lookups fail and the pictures come out transparent. Figura and Icone
 * both render through Imagem, and BotaoAcao builds its fonts through Fonte.
 */
#include "app/Tema.h"

#include <QFile>
#include <QFontDatabase>
#include <QPainter>
#include <QSvgRenderer>

// Resources of a static library are registered by hand.
static void registrarRecursos()
{
    Q_INIT_RESOURCE(suvento);
}

namespace Tema {

void CarregarFontes()
{
    // The static flag makes every call after the first return at once, so the resources are
    // registered only once, even when Tahoma is already installed.
    static bool feito = false;
    if (feito)
        return;
    feito = true;
    registrarRecursos();
    // When the system already knows Tahoma, the wine font files are not added; when neither is
    // there, Fonte falls back to the other families it lists.
    if (QFontDatabase::families().contains("Tahoma"))
        return;
    for (const char *arquivo : {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/wine/fonts/tahomabd.ttf"})
        if (QFile::exists(arquivo))
            QFontDatabase::addApplicationFont(arquivo);
}

QFont Fonte(int px, bool negrito)
{
    QFont f("Tahoma");
    f.setStyleHint(QFont::SansSerif);
    f.setFamilies({"Tahoma", "DejaVu Sans", "Sans Serif"});
    f.setPixelSize(px);
    f.setBold(negrito);
    return f;
}

QImage Imagem(const QString &nome, const QSize &tamanho)
{
    QImage img(tamanho, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QSvgRenderer svg(":/suvento/" + nome + ".svg");
    // An unknown name or an unreadable SVG leaves the image fully transparent at the requested
    // size instead of failing.
    if (svg.isValid()) {
        QPainter p(&img);
        svg.render(&p);
    }
    return img;
}

QPixmap Figura(const QString &nome, const QSize &tamanho)
{
    return QPixmap::fromImage(Imagem(nome, tamanho));
}

QIcon Icone(const QString &nome)
{
    QIcon icone;
    // Adding several pixmap sizes lets QIcon pick the closest one for each place it is drawn,
    // instead of scaling a single pixmap.
    for (int lado : {16, 22, 32, 48, 64})
        icone.addPixmap(Figura(nome, QSize(lado, lado)));
    return icone;
}

void BotaoAcao(TButtonPNG *b)
{
    b->setFont(Fonte(15, true));
    b->setFontCor(BotaoTexto);
    b->setCorFundo(BotaoFundo);
    b->setCorHover(BotaoHover);
    b->setFocoPenCor(Azul);
    b->setFocoPenSize(2);
    b->setHoverPenCor(Azul);
    b->setHoverPenSize(2);
    b->setFocoFont({Fonte(15, true), BotaoFoco});
    b->setHoverFont({Fonte(15, true), BotaoFoco});
    b->setFontCorDisable(QColor(170, 170, 170));
    b->setHoverTipo(TButtonPNGHover::hCor);
}

} // namespace Tema
