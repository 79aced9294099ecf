/*
 * Draws a push button entirely by hand: up to three nested rounded rings (border, focus, hover), a
 * background colour, an image and a one-line caption, chosen at each paint from focus, hover,
 * pressed, selected and enabled state. Each image setter normalises its image through
 * prepararImagem. setPngImage can also derive the grey copy with ImagemCinza and reuse the image
 * for focus, so those two flags must be set before the image. ImagemAtual picks which stored image
 * to show, CalcularPosicoes places it and the caption by layout, margin and spacing, and
 * paintEvent draws it all, halving the image's alpha when disabled.
 */
#include "controls/ButtonPNG.h"

#include <QColorSpace>
#include <QEnterEvent>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

// The low byte is read as red, the next as green and the third as blue; e.g. 0x00FF8000 gives red
// 0, green 128, blue 255. The top byte is ignored.
QColor CorWindows(int intCor)
{
    return QColor(intCor & 0xFF, (intCor >> 8) & 0xFF, (intCor >> 16) & 0xFF);
}

namespace {

// The toolkit's button face and shadow colours, fixed so that every desktop
// theme paints the buttons the same.
const QColor kBtnFace(240, 240, 240);
const QColor kBtnShadow(160, 160, 160);

} // namespace

TButtonPNG::TButtonPNG(QWidget *parent)
    : QPushButton(parent)
    , FCorFundo(kBtnFace)
    , FCorHover(kBtnFace)
    , FFontCorDisable(kBtnShadow)
{
    // Both start as the widget's own font, so focus and hover keep it until setFocoFont or
    // setHoverFont.
    FFocoFont.Fonte = font();
    FHoverFont.Fonte = font();
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
    // WA_Hover makes the widget get hover events and repaint on entering and leaving.
    setAttribute(Qt::WA_Hover, true);
    // The control draws everything itself; the parent shows through outside
    // the rounded rings.
    setAttribute(Qt::WA_TranslucentBackground, false);
}

QSize TButtonPNG::sizeHint() const
{
    return QSize(75, 25);
}

// Images draw with the screen's colours: converting to a plain 32-bit format
// drops any gamma the file carried.
QImage TButtonPNG::prepararImagem(const QImage &v)
{
    if (v.isNull())
        return QImage();
    QImage c = v.convertToFormat(QImage::Format_ARGB32);
    c.setColorSpace(QColorSpace());
    return c;
}

void TButtonPNG::setPenCor(const QColor &v) { FPenCor = v; update(); }
void TButtonPNG::setPenSize(int v) { FPenSize = v; update(); }

void TButtonPNG::setPngImage(const QImage &v)
{
    FPngImage = prepararImagem(v);
    // The grey copy is made from the new image only if FPngImageCinzaGerar is already set.
    if (FPngImageCinzaGerar)
        FPngImageCinza = ImagemCinza(FPngImage);
    if (FPngImageFocoIgualImagem)
        FPngImageFoco = FPngImage;
    // The image setters draw at once with repaint, while the other setters only schedule a paint
    // with update.
    repaint();
}

