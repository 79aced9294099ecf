/*
 * Drives a TButtonPNG inside a real, shown window and checks what it paints and reports. The
 * fixture builds a 300×120 window holding a 200×60 button at (10, 10) with fixed background and
 * hover colours. Each test changes properties, sends enter or leave events by hand and reads
 * pixels from a grab of the button. The static helpers (Windows colour conversion, grey and
 * transparent images, layout calculation) are checked directly with worked numbers, without
 * painting.
 */
#include "controls/ButtonPNG.h"

#include "app/support/GuiTeste.h"

#include <QEnterEvent>
#include <QPainter>
#include <QTest>

#include <memory>

namespace {

// Solid square of one colour, so an image drawn on the button can be recognised from a single
// pixel.
QImage quadrado(int lado, QColor cor)
{
    QImage img(lado, lado, QImage::Format_ARGB32);
    img.fill(cor);
    return img;
}

class ButtonPNGTest : public ::testing::Test
{
protected:
    // The application object must exist before any widget. The window owns the button as its
    // parent, so destroying janelaPtr deletes both. The window must be exposed before grabs and
    // focus can be relied on.
    void SetUp() override
    {
        guiteste::app();
        janelaPtr = std::make_unique<QWidget>();
        QWidget &janela = *janelaPtr;
        janela.resize(300, 120);
        botao = new TButtonPNG(&janela);
        botao->setGeometry(10, 10, 200, 60);
        botao->setCorFundo(QColor(10, 20, 30));
        botao->setCorHover(QColor(40, 50, 60));
        janela.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&janela));
        janela.activateWindow();
    }

    // Renders the button alone and flattens it to RGB32, so every pixel compares as an opaque
    // colour.
    QImage pintura() { return botao->grab().toImage().convertToFormat(QImage::Format_RGB32); }

    // Local point (5, 5) plus the button's offset (10, 10) gives the window and screen point (15,
    // 15). The event goes straight to the button, with no real pointer involved.
    void entrar()
    {
        QEnterEvent e(QPointF(5, 5), QPointF(15, 15), QPointF(15, 15));
        QCoreApplication::sendEvent(botao, &e);
    }
    void sair()
    {
        QEvent e(QEvent::Leave);
        QCoreApplication::sendEvent(botao, &e);
    }

    std::unique_ptr<QWidget> janelaPtr;
    TButtonPNG *botao = nullptr;
};

TEST_F(ButtonPNGTest, WindowsColourNumbersAreBlueGreenRed)
{
    // 13608783 is 0xCFA74F. The low byte 0x4F (79) becomes red, 0xA7 (167) becomes green and the
    // high byte 0xCF (207) becomes blue.
    EXPECT_EQ(CorWindows(13608783), QColor(79, 167, 207));
    EXPECT_EQ(CorWindows(8951035), QColor(251, 148, 136));
}

TEST_F(ButtonPNGTest, RingsShrinkTheRectangleByTheirWidth)
{
    botao->setPenSize(2);
    botao->setPenCor(QColor(255, 0, 0));
    botao->setFocoPenCor(QColor(0, 0, 255));
    botao->setFocoPenSize(1);
    janelaPtr->activateWindow();
    botao->setFocus();
    // Focus may not be set at once after activateWindow, so the test polls hasFocus before
    // grabbing.
    ASSERT_TRUE(guiteste::esperar([&] { return botao->hasFocus(); }));
    QImage img = pintura();
    // Middle of the top edge: 2 px outer border, then 1 px focus ring, then background.
    EXPECT_EQ(QColor(img.pixel(100, 0)), QColor(255, 0, 0));
    // The fill starts after both widths, 2 + 1 = 3 rows down from the top edge.
    EXPECT_EQ(QColor(img.pixel(100, 1)), QColor(255, 0, 0));
    EXPECT_EQ(QColor(img.pixel(100, 2)), QColor(0, 0, 255));
    EXPECT_EQ(QColor(img.pixel(100, 3)), QColor(10, 20, 30));
    // The outer ring's corner is rounded: the very corner pixel is not red.
    EXPECT_NE(QColor(img.pixel(0, 0)), QColor(255, 0, 0));
}

