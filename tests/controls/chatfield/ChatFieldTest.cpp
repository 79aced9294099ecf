// The chat line element as a person sees it: the name bar, the finished
// line and the typed line with its cursor mark, their colours, and a height
// that follows the text.

#include "controls/F_Chat_Funcoes.h"

#include "app/support/GuiTeste.h"

#include <QLabel>
#include <QTest>

#include <memory>

namespace {

class ChatFieldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guiteste::app();
        janela = std::make_unique<QWidget>();
        janela->resize(220, 400);
        // Placed by hand, as the conversation keeps its elements: the
        // element sizes itself.
        campo = new TRdUserChatField(janela.get());
        campo->setGeometry(0, 0, 200, 10);
        campo->UpdateSize();
        janela->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(janela.get()));
        nome = campo->findChild<QLabel *>("FNameLabel");
        digitada = campo->findChild<QLabel *>("FTextLabel");
        terminada = campo->findChild<QLabel *>("FTextLabel2");
        ASSERT_TRUE(nome && digitada && terminada);
    }

    bool terminadaVisivel() const { return terminada->isVisibleTo(janela.get()); }

    // The colour painted in the middle of a child widget.
    QColor pintado(QWidget *w) const
    {
        const QImage img = janela->grab().toImage();
        const QPoint meio = w->mapTo(janela.get(), QPoint(1, w->height() / 2));
        return img.pixelColor(meio);
    }

    std::unique_ptr<QWidget> janela;
    TRdUserChatField *campo = nullptr;
    QLabel *nome = nullptr;
    QLabel *digitada = nullptr;
    QLabel *terminada = nullptr;
};

TEST_F(ChatFieldTest, StartsWithItsPlaceholderNameAndNothingTyped)
{
    EXPECT_EQ(nome->text(), "Nome");
    EXPECT_EQ(campo->TitleColor(), QColor(128, 128, 128));
    EXPECT_EQ(campo->BackColor(), QColor(255, 255, 255));
    EXPECT_FALSE(terminadaVisivel());
    EXPECT_TRUE(digitada->text().isEmpty());
    campo->setUser("Nome: Ana");
    EXPECT_EQ(nome->text(), "Nome: Ana");
    EXPECT_FALSE(nome->wordWrap());
}

TEST_F(ChatFieldTest, OnlyTheLatestFinishedLineStaysOnShow)
{
    campo->setPrefix("> ");
    campo->setCursor("|");
    campo->setText("a");
    EXPECT_EQ(digitada->text(), "> a|");
    campo->NewLine();
    EXPECT_TRUE(terminadaVisivel());
    EXPECT_EQ(terminada->text(), "a");
    EXPECT_EQ(digitada->text(), "> |");
    campo->setText("b");
    campo->NewLine();
    EXPECT_EQ(terminada->text(), "b");
    EXPECT_EQ(campo->Text2(), "b");
    EXPECT_TRUE(campo->Text().isEmpty());
    EXPECT_EQ(digitada->text(), "> |");

    // A new line with nothing typed hides the finished line.
    campo->NewLine();
    EXPECT_FALSE(terminadaVisivel());
    EXPECT_TRUE(campo->Text2().isEmpty());
}

TEST_F(ChatFieldTest, NothingTypedShowsThePrefixAndTheCursorMark)
{
    campo->setPrefix("Ana: ");
    campo->setCursor("~");
    EXPECT_EQ(digitada->text(), "Ana: ~");
    // The cursor mark is no mouse pointer: that one is untouched.
    EXPECT_EQ(campo->cursor().shape(), Qt::ArrowCursor);
}

TEST_F(ChatFieldTest, TextsAreShownAsTheyAreNotAsMarkup)
{
    campo->setText("<b>negrito</b> & <a href='x'>link</a>");
    campo->NewLine();
    for (QLabel *l : {terminada, digitada, nome})
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
    EXPECT_EQ(terminada->text(), "<b>negrito</b> & <a href='x'>link</a>");
}

TEST_F(ChatFieldTest, ColoursPaintTheTitleBarTheTextAreaAndTheFinishedLine)
{
    QWidget *barra = campo->findChild<QWidget *>("FNamePanel");
    QWidget *area = campo->findChild<QWidget *>("FTextPanel");
    ASSERT_TRUE(barra && area);
    EXPECT_EQ(pintado(barra), QColor(128, 128, 128));

    campo->setText("x");
    campo->NewLine();
    campo->setTitleColor(QColor(200, 30, 40));
    campo->setBackColor(QColor(250, 240, 200));
    campo->UpdateSize();
    EXPECT_EQ(pintado(barra), QColor(200, 30, 40));
    EXPECT_EQ(nome->palette().color(QPalette::WindowText), QColor(Qt::white));
    EXPECT_EQ(terminada->palette().color(QPalette::WindowText), QColor(200, 30, 40));
    EXPECT_EQ(digitada->palette().color(QPalette::WindowText), QColor(Qt::black));
    for (QLabel *l : {terminada, digitada})
        EXPECT_EQ(l->palette().color(QPalette::Window), QColor(250, 240, 200));
    EXPECT_EQ(pintado(digitada), QColor(250, 240, 200));
}

TEST_F(ChatFieldTest, HeightFollowsTheText)
{
    const int vazio = campo->height();
    campo->setText(QString("palavra ").repeated(40));
    campo->UpdateSize();
    const int longo = campo->height();
    EXPECT_GT(longo, vazio + digitada->fontMetrics().height());
    campo->NewLine();  // the long line moves up, the typed one empties
    campo->NewLine();  // and then goes
    campo->UpdateSize();
    EXPECT_EQ(campo->height(), vazio);
}

} // namespace