void TButtonPNG::setPngImageCinza(const QImage &v) { FPngImageCinza = prepararImagem(v); repaint(); }
void TButtonPNG::setPngImageHover(const QImage &v) { FPngImageHover = prepararImagem(v); repaint(); }
void TButtonPNG::setPngImageFoco(const QImage &v) { FPngImageFoco = prepararImagem(v); repaint(); }
void TButtonPNG::setPngImageCinzaGerar(bool v) { FPngImageCinzaGerar = v; update(); }
void TButtonPNG::setPngImageFocoIgualImagem(bool v) { FPngImageFocoIgualImagem = v; update(); }
void TButtonPNG::setCorFundo(const QColor &v) { FCorFundo = v; update(); }
void TButtonPNG::setCorHover(const QColor &v) { FCorHover = v; update(); }
void TButtonPNG::setCorDisabled(const QColor &v) { FCorDisabled = v; update(); }
void TButtonPNG::setFocoExibir(bool v) { FFocoExibir = v; update(); }
void TButtonPNG::setFocoPenCor(const QColor &v) { FFocoPenCor = v; update(); }
void TButtonPNG::setFocoPenSize(int v) { FFocoPenSize = v; update(); }
void TButtonPNG::setFocoFont(const TButtonPNGFont &v) { FFocoFont = v; update(); }
void TButtonPNG::setHoverExibir(bool v) { FHoverExibir = v; update(); }
void TButtonPNG::setHoverPenCor(const QColor &v) { FHoverPenCor = v; update(); }
void TButtonPNG::setHoverPenSize(int v) { FHoverPenSize = v; update(); }
void TButtonPNG::setHoverFont(const TButtonPNGFont &v) { FHoverFont = v; update(); }
void TButtonPNG::setHoverTipo(TButtonPNGHover v) { FHoverTipo = v; update(); }
void TButtonPNG::setAjusteImagemX(int v) { FAjusteImagemX = v; update(); }
void TButtonPNG::setAjusteImagemY(int v) { FAjusteImagemY = v; update(); }
void TButtonPNG::setAjusteTextoX(int v) { FAjusteTextoX = v; update(); }
void TButtonPNG::setAjusteTextoY(int v) { FAjusteTextoY = v; update(); }
void TButtonPNG::setAjusteTextoZ(int v) { FAjusteTextoZ = v; update(); }
void TButtonPNG::setFontCorDisable(const QColor &v) { FFontCorDisable = v; update(); }
void TButtonPNG::setSelecionado(bool v) { FSelecionado = v; update(); }
void TButtonPNG::setFavoritoNome(const QString &v) { FFavoritoNome = v; update(); }
void TButtonPNG::setFavoritoRef(const QString &v) { FFavoritoRef = v; update(); }
void TButtonPNG::setPngImageFavorito1(const QImage &v) { FPngImageFavorito1 = prepararImagem(v); repaint(); }
void TButtonPNG::setPngImageFavorito2(const QImage &v) { FPngImageFavorito2 = prepararImagem(v); repaint(); }
void TButtonPNG::setFontCor(const QColor &v) { FFontCor = v; update(); }
void TButtonPNG::setLayout(TButtonLayout v) { FLayout = v; update(); }
void TButtonPNG::setMargin(int v) { FMargin = v; update(); }
void TButtonPNG::setSpacing(int v) { FSpacing = v; update(); }
// A non-zero tag also paints the hover background (see paintEvent).
void TButtonPNG::setTag(int v) { FTag = v; update(); }

QImage TButtonPNG::ImagemCinza(const QImage &img)
{
    // Images that are already grey are returned as given, without conversion to ARGB32.
    if (img.isNull() || img.isGrayscale())
        return img;
    QImage c = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < c.height(); ++y) {
        auto *linha = reinterpret_cast<QRgb *>(c.scanLine(y));
        for (int x = 0; x < c.width(); ++x) {
            const QRgb p = linha[x];
            // Luminance weights: pure red (255, 0, 0) becomes lround(76.5) = 77 on all three
            // channels; alpha is kept.
            const int g = static_cast<int>(std::lround(0.3 * qRed(p) + 0.59 * qGreen(p) + 0.11 * qBlue(p)));
            linha[x] = qRgba(g, g, g, qAlpha(p));
        }
    }
    return c;
}

QImage TButtonPNG::ImagemTransparente(const QImage &img)
{
    if (img.isNull())
        return img;
    QImage c = img.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < c.height(); ++y) {
        auto *linha = reinterpret_cast<QRgb *>(c.scanLine(y));
        for (int x = 0; x < c.width(); ++x) {
            const QRgb p = linha[x];
            // The alpha is halved: 255 becomes 255 * 128 / 256 = 127.
            linha[x] = qRgba(qRed(p), qGreen(p), qBlue(p), qAlpha(p) * 128 / 256);
        }
    }
    return c;
}