TEST_F(ButtonPNGTest, BackgroundFollowsHoverTagAndDisabledRules)
{
    // Each case sets every input again, because the same button is reused on each pass. An invalid
    // QColor() means no disabled colour, and then a disabled button keeps its normal background. A
    // tag of 1 alone, with no hover, selects the hover colour.
    struct Caso
    {
        const char *nome;
        bool sobre;
        int tag;
        bool habilitado;
        QColor corDisabled;
        QColor esperado;
    };
    const QColor fundo(10, 20, 30), hover(40, 50, 60), desab(70, 80, 90);
    const Caso casos[] = {
        {"rest", false, 0, true, QColor(), fundo},
        {"hovered", true, 0, true, QColor(), hover},
        {"tagged", false, 1, true, QColor(), hover},
        {"disabled without own colour", false, 0, false, QColor(), fundo},
        {"disabled with own colour", false, 0, false, desab, desab},
    };
    // With no hover pen, the centre pixel (100, 30) of the 200×60 button shows only the fill.
    botao->setHoverPenSize(0);
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.nome);
        c.sobre ? entrar() : sair();
        botao->setTag(c.tag);
        botao->setEnabled(c.habilitado);
        botao->setCorDisabled(c.corDisabled);
        EXPECT_EQ(QColor(pintura().pixel(100, 30)), c.esperado);
    }
}

TEST_F(ButtonPNGTest, DisabledCaptionUsesTheDisabledFontColour)
{
    // Twenty U+2588 full blocks give solid glyph interiors, so the exact font colour shows in some
    // pixels despite antialiasing.
    botao->setText(QString(20, QChar(0x2588)));  // full blocks: solid ink
    botao->setFontCor(QColor(0, 255, 0));
    botao->setFontCorDisable(QColor(255, 0, 255));
    // True if any pixel of a fresh grab has exactly this colour. The whole button is scanned
    // because the test does not fix the caption's position.
    auto temCor = [&](QColor cor) {
        const QImage img = pintura();
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (QColor(img.pixel(x, y)) == cor)
                    return true;
        return false;
    };
    EXPECT_TRUE(temCor(QColor(0, 255, 0)));
    botao->setEnabled(false);
    EXPECT_FALSE(temCor(QColor(0, 255, 0)));
    EXPECT_TRUE(temCor(QColor(255, 0, 255)));
}

TEST_F(ButtonPNGTest, ImageChoiceByHoverKindAndState)
{
    // The three images differ in colour, so ImagemAtual can be told apart by comparing it with
    // each getter.
    const QImage normal = quadrado(8, Qt::red), hoverImg = quadrado(8, Qt::green), cinzaImg = quadrado(8, Qt::gray);
    botao->setPngImage(normal);
    botao->setPngImageHover(hoverImg);
    botao->setPngImageCinza(cinzaImg);

    botao->setHoverTipo(TButtonPNGHover::hNone);
    EXPECT_TRUE(botao->ImagemAtual().isNull());
    entrar();
    EXPECT_TRUE(botao->ImagemAtual().isNull());
    // Nothing but the colours is drawn with hNone.
    const QImage img = pintura();
    EXPECT_NE(QColor(img.pixel(botao->width() / 2, 30)), QColor(Qt::red));

    // With hCor, the grey image is chosen at rest and the hover image under the pointer.
    botao->setHoverTipo(TButtonPNGHover::hCor);
    sair();
    EXPECT_EQ(botao->ImagemAtual(), botao->PngImageCinza());
    entrar();
    EXPECT_EQ(botao->ImagemAtual(), botao->PngImageHover());

    // The pointer is still inside from the last enter event, so hCinza shows grey while hovered
    // and the normal image after leaving. Selection brings grey back even without the pointer.
    botao->setHoverTipo(TButtonPNGHover::hCinza);
    EXPECT_EQ(botao->ImagemAtual(), botao->PngImageCinza());
    sair();
    EXPECT_EQ(botao->ImagemAtual(), botao->PngImage());
    botao->setSelecionado(true);
    EXPECT_EQ(botao->ImagemAtual(), botao->PngImageCinza());
}

