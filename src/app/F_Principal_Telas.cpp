// Building the window's chrome and every screen panel.

#include "app/F_Principal.h"

#include "app/Tema.h"
#include "controls/TitleButtons.h"

#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// The background shape: white with a 2-pixel gray border.
class TFundo : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    // The 2-pixel pen is centred on the rectangle, so drawing it inset by one pixel keeps the
    // whole border inside. For 460 by 535, the lines sit at x 1 and 459 and cover pixels 0–1 and
    // 458–459.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Qt::white);
        p.setPen(QPen(Tema::Cinza, 2));
        p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
};

void pintar(QWidget *w, const QColor &cor)
{
    // Without auto fill, a child widget paints no background, so the Window colour would not show.
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, cor);
    w->setPalette(p);
}

// WindowText colours labels and Text colours editors, so one call serves both kinds of widget.
void corTexto(QWidget *w, const QColor &cor)
{
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, cor);
    p.setColor(QPalette::Text, cor);
    w->setPalette(p);
}

} // namespace

// Every screen takes the same 450 by 440 area below the title bar, which ends at y 84. Each starts
// hidden, and the name given is also its key in FTelas.
QWidget *TfrmPrincipal::novaTela(const QString &nome)
{
    // Parented to the window, so it is deleted together with the window.
    auto *tela = new QWidget(this);
    tela->setObjectName(nome);
    tela->setGeometry(5, 90, 450, 440);
    pintar(tela, Qt::white);
    tela->hide();
    return tela;
}

QLabel *TfrmPrincipal::texto(QWidget *pai, const QString &legenda, int px, const QRect &onde, bool negrito,
                             Qt::Alignment alinhamento, bool quebra)
{
    auto *l = new QLabel(legenda, pai);
    l->setFont(Tema::Fonte(px, negrito));
    corTexto(l, Tema::Texto);
    l->setGeometry(onde);
    l->setAlignment(alinhamento);
    l->setWordWrap(quebra);
    // Plain text, so neither a caption nor a value set on the label later, such as an error
    // message, is read as rich text.
    l->setTextFormat(Qt::PlainText);
    return l;
}

QLabel *TfrmPrincipal::imagem(QWidget *pai, const QString &recurso, const QRect &onde)
{
    auto *l = new QLabel(pai);
    l->setGeometry(onde);
    // Tema::Figura scales the picture to the label's rectangle.
    l->setPixmap(Tema::Figura(recurso, onde.size()));
    return l;
}

TButtonPNG *TfrmPrincipal::botao(QWidget *pai, const QString &legenda, const QRect &onde)
{
    auto *b = new TButtonPNG(pai);
    b->setText(legenda);
    b->setGeometry(onde);
    // Every action button gets its look from Tema::BotaoAcao; the caller only sets the caption and
    // the place.
    Tema::BotaoAcao(b);
    return b;
}

void TfrmPrincipal::Montar_Janela()
{
    // Created first, so every later sibling stacks above the background.
    shpFundo = new TFundo(this);
    shpFundo->setGeometry(0, 0, 460, 535);

    pnlTitulo = new QWidget(this);
    // Inset by the 2-pixel border on each side: 456 = 460 − 2 × 2.
    pnlTitulo->setGeometry(2, 2, 456, 82);
    pintar(pnlTitulo, Tema::Azul);

    imgLogo = new QLabel(pnlTitulo);
    imgLogo->setGeometry(14, 13, 220, 56);
    // The logo is scaled to its 220 by 56 label.
    imgLogo->setPixmap(Tema::Figura("logo", imgLogo->size()));

    lblVersao = new QLabel(pnlTitulo);
    lblVersao->setGeometry(240, 56, 140, 18);
    lblVersao->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblVersao->setFont(Tema::Fonte(12));
    corTexto(lblVersao, Tema::Versao);
    // Right-aligned so the version text ends at x 380, just left of the title buttons that start
    // at 390.
    lblVersao->setText("v" + FVersion);

    // Two 34-pixel buttons sit side by side from x 390, and the close button ends at 424 + 34 =
    // 458, the border's inner edge. They use the same image for normal and gray and take no focus,
    // so the keyboard never lands on them.
    auto botaoTitulo = [this](const QString &figura, int x) {
        auto *b = new TButtonPNG(this);
        b->setGeometry(x, 2, 34, 81);
        b->setCorFundo(Tema::AzulTitulo);
        b->setCorHover(Tema::Azul);
        b->setFocoExibir(false);
        b->setHoverPenSize(0);
        b->setHoverTipo(TButtonPNGHover::hCinza);
        b->setPngImage(Tema::Imagem(figura, QSize(18, 18)));
        b->setPngImageCinza(Tema::Imagem(figura, QSize(18, 18)));
        b->setFocusPolicy(Qt::NoFocus);
        return b;
    };
    btnMinimizar = botaoTitulo("minimizar", 390);
    btnMinimizar->setObjectName("btnMinimizar");
    btnMinimizar->setToolTip("Minimizar");
    btnFechar = botaoTitulo("fechar", 424);
    btnFechar->setObjectName("btnFechar");
    btnFechar->setToolTip("Fechar");
    connect(btnMinimizar, &QPushButton::clicked, this, [this] { showMinimized(); });
    // A remote click on them minimizes or closes this window instead of
    // reaching the desktop.
    registerTitleButtons(this, btnMinimizar, nullptr, btnFechar);
}

