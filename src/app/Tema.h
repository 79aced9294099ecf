#pragma once

// The window's colours, fonts and pictures, in one place so every screen
// looks like the same product.

#include "controls/ButtonPNG.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace Tema {

inline const QColor Azul = CorWindows(13608783);        // theme blue
inline const QColor AzulTitulo = CorWindows(14715439);  // title buttons
inline const QColor Versao = CorWindows(16773055);
inline const QColor Texto = CorWindows(5921370);        // screen texts
inline const QColor BotaoTexto = CorWindows(7237230);
inline const QColor BotaoFundo = CorWindows(15461355);
inline const QColor BotaoHover = CorWindows(16119285);
inline const QColor BotaoFoco = CorWindows(11897393);
inline const QColor Rosa = CorWindows(8951035);         // rejected field
inline const QColor Prata(192, 192, 192);               // accepted field
inline const QColor Cinza(128, 128, 128);
inline const QColor Trilho = CorWindows(14737632);
inline const QColor Usuario = CorWindows(8487297);
inline const QColor Digitando = CorWindows(7697781);
inline const QColor AcessoNao = CorWindows(6710997);
inline const QColor Log = CorWindows(6250335);

// Registers the Tahoma faces when the system has them outside the font
// path (Debian's wine fonts); otherwise the nearest sans face is used.
void CarregarFontes();
// Tahoma at a pixel size.
QFont Fonte(int px, bool negrito = false);

// A bundled picture (":/suvento/<nome>.svg") rendered at a size.
QImage Imagem(const QString &nome, const QSize &tamanho);
QPixmap Figura(const QString &nome, const QSize &tamanho);
QIcon Icone(const QString &nome);

// Applies the action-button look to a button.
void BotaoAcao(TButtonPNG *b);

} // namespace Tema