TEST_F(ButtonPNGTest, GeneratedGreyAndFocusImagesFollowTheNormalImage)
{
    // With generation on, setting the normal image derives the grey image with weights 0.3, 0.59
    // and 0.11 and keeps alpha. The focus image copies the normal one.
    botao->setPngImageCinzaGerar(true);
    botao->setPngImageFocoIgualImagem(true);
    QImage img(2, 1, QImage::Format_ARGB32);
    img.setPixel(0, 0, qRgba(255, 128, 0, 255));
    img.setPixel(1, 0, qRgba(0, 0, 255, 77));
    botao->setPngImage(img);
    const QImage cinza = botao->PngImageCinza();
    // round(0.3*255 + 0.59*128 + 0.11*0) = round(152.02)
    EXPECT_EQ(qRed(cinza.pixel(0, 0)), 152);
    EXPECT_EQ(qGreen(cinza.pixel(0, 0)), 152);
    EXPECT_EQ(qBlue(cinza.pixel(0, 0)), 152);
    // Alpha 77 is kept, and pure blue 255 gives round(0.11 × 255) = round(28.05) = 28.
    EXPECT_EQ(qAlpha(cinza.pixel(1, 0)), 77);
    EXPECT_EQ(qRed(cinza.pixel(1, 0)), 28);
    EXPECT_EQ(botao->PngImageFoco().pixel(0, 0), botao->PngImage().pixel(0, 0));

    // The opaque first pixel's alpha of 255 comes back as 127.
    const QImage meia = TButtonPNG::ImagemTransparente(img);
    EXPECT_EQ(qAlpha(meia.pixel(0, 0)), 127);
}

TEST_F(ButtonPNGTest, LayoutCentresImageAndCaptionTogether)
{
    QPoint pi, pt;
    // 200 wide, image 20, spacing 4, caption 50: margin (200 - 74 + 1) / 2 = 63.
    TButtonPNG::CalcularPosicoes(QSize(200, 60), QSize(20, 20), QSize(50, 16), TButtonLayout::blGlyphLeft, -1, 4, pi, pt);
    // Image y is (60 − 20) / 2 = 20. The caption follows the image and the spacing at x 63 + 20 +
    // 4 = 87, with y (60 − 16) / 2 = 22.
    EXPECT_EQ(pi, QPoint(63, 20));
    EXPECT_EQ(pt, QPoint(87, 22));
    // Margin 5 pins the group to the right, with the image outermost. Image x is 200 − 5 − 20 =
    // 175, and caption x is 175 − 4 − 50 = 121.
    TButtonPNG::CalcularPosicoes(QSize(200, 60), QSize(20, 20), QSize(50, 16), TButtonLayout::blGlyphRight, 5, 4, pi, pt);
    EXPECT_EQ(pi.x(), 175);
    EXPECT_EQ(pt.x(), 121);
    // Stacked, the group is 20 + 4 + 16 = 40 high, so the top is (100 − 40 + 1) / 2 = 30 and the
    // caption y is 30 + 20 + 4 = 54. Across, the image is at (100 − 20) / 2 = 40 and the caption
    // at (100 − 50) / 2 = 25.
    TButtonPNG::CalcularPosicoes(QSize(100, 100), QSize(20, 20), QSize(50, 16), TButtonLayout::blGlyphTop, -1, 4, pi, pt);
    EXPECT_EQ(pi, QPoint(40, 30));
    EXPECT_EQ(pt, QPoint(25, 54));
    // Without an image the caption alone is centred.
    TButtonPNG::CalcularPosicoes(QSize(200, 60), QSize(), QSize(50, 16), TButtonLayout::blGlyphLeft, -1, 4, pi, pt);
    // (200 − 50) / 2 = 75: no spacing is reserved when there is no image.
    EXPECT_EQ(pt.x(), 75);
}

} // namespace
