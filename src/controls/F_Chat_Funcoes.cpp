/*
 * Builds the chat line element from a title frame holding the name label and a sunken text frame
 * holding two word-wrapping labels, the finished line stacked above the typed line. Colour setters
 * only repaint through CoresAplicar, while the text setters go through TextoAtualizar and setUser
 * calls Ajustar directly. Either way each text change ends in Ajustar, which re-lays out the
 * element and sets its height to fit the contents at its current width. Colours are set through
 * each widget's palette with the background filled automatically.
 */
#include "controls/F_Chat_Funcoes.h"

#include <QLabel>
#include <QVBoxLayout>

namespace {

// Every line label and the text frame share this Tahoma 10-point font, so all lines measure the
// same.
QFont fonteLinha()
{
    QFont f(QStringLiteral("Tahoma"));
    f.setPointSize(10);
    return f;
}

void pintarFundo(QWidget *w, const QColor &cor)
{
    // Without auto-fill the Window colour in the palette is never painted, and the parent would
    // show through.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, cor);
    w->setPalette(p);
}

void pintarTexto(QLabel *l, const QColor &texto, const QColor &fundo)
{
    // The label fills its own background too, so it matches the panel behind it.
    pintarFundo(l, fundo);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, texto);
    l->setPalette(p);
}

QLabel *novaLinha(QWidget *pai, const char *nome, bool quebra)
{
    auto *l = new QLabel(pai);
    l->setObjectName(QLatin1String(nome));
    l->setFont(fonteLinha());
    // Plain text, so a typed string that looks like markup is shown literally.
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(quebra);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Measured as a text label from the start: empty, it keeps the height
    // of one line, as it does once a text came and went.
    l->setText(QStringLiteral(" "));
    l->setText(QString());
    return l;
}

QVBoxLayout *coluna(QWidget *w, int margem)
{
    auto *c = new QVBoxLayout(w);
    c->setContentsMargins(margem, margem, margem, margem);
    c->setSpacing(0);
    // Zero spacing and top alignment stack the children from the top without stretching them
    // apart.
    c->setAlignment(Qt::AlignTop);
    return c;
}

} // namespace

TRdUserChatField::TRdUserChatField(QWidget *parent)
    : QFrame(parent)
{
    auto *tudo = coluna(this, 0);

    FNamePanel = new QFrame(this);
    FNamePanel->setObjectName(QStringLiteral("FNamePanel"));
    FNameLabel = novaLinha(FNamePanel, "FNameLabel", false);
    FNameLabel->setText(QStringLiteral("Nome"));
    coluna(FNamePanel, 2)->addWidget(FNameLabel);

    FTextPanel = new QFrame(this);
    FTextPanel->setObjectName(QStringLiteral("FTextPanel"));
    FTextPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    FTextPanel->setLineWidth(1);
    FTextPanel->setFont(fonteLinha());
    FTextLabel2 = novaLinha(FTextPanel, "FTextLabel2", true);
    // The finished line stays hidden until NewLine gets a non-empty line, so it takes no height.
    FTextLabel2->hide();
    FTextLabel = novaLinha(FTextPanel, "FTextLabel", true);
    // Added in this order, the finished line sits above the line being typed, inside 4-pixel
    // margins.
    auto *texto = coluna(FTextPanel, 4);
    texto->addWidget(FTextLabel2);
    texto->addWidget(FTextLabel);

    tudo->addWidget(FNamePanel);
    tudo->addWidget(FTextPanel);

    // Applies the default colours and fits the height once, so a new element already shows the
    // title bar and one text line.
    CoresAplicar();
    TextoAtualizar();
}

// The labels and panels are children: Qt frees them with the element.
TRdUserChatField::~TRdUserChatField() = default;

void TRdUserChatField::setUser(const QString &v)
{
    FUser = v;
    FNameLabel->setText(v);
    Ajustar();
}

void TRdUserChatField::setText(const QString &v)
{
    FText = v;
    TextoAtualizar();
}

void TRdUserChatField::setPrefix(const QString &v)
{
    FPrefix = v;
    TextoAtualizar();
}

void TRdUserChatField::setCursor(const QString &v)
{
    FCursor = v;
    TextoAtualizar();
}

void TRdUserChatField::setTitleColor(const QColor &v)
{
    FTitleColor = v;
    CoresAplicar();
}

void TRdUserChatField::setBackColor(const QColor &v)
{
    FBackColor = v;
    CoresAplicar();
}

void TRdUserChatField::NewLine()
{
    // Only the latest finished line is kept; an earlier FText2 is overwritten.
    FText2 = FText;
    FText.clear();
    if (FText2.isEmpty()) {
        FTextLabel2->hide();
    } else {
        FTextLabel2->setText(FText2);
        FTextLabel2->show();
    }
    TextoAtualizar();
}

void TRdUserChatField::UpdateSize()
{
    CoresAplicar();
    Ajustar();
}

void TRdUserChatField::Ajustar()
{
    for (QWidget *w : {static_cast<QWidget *>(FTextLabel2), static_cast<QWidget *>(FTextLabel),
                       static_cast<QWidget *>(FTextPanel), static_cast<QWidget *>(FNameLabel),
                       static_cast<QWidget *>(FNamePanel)})
        w->updateGeometry();
    QLayout *l = layout();
    // Invalidating and then activating makes the layout recompute from the new texts before the
    // height is read; otherwise stale cached sizes would be used.
    l->invalidate();
    l->activate();
    // Word-wrapping labels give the layout height-for-width, so the height follows the current
    // width; only the height changes.
    const int altura = l->hasHeightForWidth() ? l->totalHeightForWidth(width()) : l->totalSizeHint().height();
    resize(width(), altura);
}

void TRdUserChatField::TextoAtualizar()
{
    // For example, prefix "> ", text "abc" and cursor "_" show as "> abc_".
    FTextLabel->setText(FPrefix + FText + FCursor);
    Ajustar();
}

void TRdUserChatField::CoresAplicar()
{
    pintarFundo(FNamePanel, FTitleColor);
    // The name is white on the title colour; the finished line uses the title colour and the typed
    // line black, both on the back colour.
    pintarTexto(FNameLabel, Qt::white, FTitleColor);
    pintarFundo(FTextPanel, FBackColor);
    pintarTexto(FTextLabel2, FTitleColor, FBackColor);
    pintarTexto(FTextLabel, Qt::black, FBackColor);
}