void TButtonPNG::CalcularPosicoes(const QSize &cliente, const QSize &imagemDada, const QSize &textoDado,
                                  TButtonLayout layout, int margem, int espaco,
                                  QPoint &posImagem, QPoint &posTexto)
{
    // QSize() is -1 x -1, which paintEvent passes for an empty caption; clamping to 0 makes such a
    // part take no room.
    const QSize imagem = imagemDada.expandedTo(QSize(0, 0));
    const QSize texto = textoDado.expandedTo(QSize(0, 0));
    const bool horizontal = layout == TButtonLayout::blGlyphLeft || layout == TButtonLayout::blGlyphRight;

    // The cross axis: both centred.
    if (horizontal) {
        // The +1 rounds the centring up: a 16 high image in 25 is placed at 5.
        posImagem.setY((cliente.height() - imagem.height() + 1) / 2);
        posTexto.setY((cliente.height() - texto.height() + 1) / 2);
    } else {
        posImagem.setX((cliente.width() - imagem.width() + 1) / 2);
        posTexto.setX((cliente.width() - texto.width() + 1) / 2);
    }

    const bool semTexto = texto.width() == 0 || texto.height() == 0;
    const bool semImagem = imagem.width() == 0 || imagem.height() == 0;
    // With only one part, spacing drops to 0, so the automatic margin below centres that part: a
    // 16 wide image alone in 75 gets margin (75 - 16 + 1) / 2 = 30.
    if (semTexto || semImagem)
        espaco = 0;

    const int espacoTotal = horizontal ? cliente.width() : cliente.height();
    const int tamImagem = horizontal ? imagem.width() : imagem.height();
    const int tamTexto = horizontal ? texto.width() : texto.height();

    // A value of -1 for margin or spacing means it is computed: both -1 with image 16 and text 40
    // in 75 wide gives (75 - 56) / 3 = 6 for each, so the image is at 6 and the text at 28.
    if (margem == -1) {
        if (espaco == -1) {
            const int total = tamImagem + tamTexto;
            margem = (semTexto || semImagem) ? (espacoTotal - total) / 2 : (espacoTotal - total) / 3;
            espaco = margem;
        } else {
            const int total = tamImagem + espaco + tamTexto;
            margem = (espacoTotal - total + 1) / 2;
        }
    } else if (espaco == -1) {
        const int resto = espacoTotal - (margem + tamImagem);
        espaco = (resto - tamTexto) / 2;
    }

    switch (layout) {
    case TButtonLayout::blGlyphLeft:
        posImagem.setX(margem);
        posTexto.setX(posImagem.x() + imagem.width() + espaco);
        break;
    // Right and bottom layouts mirror left and top: the margin is measured from the far edge and
    // the text sits before the image.
    case TButtonLayout::blGlyphRight:
        posImagem.setX(cliente.width() - margem - imagem.width());
        posTexto.setX(posImagem.x() - espaco - texto.width());
        break;
    case TButtonLayout::blGlyphTop:
        posImagem.setY(margem);
        posTexto.setY(posImagem.y() + imagem.height() + espaco);
        break;
    case TButtonLayout::blGlyphBottom:
        posImagem.setY(cliente.height() - margem - imagem.height());
        posTexto.setY(posImagem.y() - espaco - texto.height());
        break;
    }
}

QImage TButtonPNG::ImagemAtual() const
{
    // With hover type hNone no image is drawn in any state.
    if (FHoverTipo == TButtonPNGHover::hNone)
        return QImage();
    const bool foco = hasFocus();
    const bool sobre = hovered();
    auto imagemHover = [&]() -> QImage {
        if (FHoverTipo == TButtonPNGHover::hCor && !FPngImageHover.isNull())
            return FPngImageHover;
        if (FHoverTipo == TButtonPNGHover::hCinza && !FPngImageCinza.isNull())
            return FPngImageCinza;
        return FPngImage;
    };
    // Selected, or hovered without focus: the hover image for hCor or the grey image for hCinza,
    // each falling back to the normal image.
    if (FSelecionado || (!foco && sobre))
        return imagemHover();
    if (foco) {
        // A focus image is used only while FFocoExibir is set.
        if (!FPngImageFoco.isNull() && FFocoExibir)
            return FPngImageFoco;
        if (!sobre)
            return FPngImage;
        if (FHoverTipo == TButtonPNGHover::hCor && !FPngImageHover.isNull())
            return FPngImageHover;
        if (FHoverTipo == TButtonPNGHover::hCinza && !FPngImageCinza.isNull())
            return FPngImageCinza;
        return QImage();
    }
    // At rest with hCor, the grey image is shown when one exists, so colour appears only on hover
    // or focus.
    if (FHoverTipo == TButtonPNGHover::hCor && !FPngImageCinza.isNull())
        return FPngImageCinza;
    return FPngImage;
}

