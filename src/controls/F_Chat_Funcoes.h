#pragma once

// The chat line element: a panel that shows what one chat participant is
// typing. A coloured title bar carries the participant's name; below it, in
// the text area, the last finished line (in the title colour, hidden until
// a line was finished) and the line being typed, shown as Prefix + Text +
// Cursor.
//
// Its height follows its contents (UpdateSize); its width is its
// container's. Texts are shown as plain text, never as markup.

#include <QColor>
#include <QFrame>
#include <QString>

class QLabel;

class TRdUserChatField : public QFrame
{
    Q_OBJECT

public:
    explicit TRdUserChatField(QWidget *parent = nullptr);
    ~TRdUserChatField() override;

    QString User() const { return FUser; }
    void setUser(const QString &v);
    QString Text() const { return FText; }
    void setText(const QString &v);
    QString Prefix() const { return FPrefix; }
    void setPrefix(const QString &v);
    // The cursor mark after the typed line (not the mouse pointer, which
    // stays QWidget::cursor()).
    QString Cursor() const { return FCursor; }
    void setCursor(const QString &v);
    using QFrame::setCursor;
    // Title bar and name, and the finished line's text. Default grey 128.
    QColor TitleColor() const { return FTitleColor; }
    void setTitleColor(const QColor &v);
    // Text area and both line labels. Default white.
    QColor BackColor() const { return FBackColor; }
    void setBackColor(const QColor &v);

    // The typed line becomes the finished line (only the latest one stays
    // on show; an empty one hides it) and typing starts afresh.
    void NewLine();
    // Re-applies the colours and fits the height to the contents.
    void UpdateSize();

    // The last finished line.
    QString Text2() const { return FText2; }

private:
    void TextoAtualizar();
    void CoresAplicar();
    // Height fitted to the contents at the current width.
    void Ajustar();

    QFrame *FNamePanel = nullptr;
    QLabel *FNameLabel = nullptr;
    QFrame *FTextPanel = nullptr;
    QLabel *FTextLabel = nullptr;
    QLabel *FTextLabel2 = nullptr;
    QString FUser;
    QString FText;
    QString FText2;
    QString FCursor;
    QColor FTitleColor{128, 128, 128};
    QString FPrefix;
    QColor FBackColor{255, 255, 255};
};