void TfrmPrincipal::Montar_Telas()
{
    // With a 40-pixel margin on each side, content spans 450 − 80 = 370 pixels. areaBotao is the
    // shared bottom button slot from y 370 to 418.
    const int margem = 40;
    const int largura = 450 - 2 * margem;
    const QRect areaBotao(margem, 370, largura, 48);

    // LOGIN
    pnlLogin = novaTela("LOGIN");
    imagem(pnlLogin, "login", QRect(175, 22, 100, 100));
    texto(pnlLogin, "Suporte técnico remoto", 21, QRect(0, 132, 450, 30), true);
    frmID = new TMoldura(pnlLogin, "ID:", 50);
    frmID->setGeometry(margem, 182, largura, 50);
    edtID = new QLineEdit(frmID);
    edtID->setObjectName("edtID");
    // The field starts 70 pixels into its frame and ends 12 short of the right edge: 70 + 288 =
    // 358 of 370.
    edtID->setGeometry(70, 8, largura - 82, 34);
    edtID->setFrame(false);
    // The ID field takes at most 8 characters and the CPF/CNPJ field at most 18.
    edtID->setMaxLength(8);
    edtID->setFont(Tema::Fonte(18, true));
    corTexto(edtID, Tema::Texto);
    // textEdited fires only for user edits, so the setText inside does not call this again. The
    // caret is restored because setText moves it to the end.
    connect(edtID, &QLineEdit::textEdited, this, [this](const QString &t) {
        // Upper case as typed, caret kept.
        if (t != t.toUpper()) {
            const int pos = edtID->cursorPosition();
            edtID->setText(t.toUpper());
            edtID->setCursorPosition(pos);
        }
    });
    frmCNPJ = new TMoldura(pnlLogin, "CPF/CNPJ:", 110);
    frmCNPJ->setGeometry(margem, 246, largura, 50);
    edtCNPJ = new QLineEdit(frmCNPJ);
    edtCNPJ->setObjectName("edtCNPJ");
    // Starts further in than the ID field but ends at the same place: 128 + 230 = 358.
    edtCNPJ->setGeometry(128, 8, largura - 140, 34);
    edtCNPJ->setFrame(false);
    edtCNPJ->setMaxLength(18);
    edtCNPJ->setFont(Tema::Fonte(18, true));
    // The CPF/CNPJ field shows no context menu.
    edtCNPJ->setContextMenuPolicy(Qt::NoContextMenu);
    corTexto(edtCNPJ, Tema::Texto);
    btnAcessar = botao(pnlLogin, "Clique aqui para acessar", QRect(margem, 326, largura, 54));
    btnAcessar->setPngImage(Tema::Imagem("entrar", QSize(22, 22)));
    btnAcessar->setPngImageHover(Tema::Imagem("entrar", QSize(22, 22)));
    // Automatic gray generation is turned off, and the gray image is supplied by
    // TButtonPNG::ImagemCinza.
    btnAcessar->setPngImageCinzaGerar(false);
    btnAcessar->setPngImageCinza(TButtonPNG::ImagemCinza(Tema::Imagem("entrar", QSize(22, 22))));
    btnAcessar->setSpacing(10);
    connect(btnAcessar, &QPushButton::clicked, this, [this] { btnAcessarClick(); });

    // ATUALIZAR
    pnlAtualizar = novaTela("ATUALIZAR");
    imagem(pnlAtualizar, "atualizar", QRect(175, 40, 100, 100));
    texto(pnlAtualizar, "Aguarde um instante ...", 24, QRect(0, 160, 450, 34), true);
    texto(pnlAtualizar, "Atualizando o programa Suvento para uma versão mais recente !", 16,
          QRect(margem, 204, largura, 48));
    // A bordered track 342 pixels wide. The blue bar inside starts at zero width, one pixel in
    // from the border, and is 35 = 37 − 2 high.
    shpAtualizar_Fundo = new QFrame(pnlAtualizar);
    shpAtualizar_Fundo->setGeometry(54, 290, 342, 37);
    shpAtualizar_Fundo->setStyleSheet("QFrame { background: rgb(224,224,224); border: 1px solid rgb(192,192,192); }");
    shpAtualizar = new QFrame(shpAtualizar_Fundo);
    shpAtualizar->setGeometry(1, 1, 0, 35);
    shpAtualizar->setStyleSheet("QFrame { background: rgb(79,167,207); border: none; }");

    // ERRO
    pnlErro = novaTela("ERRO");
    imagem(pnlErro, "erro", QRect(175, 30, 100, 100));
    // Title and message start empty and get their text later.
    lblErro_Titulo = texto(pnlErro, "", 21, QRect(0, 150, 450, 32), true);
    lblErro_Mensagem = texto(pnlErro, "", 16, QRect(31, 192, 387, 87));
    btnErro_Botao = botao(pnlErro, "Voltar", QRect(margem, 330, largura, 54));
    btnErro_Botao->setObjectName("btnErro_Botao");
    connect(btnErro_Botao, &QPushButton::clicked, this, [this] { btnErro_BotaoClick(); });

    // EXPIRADO
    pnlExpirado = novaTela("EXPIRADO");
    {
        // A 112-pixel band across the top holds the icon, heading and contracted period. Below it,
        // the offer and the "sent" group share the remaining 450 by 328 (440 − 112), and only one
        // of them shows at a time.
        auto *faixa = new QWidget(pnlExpirado);
        faixa->setGeometry(0, 0, 450, 112);
        pintar(faixa, Tema::BotaoHover);
        imagem(faixa, "expirado", QRect(20, 18, 76, 76));
        texto(faixa, "Plano de serviços expirado", 21, QRect(108, 14, 330, 30), true, Qt::AlignLeft | Qt::AlignTop);
        texto(faixa, "Período contratado para atendimento", 16, QRect(108, 48, 330, 22), false,
              Qt::AlignLeft | Qt::AlignTop);
        lblExpirado_Periodo = texto(faixa, "", 16, QRect(108, 74, 330, 22), true, Qt::AlignLeft | Qt::AlignTop);

        grpExpirado_Oferta = new QWidget(pnlExpirado);
        grpExpirado_Oferta->setGeometry(0, 112, 450, 328);
        imagem(grpExpirado_Oferta, "renovar", QRect(193, 16, 64, 64));
        texto(grpExpirado_Oferta, "Renove agora seu plano", 21, QRect(0, 88, 450, 30), true);
        texto(grpExpirado_Oferta,
              "Renove o contrato do seu plano de serviços para acesso ao programa de suporte. Com ele você tem o "
              "benefício do atendimento via telefone, chat e acesso remoto.",
              16, QRect(30, 122, 390, 96));
        btnExpirado_Enviar = botao(grpExpirado_Oferta, "Enviar solicitação de renovação ?",
                                   QRect(margem, 240, largura, 54));
        connect(btnExpirado_Enviar, &QPushButton::clicked, this, [this] { btnExpirado_EnviarClick(); });

        grpExpirado_Enviado = new QWidget(pnlExpirado);
        grpExpirado_Enviado->setGeometry(0, 112, 450, 328);
        imagem(grpExpirado_Enviado, "enviado", QRect(185, 30, 80, 80));
        texto(grpExpirado_Enviado, "Solicitação enviada !", 21, QRect(0, 124, 450, 30), true);
        texto(grpExpirado_Enviado,
              "Em breve, um atentente do setor comercial entrará em contato para renovar seu plano de serviços :) ",
              16, QRect(30, 162, 390, 80));
        // The "sent" group starts hidden; btnExpirado_EnviarClick swaps it in for the offer.
        grpExpirado_Enviado->hide();
    }

    // FORAHORARIO
    pnlForaHorario = novaTela("FORAHORARIO");
    imagem(pnlForaHorario, "forahorario", QRect(197, 10, 56, 56));
    texto(pnlForaHorario, "Fora do horário de atendimento :(", 21, QRect(0, 72, 450, 30), true);
    lblForaHorario_Mensagem = texto(pnlForaHorario, "", 15, QRect(30, 106, 390, 44));
    frmForaHorario = new TMoldura(pnlForaHorario, "", 0);
    frmForaHorario->setGeometry(30, 158, 390, 140);
    mmForaHorario_Mensagem = new QPlainTextEdit(frmForaHorario);
    mmForaHorario_Mensagem->setObjectName("mmForaHorario_Mensagem");
    mmForaHorario_Mensagem->setGeometry(6, 6, 378, 128);
    mmForaHorario_Mensagem->setFrameShape(QFrame::NoFrame);
    mmForaHorario_Mensagem->setFont(Tema::Fonte(15));
    corTexto(mmForaHorario_Mensagem, Tema::Texto);
    // Every change, typed or from setPlainText, goes through mmForaHorario_MensagemChange.
    connect(mmForaHorario_Mensagem, &QPlainTextEdit::textChanged, this, [this] { mmForaHorario_MensagemChange(); });
    btnForaHorario_Mensagem = botao(pnlForaHorario, "Enviar uma mensagem para o suporte ?", QRect(30, 316, 390, 54));
    connect(btnForaHorario_Mensagem, &QPushButton::clicked, this, [this] { btnForaHorario_MensagemClick(); });
    // Placed over the frame and button area (y 158 to 418), which btnForaHorario_MensagemClick
    // hides when it shows this group.
    grpForaHorario_Enviado = new QWidget(pnlForaHorario);
    grpForaHorario_Enviado->setGeometry(0, 158, 450, 260);
    imagem(grpForaHorario_Enviado, "enviado", QRect(193, 10, 64, 64));
    texto(grpForaHorario_Enviado, "Mensagem enviada !", 21, QRect(0, 84, 450, 30), true);
    texto(grpForaHorario_Enviado,
          "Essa mensagem será entregue à equipe de suporte técnico. Assim que iniciar o expediente, eles "
          "entrarão em contato.  :) ",
          16, QRect(30, 120, 390, 80));
    grpForaHorario_Enviado->hide();

    // MAXIMO
    pnlMaximo = novaTela("MAXIMO");
    imagem(pnlMaximo, "maximo", QRect(185, 20, 80, 80));
    texto(pnlMaximo, "Número máximo de usuários atingido!", 21, QRect(0, 112, 450, 30), true);
    texto(pnlMaximo, "Aguarde a nova tentativa de conexão", 16, QRect(0, 148, 450, 24));
    texto(pnlMaximo, "Nova tentativa em:", 16, QRect(0, 196, 450, 24));
    // Shows "02:00" until tmrMaximoTimer rewrites it.
    lblMaximo_Tempo = texto(pnlMaximo, "02:00", 48, QRect(0, 224, 450, 64), true);
    lblMaximo_Tempo->setObjectName("lblMaximo_Tempo");
    corTexto(lblMaximo_Tempo, Tema::Azul);
    btnMaximo_Cancelar = botao(pnlMaximo, "Cancelar ?", areaBotao);
    connect(btnMaximo_Cancelar, &QPushButton::clicked, this, [this] { btnMaximo_CancelarClick(); });

    // FILA
    pnlFila = novaTela("FILA");
    imagem(pnlFila, "fila", QRect(175, 24, 100, 100));
    texto(pnlFila, "Você será atendido em instantes", 24, QRect(0, 140, 450, 34), true);
    texto(pnlFila, "Aguarde, você é o número", 16, QRect(0, 186, 450, 24));
    // Shows "000" until tmrFilaTimer writes the position.
    lblFila_Numero = texto(pnlFila, "000", 48, QRect(0, 214, 450, 64), true);
    lblFila_Numero->setObjectName("lblFila_Numero");
    corTexto(lblFila_Numero, Tema::Azul);
    btnFila_Cancelar = botao(pnlFila, "Cancelar ?", areaBotao);
    connect(btnFila_Cancelar, &QPushButton::clicked, this, [this] { btnFila_CancelarClick(); });

    // QUERAVALIAR
    pnlAvaliacao0 = novaTela("QUERAVALIAR");
    imagem(pnlAvaliacao0, "avaliar", QRect(185, 24, 80, 80));
    texto(pnlAvaliacao0, "Você quer avaliar esse atendimento ?", 21, QRect(0, 118, 450, 30), true);
    texto(pnlAvaliacao0, "* Sua opnião é muito importante para melhorarmos cada vez nosso atendimento :)", 16,
          QRect(margem, 156, largura, 48));
    btnAvaliarSim = botao(pnlAvaliacao0, "Avaliar o atendimento ?", QRect(margem, 248, largura, 54));
    btnAvaliarNao = botao(pnlAvaliacao0, "Não, obrigado - pode concluir !", QRect(margem, 316, largura, 54));

    // AVALIAR
    pnlAvaliacao1 = novaTela("AVALIAR");
    imagem(pnlAvaliacao1, "avaliar", QRect(185, 24, 80, 80));
    texto(pnlAvaliacao1, "Deixe sua avaliação sobre o atendimento *", 21, QRect(0, 118, 450, 30), true);
    // White image buttons with a 2-pixel blue pen on focus and hover. Unlike btnAcessar, they let
    // TButtonPNG build the gray image itself.
    auto figuraBotao = [this](const QString &figura, const QRect &onde) {
        auto *b = new TButtonPNG(pnlAvaliacao1);
        b->setGeometry(onde);
        b->setCorFundo(Qt::white);
        b->setCorHover(Qt::white);
        b->setFocoPenCor(Tema::Azul);
        b->setFocoPenSize(2);
        b->setHoverPenCor(Tema::Azul);
        b->setHoverPenSize(2);
        b->setHoverTipo(TButtonPNGHover::hCor);
        const QImage img = Tema::Imagem(figura, QSize(80, 80));
        b->setPngImageCinzaGerar(true);
        b->setPngImage(img);
        b->setPngImageHover(img);
        return b;
    };
    // The two 121-pixel buttons are centred together: 86 + 121 + 36 + 121 + 86 = 450.
    btnPositivo = figuraBotao("positivo", QRect(86, 176, 121, 103));
    btnNegativo = figuraBotao("negativo", QRect(243, 176, 121, 103));
    texto(pnlAvaliacao1, "* Sua opnião é muito importante para melhorarmos cada vez nosso atendimento :)", 16,
          QRect(margem, 310, largura, 48));

    // PESQUISA
    pnlAvaliacao2 = novaTela("PESQUISA");
    texto(pnlAvaliacao2, "Escolha um dos motivos abaixo  :(", 21, QRect(0, 24, 450, 30), true);
    // Reason buttons are stacked 60 pixels apart, starting at y 76.
    btnPesquisa1 = botao(pnlAvaliacao2, "Fui mal atendido ", QRect(margem, 76, largura, 50));
    btnPesquisa2 = botao(pnlAvaliacao2, "A conexão caiu ou está ruim", QRect(margem, 136, largura, 50));
    btnPesquisa3 = botao(pnlAvaliacao2, "Preciso de outro recurso no sistema", QRect(margem, 196, largura, 50));
    btnPesquisa5 = botao(pnlAvaliacao2, "Fechar sem avaliar o atendimento", QRect(margem, 256, largura, 50));
    texto(pnlAvaliacao2, "Escolhendo um dos motivos, o supervisor da equipe de suporte entrará em contato.", 16,
          QRect(margem, 330, largura, 48));

    // AGUARDE
    pnlAguarde = novaTela("AGUARDE");
    imagem(pnlAguarde, "aguarde", QRect(175, 60, 100, 100));
    texto(pnlAguarde, "Aguarde um instante ...", 24, QRect(0, 186, 450, 34), true);
    lblAguarde_Mensagem = texto(pnlAguarde, "Desconectando do servidor.", 16, QRect(margem, 232, largura, 48));

    // Maps each screen name to its panel, using the same names given to novaTela. Assigning the
    // whole map replaces it, so Montar_Chat's insertion of "CHAT" must come after this.
    FTelas = {{"LOGIN", pnlLogin},         {"ATUALIZAR", pnlAtualizar},  {"ERRO", pnlErro},
              {"EXPIRADO", pnlExpirado},   {"FORAHORARIO", pnlForaHorario}, {"MAXIMO", pnlMaximo},
              {"FILA", pnlFila},           {"QUERAVALIAR", pnlAvaliacao0}, {"AVALIAR", pnlAvaliacao1},
              {"PESQUISA", pnlAvaliacao2}, {"AGUARDE", pnlAguarde}};

    // The title buttons stay above the screens.
    btnMinimizar->raise();
    btnFechar->raise();
}