void TButtonPNG::paintEvent(QPaintEvent *)
{
    const bool foco = hasFocus();
    const bool desabilitado = !isEnabled();
    const bool pressionado = isDown();
    const bool sobre = hovered();

    // The cursor tracks the state at each paint: forbidden when disabled, an arrow when focus is
    // shown or the button is selected.
    if (desabilitado)
        setCursor(Qt::ForbiddenCursor);
    else if ((foco && FFocoExibir) || FSelecionado)
        setCursor(Qt::ArrowCursor);
    else
        setCursor(Qt::PointingHandCursor);

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    QRectF r = rect();

    // A ring: rounded rectangle (corner size 4 x width) in the pen colour,
    // its inside in the brush colour; the rectangle then shrinks by the width.
    auto anel = [&](const QColor &caneta, const QColor &pincel, int largura) {
        // The outer corners use a radius of twice the width and the inner ones the width itself.
        const qreal raio = 2.0 * largura;
        p.setPen(Qt::NoPen);
        p.setBrush(caneta);
        p.drawRoundedRect(r, raio, raio);
        // Example: a 75 x 25 button with pen 1 leaves a 73 x 23 inside at (1, 1); a focus ring of
        // 2 then leaves 69 x 19.
        const QRectF dentro = r.adjusted(largura, largura, -largura, -largura);
        p.setBrush(pincel);
        p.drawRoundedRect(dentro, largura, largura);
        r = dentro;
    };

    // Rings nest in this order: border, then focus, then hover, each inside the last.
    if (FPenSize > 0)
        anel(FPenCor, FCorFundo, FPenSize);
    if (foco && FFocoExibir)
        anel(FFocoPenCor, FFocoPenCor, FFocoPenSize);
    if (FSelecionado || (!foco && FHoverExibir && sobre))
        anel(FHoverPenCor, FHoverPenCor, FHoverPenSize);

    QColor fundo;
    // Selected, tagged or hovered wins; the disabled colour is used only when it is valid and the
    // button is disabled.
    if (FSelecionado || FTag != 0 || (!foco && FHoverExibir && sobre))
        fundo = FCorHover;
    else if (!desabilitado || !FCorDisabled.isValid())
        fundo = FCorFundo;
    else
        fundo = FCorDisabled;
    // Antialiasing is turned off for the fill, so it covers the inside up to the pixel edge.
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillRect(r, fundo);

    // The hover font applies without focus and the focus font when focus is shown; selection
    // forces the focus font over both.
    TButtonPNGFont fonte{font(), FFontCor};
    if (!foco && sobre)
        fonte = FHoverFont;
    else if (foco && FFocoExibir)
        fonte = FFocoFont;
    if (FSelecionado)
        fonte = FFocoFont;

    const QImage imagem = ImagemAtual();
    const QFontMetrics fm(fonte.Fonte);
    const QString legenda = text();
    const QSize tamTexto = legenda.isEmpty() ? QSize() : QSize(fm.horizontalAdvance(legenda), fm.height());
    QPoint posImagem, posTexto;
    // Positions come from the normal image's size whichever image is shown, so every variant draws
    // at the same place.
    CalcularPosicoes(size(), FPngImage.size(), tamTexto, FLayout, FMargin, FSpacing, posImagem, posTexto);
    // A pressed button shifts image and caption by one pixel, except while selected.
    if (pressionado && !FSelecionado) {
        posImagem += QPoint(1, 1);
        posTexto += QPoint(1, 1);
    }

    if (!imagem.isNull()) {
        const QPoint onde = posImagem + QPoint(FAjusteImagemX, FAjusteImagemY);
        p.drawImage(onde, desabilitado ? ImagemTransparente(imagem) : imagem);
    }

    if (!legenda.isEmpty()) {
        // An FAjusteTextoZ of 1 or more sets the text top outright, ignoring the computed y and
        // FAjusteTextoY.
        const int topo = FAjusteTextoZ >= 1 ? FAjusteTextoZ : posTexto.y() + FAjusteTextoY;
        // The text box runs from the caption position to the button's bottom-right corner, and the
        // text is drawn from its top left.
        const QRect area(QPoint(posTexto.x() + FAjusteTextoX, topo), QPoint(width(), height()));
        p.setFont(fonte.Fonte);
        p.setPen(desabilitado ? FFontCorDisable : fonte.Cor);
        p.setBackgroundMode(Qt::TransparentMode);
        p.drawText(area, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, legenda);
    }
}

void TButtonPNG::enterEvent(QEnterEvent *event)
{
    // FMouseDeixouBotao records whether the pointer has left; repaint shows the change at once.
    FMouseDeixouBotao = false;
    repaint();
    QPushButton::enterEvent(event);
}

void TButtonPNG::leaveEvent(QEvent *event)
{
    FMouseDeixouBotao = true;
    repaint();
    QPushButton::leaveEvent(event);
}

void TButtonPNG::changeEvent(QEvent *event)
{
    // Enabling, disabling or a new font change the cursor, colours and text size, so the button is
    // redrawn.
    if (event->type() == QEvent::EnabledChange || event->type() == QEvent::FontChange)
        update();
    QPushButton::changeEvent(event);
}
