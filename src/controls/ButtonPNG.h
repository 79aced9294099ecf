#pragma once

// Owner-drawn push button: a flat button with optional rounded rings that
// draws an image and a one-line caption, with separate looks for the normal,
// hovered, focused, selected and disabled states.
//
// Colours are QColor; an invalid QColor plays the toolkit's "none" colour
// (only meaningful for CorDisabled). Fonts carry their colour with them
// (TButtonPNGFont), as the caption colour belongs to the font.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPushButton>
#include <QString>

// A Windows colour number (blue * 65536 + green * 256 + red) as a QColor.
QColor CorWindows(int intCor);

enum class TButtonPNGHover { hCor, hCinza, hNone };

// Image against caption, as a bitmap button lays them out.
enum class TButtonLayout { blGlyphLeft, blGlyphRight, blGlyphTop, blGlyphBottom };

struct TButtonPNGFont
{
    QFont Fonte;
    QColor Cor = Qt::black;
};

class TButtonPNG : public QPushButton
{
    Q_OBJECT

public:
    explicit TButtonPNG(QWidget *parent = nullptr);

    QColor PenCor() const { return FPenCor; }
    void setPenCor(const QColor &v);
    int PenSize() const { return FPenSize; }
    void setPenSize(int v);

    QImage PngImage() const { return FPngImage; }
    void setPngImage(const QImage &v);
    QImage PngImageCinza() const { return FPngImageCinza; }
    void setPngImageCinza(const QImage &v);
    QImage PngImageHover() const { return FPngImageHover; }
    void setPngImageHover(const QImage &v);
    QImage PngImageFoco() const { return FPngImageFoco; }
    void setPngImageFoco(const QImage &v);
    bool PngImageCinzaGerar() const { return FPngImageCinzaGerar; }
    void setPngImageCinzaGerar(bool v);
    bool PngImageFocoIgualImagem() const { return FPngImageFocoIgualImagem; }
    void setPngImageFocoIgualImagem(bool v);

    QColor CorFundo() const { return FCorFundo; }
    void setCorFundo(const QColor &v);
    QColor CorHover() const { return FCorHover; }
    void setCorHover(const QColor &v);
    QColor CorDisabled() const { return FCorDisabled; }
    void setCorDisabled(const QColor &v);

    bool FocoExibir() const { return FFocoExibir; }
    void setFocoExibir(bool v);
    QColor FocoPenCor() const { return FFocoPenCor; }
    void setFocoPenCor(const QColor &v);
    int FocoPenSize() const { return FFocoPenSize; }
    void setFocoPenSize(int v);
    TButtonPNGFont FocoFont() const { return FFocoFont; }
    void setFocoFont(const TButtonPNGFont &v);

    bool HoverExibir() const { return FHoverExibir; }
    void setHoverExibir(bool v);
    QColor HoverPenCor() const { return FHoverPenCor; }
    void setHoverPenCor(const QColor &v);
    int HoverPenSize() const { return FHoverPenSize; }
    void setHoverPenSize(int v);
    TButtonPNGFont HoverFont() const { return FHoverFont; }
    void setHoverFont(const TButtonPNGFont &v);
    TButtonPNGHover HoverTipo() const { return FHoverTipo; }
    void setHoverTipo(TButtonPNGHover v);

    int AjusteImagemX() const { return FAjusteImagemX; }
    void setAjusteImagemX(int v);
    int AjusteImagemY() const { return FAjusteImagemY; }
    void setAjusteImagemY(int v);
    int AjusteTextoX() const { return FAjusteTextoX; }
    void setAjusteTextoX(int v);
    int AjusteTextoY() const { return FAjusteTextoY; }
    void setAjusteTextoY(int v);
    int AjusteTextoZ() const { return FAjusteTextoZ; }
    void setAjusteTextoZ(int v);

    QColor FontCorDisable() const { return FFontCorDisable; }
    void setFontCorDisable(const QColor &v);
    bool Selecionado() const { return FSelecionado; }
    void setSelecionado(bool v);

    QString FavoritoNome() const { return FFavoritoNome; }
    void setFavoritoNome(const QString &v);
    QString FavoritoRef() const { return FFavoritoRef; }
    void setFavoritoRef(const QString &v);
    QImage PngImageFavorito1() const { return FPngImageFavorito1; }
    void setPngImageFavorito1(const QImage &v);
    QImage PngImageFavorito2() const { return FPngImageFavorito2; }
    void setPngImageFavorito2(const QImage &v);

    // Kept from the bitmap button it stands for.
    QColor FontCor() const { return FFontCor; }
    void setFontCor(const QColor &v);
    TButtonLayout Layout() const { return FLayout; }
    void setLayout(TButtonLayout v);
    int Margin() const { return FMargin; }
    void setMargin(int v);
    int Spacing() const { return FSpacing; }
    void setSpacing(int v);
    int Tag() const { return FTag; }
    void setTag(int v);

    // The mouse is outside the button (true until it first enters).
    bool MouseDeixouBotao() const { return FMouseDeixouBotao; }

    // The image the painting algorithm picks for the current state, without
    // the disabled half-transparency; null for none. Exposed for checks.
    QImage ImagemAtual() const;

    // Image and caption positions for a client rectangle, as a bitmap button
    // computes them (margin -1 centres, spacing -1 spreads evenly).
    static void CalcularPosicoes(const QSize &cliente, const QSize &imagem, const QSize &texto,
                                 TButtonLayout layout, int margem, int espaco,
                                 QPoint &posImagem, QPoint &posTexto);

    // Full greyscale copy: grey = round(0.3 R + 0.59 G + 0.11 B), alpha kept.
    // Images without colour come back unchanged.
    static QImage ImagemCinza(const QImage &img);
    // A copy at about half opacity (alpha scaled by 128 / 256).
    static QImage ImagemTransparente(const QImage &img);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    static QImage prepararImagem(const QImage &v);
    // A disabled button takes no mouse, so it never looks hovered.
    bool hovered() const { return !FMouseDeixouBotao && isEnabled(); }

    QImage FPngImage;
    QImage FPngImageCinza;
    QImage FPngImageHover;
    QImage FPngImageFoco;
    bool FPngImageCinzaGerar = false;
    bool FPngImageFocoIgualImagem = false;
    bool FMouseDeixouBotao = true;
    QColor FPenCor = Qt::black;
    int FPenSize = 0;
    QColor FCorFundo;
    QColor FCorHover;
    QColor FCorDisabled;  // invalid: use CorFundo
    QColor FFontCorDisable;
    bool FFocoExibir = true;
    QColor FFocoPenCor = Qt::black;
    int FFocoPenSize = 1;
    TButtonPNGFont FFocoFont;
    bool FHoverExibir = true;
    QColor FHoverPenCor = Qt::black;
    int FHoverPenSize = 1;
    TButtonPNGFont FHoverFont;
    TButtonPNGHover FHoverTipo = TButtonPNGHover::hNone;
    int FAjusteImagemX = 0;
    int FAjusteImagemY = 0;
    int FAjusteTextoX = 0;
    int FAjusteTextoY = 0;
    bool FSelecionado = false;
    int FAjusteTextoZ = 0;
    QString FFavoritoNome;
    QString FFavoritoRef;
    QImage FPngImageFavorito1;
    QImage FPngImageFavorito2;

    QColor FFontCor = Qt::black;
    TButtonLayout FLayout = TButtonLayout::blGlyphLeft;
    int FMargin = -1;
    int FSpacing = 4;
    int FTag = 0;
};