void TfrmPrincipal::Montar_Chat()
{
    // Unlike the other screens, this one uses a vertical layout instead of fixed positions, so
    // hidden strips give their height to the log.
    pnlChat = novaTela("CHAT");
    FTelas.insert("CHAT", pnlChat);
    auto *coluna = new QVBoxLayout(pnlChat);
    coluna->setContentsMargins(0, 0, 0, 0);
    coluna->setSpacing(0);

    // Builds strips of fixed height; only the log gets a stretch factor.
    auto faixa = [this](int altura) {
        auto *w = new QWidget(pnlChat);
        w->setFixedHeight(altura);
        pintar(w, Qt::white);
        return w;
    };

    // Remote-access request.
    pnlTopo = faixa(66);
    imgAcessoRemoto = imagem(pnlTopo, "acesso", QRect(8, 13, 40, 40));
    lblAcessoRemoto = texto(pnlTopo, "", 13, QRect(56, 6, 200, 54), false, Qt::AlignLeft | Qt::AlignVCenter);
    btnAcessoSim = botao(pnlTopo, "Permitir", QRect(262, 14, 88, 38));
    btnAcessoNao = botao(pnlTopo, "Não permitir", QRect(354, 14, 92, 38));
    // Both consent buttons use a 13-pixel bold font. The refusal button takes Tema::AcessoNao for
    // its focus and hover pen and text.
    for (TButtonPNG *b : {btnAcessoSim, btnAcessoNao})
        b->setFont(Tema::Fonte(13, true));
    btnAcessoNao->setFocoPenCor(Tema::AcessoNao);
    btnAcessoNao->setHoverPenCor(Tema::AcessoNao);
    btnAcessoNao->setFocoFont({Tema::Fonte(13, true), Tema::AcessoNao});
    btnAcessoNao->setHoverFont({Tema::Fonte(13, true), Tema::AcessoNao});
    btnAcessoSim->setFocoFont({Tema::Fonte(13, true), Tema::BotaoFoco});
    btnAcessoSim->setHoverFont({Tema::Fonte(13, true), Tema::BotaoFoco});

    // Phrase banner.
    pnlFrase = faixa(78);
    pintar(pnlFrase, Tema::BotaoHover);
    lblFrase = texto(pnlFrase, "", 14, QRect(14, 6, 421, 41), false, Qt::AlignLeft | Qt::AlignVCenter);
    lblFrase_Link = texto(pnlFrase, "Clique aqui para saber mais", 13, QRect(14, 52, 421, 20), false,
                          Qt::AlignRight | Qt::AlignVCenter, false);
    {
        QFont f = lblFrase_Link->font();
        f.setUnderline(true);
        lblFrase_Link->setFont(f);
        corTexto(lblFrase_Link, Tema::Azul);
        lblFrase_Link->setCursor(Qt::PointingHandCursor);
    }

    // File transfer.
    pnlTransferencia = faixa(71);
    // The sending and receiving icons share one spot. The receiving icon starts hidden, so only
    // the sending one shows at first.
    imgEnviando = imagem(pnlTransferencia, "enviando", QRect(8, 12, 40, 40));
    imgRecebendo = imagem(pnlTransferencia, "recebendo", QRect(8, 12, 40, 40));
    imgRecebendo->hide();
    lblNomeArquivo = texto(pnlTransferencia, "", 14, QRect(56, 8, 270, 22), true, Qt::AlignLeft | Qt::AlignVCenter,
                           false);
    lblRestando = texto(pnlTransferencia, "Restando:", 13, QRect(56, 34, 70, 20), false,
                        Qt::AlignLeft | Qt::AlignVCenter, false);
    lblTempo = texto(pnlTransferencia, "", 13, QRect(128, 34, 200, 20), false, Qt::AlignLeft | Qt::AlignVCenter, false);
    btnCancelar = botao(pnlTransferencia, "Cancelar", QRect(340, 14, 100, 38));
    btnCancelar->setFont(Tema::Fonte(13, true));
    btnCancelar->setFocoFont({Tema::Fonte(13, true), Tema::BotaoFoco});
    btnCancelar->setHoverFont({Tema::Fonte(13, true), Tema::BotaoFoco});
    // A 2-pixel line along the strip's bottom (y 66 of 71). Its inner bar starts at zero width.
    Progresso = new QFrame(pnlTransferencia);
    Progresso->setGeometry(1, 66, 448, 2);
    pintar(Progresso, Qt::white);
    Progresso_Barra = new QFrame(Progresso);
    Progresso_Barra->setGeometry(0, 0, 0, 2);
    pintar(Progresso_Barra, Tema::Azul);

    // Log.
    pnlCentro = new QWidget(pnlChat);
    pintar(pnlCentro, Qt::white);
    auto *centro = new QVBoxLayout(pnlCentro);
    centro->setContentsMargins(6, 4, 2, 4);
    mChatLog = new QTextEdit(pnlCentro);
    // Read-only, so the log accepts no typing.
    mChatLog->setReadOnly(true);
    mChatLog->setFrameShape(QFrame::NoFrame);
    mChatLog->setFont(Tema::Fonte(14));
    mChatLog->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    corTexto(mChatLog, Tema::Log);
    centro->addWidget(mChatLog);

    // Own line and input.
    pnlBottom = faixa(88);
    pintar(pnlBottom, Tema::BotaoHover);
    lblUsuario = texto(pnlBottom, "", 13, QRect(10, 4, 250, 20), true, Qt::AlignLeft | Qt::AlignVCenter, false);
    corTexto(lblUsuario, Tema::Usuario);
    lblDigitando = texto(pnlBottom, "digitando ...", 13, QRect(270, 4, 170, 20), false,
                         Qt::AlignRight | Qt::AlignVCenter, false);
    corTexto(lblDigitando, Tema::Digitando);
    lblDigitando->hide();
    imgChat = imagem(pnlBottom, "chat", QRect(10, 40, 34, 34));
    mmChat = new QPlainTextEdit(pnlBottom);
    mmChat->setObjectName("mmChat");
    mmChat->setGeometry(55, 30, 385, 50);
    mmChat->setFrameShape(QFrame::NoFrame);
    mmChat->setFont(Tema::Fonte(14));
    // The input never shows a vertical scroll bar.
    mmChat->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    // Stacked from the bottom up: input, access request, phrase, transfer;
    // the log takes what is left above them.
    coluna->addWidget(pnlCentro, 1);
    coluna->addWidget(pnlTransferencia);
    coluna->addWidget(pnlFrase);
    coluna->addWidget(pnlTopo);
    coluna->addWidget(pnlBottom);
    // Hidden widgets take no room in the layout, so at first only the input strip shows and the
    // log has 440 − 88 = 352 pixels.
    pnlTopo->hide();
    pnlFrase->hide();
    pnlTransferencia->hide();
}
