// The main window's chrome, screens, switches, fields and keyboard, as a
// person sees them.

#include "app/support/JanelaTeste.h"
#include "app/Tema.h"
#include "services/F_Funcoes_Simples.h"

#include <QRegularExpression>

using namespace guiteste;

namespace {

// Gives each test its own AmbienteJanela, built in SetUp, so every window reads TMPDIR,
// XDG_CACHE_HOME, XDG_CONFIG_HOME and the client configuration from a fresh folder of its own. The
// QTemporaryDir it owns removes that folder when the fixture is destroyed after the test.
class TelasTest : public ::testing::Test
{
protected:
    void SetUp() override { ambiente = std::make_unique<AmbienteJanela>(); }

    // Owns the folder and the variables pointing into it; windows come from its janela(), which
    // stops tmrAbertura, so no test runs the version check unless it asks for it.
    std::unique_ptr<AmbienteJanela> ambiente;
};

// A plain TEST with no fixture, because Janela_Posicao is static and needs no window. The cases
// encode the rule "5 pixels in from the bottom right of the available area": for 1920x1040
// available and a 460x535 window, x = 1920 - 460 - 5 = 1455 and y = 1040 - 535 - 5 = 500.
TEST(JanelaPosicao, DocksAboveTheTaskBarInTheBottomRightCorner)
{
    struct Caso
    {
        QRect tela, disponivel;
        QPoint esperado;
    };
    // The second case has no task bar, so y = 1080 - 535 - 5 = 540. The third adds the monitor's
    // origin: x = 1920 + 1280 - 460 - 5 = 1920 + 815, and y = 994 - 535 - 5 = 454.
    const Caso casos[] = {
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1040), QPoint(1455, 500)},
        {QRect(0, 0, 1920, 1080), QRect(0, 0, 1920, 1080), QPoint(1455, 540)},
        // A second monitor to the right keeps its own origin.
        {QRect(1920, 0, 1280, 1024), QRect(1920, 0, 1280, 994), QPoint(1920 + 815, 454)},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(TfrmPrincipal::Janela_Posicao(c.tela, c.disponivel, QSize(460, 535)), c.esperado);
}

TEST_F(TelasTest, WindowChromeAtStart)
{
    auto j = ambiente->janela();
    EXPECT_EQ(j->size(), QSize(460, 535));
    EXPECT_TRUE(j->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(j->windowTitle(), "SUPORTE (2024.07)");
    EXPECT_EQ(j->lblVersao->text(), "v2024.07");
    EXPECT_EQ(j->Tela_Atual(), "NADA");
    EXPECT_EQ(j->btnFechar->geometry(), QRect(424, 2, 34, 81));
    EXPECT_EQ(j->btnMinimizar->geometry(), QRect(390, 2, 34, 81));
    EXPECT_EQ(j->btnFechar->CorFundo(), QColor(47, 138, 224));
    // grab() renders the widget into an image, so its pixels can be checked without reading the
    // screen. Pixel (200, 10) falls in the title strip and column 0 in the border.
    const QImage foto = j->grab().toImage();
    EXPECT_EQ(QColor(foto.pixel(200, 10)), QColor(79, 167, 207));  // title strip
    EXPECT_EQ(QColor(foto.pixel(0, 300)), QColor(128, 128, 128));  // gray border
    fotografar(j.get(), "tela_NADA");
}

// The plan dates and the hours message are set before any screen is shown, because the EXPIRADO
// and FORAHORARIO captions must contain them exactly, e.g. "de 01/01/2025 a 31/12/2025".
TEST_F(TelasTest, EveryScreenShowsOnlyItsPanelWithItsCaptions)
{
    auto j = ambiente->janela();
    j->FPlanStart = "01/01/2025";
    j->FPlanEnd = "31/12/2025";
    j->FHoursMessage = "Atendimento de segunda a sexta, das 8h às 18h.";
    j->Tela_Erro("Erro na autorização !!!", "O ID ABCD1234 não está habilitado para permitir conexões de suporte.",
                 "LOGIN", "Voltar", true);
    // Showing a screen can start tmrMaximo. Stopping it at once here, and again after each screen
    // change below, keeps the MAXIMO countdown at "00:05" while captions are compared.
    j->tmrMaximo->stop();

    // One screen: its name, the label texts that must be visible inside its panel, and the buttons
    // that must be visible there.
    struct Caso
    {
        QString tela;
        QStringList legendas;
        QList<TButtonPNG *> botoes;
    };
    const QList<Caso> casos = {
        {"LOGIN", {"ID:", "CPF/CNPJ:"}, {j->btnAcessar}},
        {"ATUALIZAR",
         {"Aguarde um instante ...", "Atualizando o programa Suvento para uma versão mais recente !"},
         {}},
        {"EXPIRADO",
         {"Plano de serviços expirado", "Período contratado para atendimento", "de 01/01/2025 a 31/12/2025",
          "Renove agora seu plano",
          "Renove o contrato do seu plano de serviços para acesso ao programa de suporte. Com ele você tem o "
          "benefício do atendimento via telefone, chat e acesso remoto."},
         {j->btnExpirado_Enviar}},
        {"FORAHORARIO",
         {"Fora do horário de atendimento :(", "Atendimento de segunda a sexta, das 8h às 18h."},
         {j->btnForaHorario_Mensagem}},
        {"MAXIMO",
         {"Número máximo de usuários atingido!", "Aguarde a nova tentativa de conexão", "Nova tentativa em:", "00:05"},
         {j->btnMaximo_Cancelar}},
        {"FILA", {"Você será atendido em instantes", "Aguarde, você é o número", "000"}, {j->btnFila_Cancelar}},
        {"CHAT", {}, {}},
        {"QUERAVALIAR",
         {"Você quer avaliar esse atendimento ?",
          "* Sua opnião é muito importante para melhorarmos cada vez nosso atendimento :)"},
         {j->btnAvaliarSim, j->btnAvaliarNao}},
        {"AVALIAR", {"Deixe sua avaliação sobre o atendimento *"}, {j->btnPositivo, j->btnNegativo}},
        {"PESQUISA",
         {"Escolha um dos motivos abaixo  :(",
          "Escolhendo um dos motivos, o supervisor da equipe de suporte entrará em contato."},
         {j->btnPesquisa1, j->btnPesquisa2, j->btnPesquisa3, j->btnPesquisa5}},
        {"AGUARDE", {"Aguarde um instante ...", "Desconectando do servidor."}, {}},
        {"ERRO",
         {"Erro na autorização !!!", "O ID ABCD1234 não está habilitado para permitir conexões de suporte."},
         {j->btnErro_Botao}},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.tela.toStdString());
        // The error screen is the one screen not reached through Tela_Exibir, because it also
        // needs a title, a message, a target and a button caption.
        if (c.tela == "ERRO")
            j->Tela_Erro("Erro na autorização !!!",
                         "O ID ABCD1234 não está habilitado para permitir conexões de suporte.", "LOGIN", "Voltar",
                         true);
        else
            j->Tela_Exibir(c.tela);
        j->tmrMaximo->stop();
        EXPECT_EQ(j->Tela_Atual(), c.tela);
        // Only these five panels are checked for being hidden. Tela_Painel must return a widget
        // for each of them.
        for (const QString outra : {"LOGIN", "ERRO", "FILA", "CHAT", "AGUARDE"}) {
            if (outra != c.tela) {
                EXPECT_FALSE(j->Tela_Painel(outra)->isVisible()) << outra.toStdString();
            }
        }
        QWidget *painel = j->Tela_Painel(c.tela);
        // Every screen's panel must fill the same 450x440 area, starting at y 90, below the
        // 81-pixel-high title buttons.
        EXPECT_EQ(painel->geometry(), QRect(5, 90, 450, 440));
        // mostra matches whole label texts, and only labels visible to the window, so a caption
        // that is hidden or differs by one character fails.
        for (const QString &legenda : c.legendas)
            EXPECT_TRUE(mostra(painel, legenda)) << legenda.toStdString();
        for (TButtonPNG *b : c.botoes) {
            EXPECT_TRUE(b->isVisible());
            // FORAHORARIO is exempt from the enabled check because its send button stays disabled
            // until enough text is typed; see the out-of-hours test below.
            EXPECT_TRUE(b->isEnabled() || c.tela == "FORAHORARIO");
        }
        // The short pause lets pending layout and paint events run before the screenshot.
        pausar(30);
        fotografar(j.get(), "tela_" + c.tela);
    }

    // Button captions, exactly.
    EXPECT_EQ(j->btnAcessar->text(), "Clique aqui para acessar");
    EXPECT_EQ(j->btnExpirado_Enviar->text(), "Enviar solicitação de renovação ?");
    EXPECT_EQ(j->btnForaHorario_Mensagem->text(), "Enviar uma mensagem para o suporte ?");
    EXPECT_EQ(j->btnMaximo_Cancelar->text(), "Cancelar ?");
    EXPECT_EQ(j->btnFila_Cancelar->text(), "Cancelar ?");
    EXPECT_EQ(j->btnAvaliarSim->text(), "Avaliar o atendimento ?");
    EXPECT_EQ(j->btnAvaliarNao->text(), "Não, obrigado - pode concluir !");
    EXPECT_EQ(j->btnPesquisa1->text(), "Fui mal atendido ");
    EXPECT_EQ(j->btnPesquisa2->text(), "A conexão caiu ou está ruim");
    EXPECT_EQ(j->btnPesquisa3->text(), "Preciso de outro recurso no sistema");
    EXPECT_EQ(j->btnPesquisa5->text(), "Fechar sem avaliar o atendimento");
    // The thumbs-up button carries no caption, only its picture at 121x103.
    EXPECT_TRUE(j->btnPositivo->text().isEmpty());
    EXPECT_EQ(j->btnPositivo->size(), QSize(121, 103));

    // "NADA" is the state a new window starts in, and the window must be able to return to it.
    j->Tela_Exibir("NADA");
    EXPECT_EQ(j->Tela_Atual(), "NADA");
}

// QRect::bottom() is top + height - 1, so a bottom of 439 puts the 88-pixel input strip on the
// last row of the 440-pixel-high panel.
TEST_F(TelasTest, ConversationLayoutStacksItsStrips)
{
    auto j = ambiente->janela();
    j->Tela_Exibir("CHAT");
    EXPECT_EQ(j->pnlBottom->height(), 88);
    EXPECT_EQ(j->pnlBottom->geometry().bottom(), 439);
    EXPECT_FALSE(j->pnlTopo->isVisible());
    EXPECT_FALSE(j->pnlFrase->isVisible());
    EXPECT_FALSE(j->pnlTransferencia->isVisible());
    EXPECT_FALSE(j->lblDigitando->isVisible());
    EXPECT_EQ(j->mmChat->size(), QSize(385, 50));
    // The CHAT screen must leave tmrDesktop running.
    EXPECT_TRUE(j->tmrDesktop->isActive());
    // Strips shown later stack from the bottom up: access request right
    // above the input, then phrase, then transfer, the log above them all.
    j->pnlTopo->show();
    j->pnlFrase->show();
    j->pnlTransferencia->show();
    pausar(30);
    // bottom() + 1 == top() means each pair of strips touches with no gap and no overlap.
    EXPECT_EQ(j->pnlTopo->geometry().bottom() + 1, j->pnlBottom->geometry().top());
    EXPECT_EQ(j->pnlFrase->geometry().bottom() + 1, j->pnlTopo->geometry().top());
    EXPECT_EQ(j->pnlTransferencia->geometry().bottom() + 1, j->pnlFrase->geometry().top());
    EXPECT_EQ(j->pnlCentro->geometry().top(), 0);
    // 440 - 88 - 66 - 78 - 71 = 137. The log keeps only what the input strip and the three shown
    // strips leave over, and it stays anchored at the panel's top.
    EXPECT_EQ(j->pnlCentro->height(), 440 - 88 - 66 - 78 - 71);
    fotografar(j.get(), "tela_CHAT_faixas");
}

// Another static method, so no window is needed. Tags in brackets are removed and so is everything
// from "Hint" on, with the spaces around them kept: "[FireDAC][Phys][MySQL] Tabela travada Hint:
// tente depois" becomes " Tabela travada ". A refused connection becomes a fixed message, and text
// with neither tags nor a hint passes through unchanged.
TEST(ErroLimpar, RemovesTagsAndHintsAndRecognisesRefusedConnections)
{
    struct Caso
    {
        QString entrada, saida;
    };
    const Caso casos[] = {
        {"[FireDAC][Phys][MySQL] Tabela travada Hint: tente depois", " Tabela travada "},
        {"Falha [MySQL] no banco", "Falha  no banco"},
        {"Socket Error # 10061 Connection refused.",
         "Não foi possível conectar, verifique sua conexão de internet. Caso persista, entre em contato com o "
         "Atendimento por telefone."},
        {"Sem resposta do servidor de acesso", "Sem resposta do servidor de acesso"},
    };
    for (const Caso &c : casos)
        EXPECT_EQ(TfrmPrincipal::Erro_Limpar(c.entrada), c.saida);
}

TEST_F(TelasTest, ErrorScreenButtonLeadsBackOrEnds)
{
    auto j = ambiente->janela();
    // Starts in a changed state, with the title buttons hidden and the ID frame rose, so the test
    // can show that the button's way back to LOGIN restores both.
    j->Botoes_Titulo(false);
    j->frmID->setCor(Tema::Rosa);
    j->Tela_Erro("Título", "Mensagem [MySQL] Hint x", "LOGIN", "Voltar", true);
    // The message goes through the same cleaning as Erro_Limpar: "Mensagem [MySQL] Hint x" keeps
    // only "Mensagem" and the space before each removed part.
    EXPECT_EQ(j->lblErro_Mensagem->text(), "Mensagem  ");
    EXPECT_TRUE(j->btnErro_Botao->isVisible());
    EXPECT_EQ(j->btnErro_Botao->text(), "Voltar");
    QTest::mouseClick(j->btnErro_Botao, Qt::LeftButton);
    EXPECT_EQ(j->Tela_Atual(), "LOGIN");
    EXPECT_TRUE(j->btnFechar->isVisible());
    EXPECT_TRUE(j->btnMinimizar->isVisible());
    EXPECT_EQ(j->frmID->Cor(), Tema::Prata);
    EXPECT_FALSE(j->Encerrado());

    // When the last argument is false the screen has no button at all.
    j->Tela_Erro("Título", "Mensagem", "LOGIN", "x", false);
    EXPECT_FALSE(j->btnErro_Botao->isVisible());

    // The target "FECHAR" ends the program instead of opening a screen.
    j->Tela_Erro("Título", "Mensagem", "FECHAR", "Cancelar", true);
    QTest::mouseClick(j->btnErro_Botao, Qt::LeftButton);
    EXPECT_TRUE(j->Encerrado());
}

// The files are written before the window exists, because creating the window is what empties the
// work folders. Their path comes from the XDG_CACHE_HOME that AmbienteJanela set.
TEST_F(TelasTest, WorkFoldersAreEmptiedButKeepTheirSubfolders)
{
    const QString trabalho = ambiente->cache + "/KUB/TEMP/SUVENTO/";
    QDir().mkpath(trabalho + "ARQUIVOS/sub");
    for (const QString &f : {trabalho + "velho.zip", trabalho + "ARQUIVOS/Suvento_Update", trabalho + "ARQUIVOS/sub/fica.txt"}) {
        QFile arq(f);
        ASSERT_TRUE(arq.open(QIODevice::WriteOnly));
        arq.write("x");
    }
    auto j = ambiente->janela();
    EXPECT_EQ(j->FWorkFolder, trabalho);
    EXPECT_EQ(j->FFilesFolder, trabalho + "ARQUIVOS/");
    EXPECT_FALSE(QFile::exists(trabalho + "velho.zip"));
    EXPECT_FALSE(QFile::exists(trabalho + "ARQUIVOS/Suvento_Update"));
    // Files directly in the work folder and in ARQUIVOS go, while those inside their subfolders
    // stay.
    EXPECT_TRUE(QFile::exists(trabalho + "ARQUIVOS/sub/fica.txt"));
    // Each folder path must end with '/'.
    EXPECT_TRUE(j->FTempFolder.endsWith('/'));
    EXPECT_TRUE(j->FExeFolder.endsWith('/'));
    EXPECT_TRUE(j->FInboxFolder.endsWith("TRANSFERENCIA/"));
}

TEST_F(TelasTest, CommandLineSwitchesFillTheLogin)
{
    // A stored login that temporary and automatic logins must not use.
    CONFIG_Abrir(ambiente->temp + "/SUPORTE.TXT");
    CONFIG_Gravar("LOGIN", "USUARIO ID", "SAVED001");
    CONFIG_Gravar("LOGIN", "USUARIO CNPJ", "11.222.333/0001-81");
    CONFIG_Salvar();

    struct Caso
    {
        QStringList args;
        // The ID is matched as a regular expression because temporary IDs end in five digits the
        // test cannot predict.
        QString id;  // regular expression
        QString cnpj;
        bool temporario, automatico;
        QString desktop;
    };
    const Caso casos[] = {
        {{"/opt/suvento/suvento"}, "SAVED001", "11.222.333/0001-81", false, false, "NAO"},
        {{"/opt/suvento/suvento", "-DEMO"}, "DEM\\d{5}", "", true, false, "NAO"},
        {{"/opt/suvento/suvento", "-d"}, "TMP\\d{5}", "", true, false, "NAO"},
        {{"/opt/suvento/suvento", "-IDABCD1234"}, "ABCD1234", "", false, true, "NAO"},
        // Pressed by itself too, but the button refuses an ID this short.
        {{"/opt/suvento/suvento", "-IDABC123"}, "ABC123", "", false, true, "NAO"},
        {{"/opt/suvento/suvento", "-sim"}, "SAVED001", "11.222.333/0001-81", false, false, "SIM"},
        // The program's own path is never read as a switch.
        {{"/home/x/-D-DEMO/suvento"}, "SAVED001", "11.222.333/0001-81", false, false, "NAO"},
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        auto j = ambiente->janela(c.args);
        EXPECT_EQ(j->FSavedID, "SAVED001");
        j->Inicializar();
        EXPECT_TRUE(QRegularExpression("^" + c.id + "$").match(j->edtID->text()).hasMatch())
            << j->edtID->text().toStdString();
        EXPECT_EQ(j->edtCNPJ->text(), c.cnpj);
        EXPECT_EQ(j->FTempID, c.temporario);
        EXPECT_EQ(j->FAutoLogin, c.automatico);
        EXPECT_EQ(j->FDesktopState.get(), c.desktop);
        // An 8-character ID from a temporary or automatic switch submits the login by itself. The
        // configured web API is a closed local port, so the window must reach the communication
        // error. "-IDABC123" has only 6 characters and stays on LOGIN with a rose ID frame.
        if ((c.temporario || c.automatico) && j->edtID->text().size() == 8) {
            // Pressed by itself: the (unreachable) web API answers with the error screen.
            EXPECT_TRUE(esperar([&] { return j->Tela_Atual() == "ERRO"; }));
            EXPECT_EQ(j->lblErro_Titulo->text(), "Erro de comunicação !!!");
        } else {
            EXPECT_EQ(j->Tela_Atual(), "LOGIN");
            EXPECT_EQ(j->frmID->Cor(), c.automatico ? Tema::Rosa : Tema::Prata);
        }
    }
}

TEST_F(TelasTest, LoginFieldChecksColourTheFrames)
{
    auto j = ambiente->janela();
    j->Inicializar();
    j->activateWindow();
    // Focus arrives through window activation events, so the test waits for it rather than
    // checking at once.
    ASSERT_TRUE(esperar([&] { return j->edtID->hasFocus(); }));

    // An ID of 7 characters is refused before anything is sent.
    QTest::keyClicks(j->edtID, "abc1234");
    // Typed letters are shown in upper case. After that, a 7-character ID is refused on the spot:
    // the frame turns rose, focus returns to the ID field and the screen stays LOGIN.
    EXPECT_EQ(j->edtID->text(), "ABC1234");
    QTest::keyClicks(j->edtCNPJ, "11.222.333/0001-81");
    QTest::mouseClick(j->btnAcessar, Qt::LeftButton);
    EXPECT_EQ(j->frmID->Cor(), Tema::Rosa);
    EXPECT_EQ(j->Tela_Atual(), "LOGIN");
    EXPECT_TRUE(j->edtID->hasFocus());
    fotografar(j.get(), "tela_LOGIN_id_recusado");

    struct Caso
    {
        QString digitado, mostrado;
        QColor cor;
        bool focoVolta;
    };
    // 11 digits are formatted as a CPF and 14 as a CNPJ when they pass. "12345678900" has a CPF's
    // length but other final digits: its frame turns rose and focus goes back to the field. 12
    // digits turn the frame rose but let the focus leave.
    const Caso casos[] = {
        {"12345678909", "123.456.789-09", Tema::Prata, false},
        {"12345678900", "12345678900", Tema::Rosa, true},
        {"123456789012", "123456789012", Tema::Rosa, false},
        {"11222333000181", "11.222.333/0001-81", Tema::Prata, false},
        {"abc", "", Tema::Rosa, false},  // letters are not typed at all
    };
    for (const Caso &c : casos) {
        SCOPED_TRACE(c.digitado.toStdString());
        j->edtCNPJ->setFocus();
        ASSERT_TRUE(esperar([&] { return j->edtCNPJ->hasFocus(); }));
        j->edtCNPJ->clear();
        QTest::keyClicks(j->edtCNPJ, c.digitado);
        // The check runs when the field loses focus. The pause lets the focus-out handling finish
        // before the frame colour is read.
        j->edtID->setFocus();
        pausar(20);
        EXPECT_EQ(j->edtCNPJ->text(), c.mostrado);
        EXPECT_EQ(j->frmCNPJ->Cor(), c.cor);
        EXPECT_EQ(j->edtCNPJ->hasFocus(), c.focoVolta);
    }

    // Leaving the ID field with 8 characters turns its frame silver.
    j->edtID->setFocus();
    j->edtID->setText("ABCD1234");
    j->edtCNPJ->setFocus();
    pausar(20);
    EXPECT_EQ(j->frmID->Cor(), Tema::Prata);
}

TEST_F(TelasTest, ArrowsAndEnterMoveTheFocus)
{
    auto j = ambiente->janela();
    j->Inicializar();
    j->activateWindow();
    ASSERT_TRUE(esperar([&] { return j->edtID->hasFocus(); }));
    QTest::keyClick(j->edtID, Qt::Key_Down);
    EXPECT_TRUE(j->edtCNPJ->hasFocus());
    QTest::keyClick(j->edtCNPJ, Qt::Key_Up);
    EXPECT_TRUE(j->edtID->hasFocus());
    // In the login fields Return moves to the next field instead of submitting, so the screen
    // stays LOGIN.
    QTest::keyClick(j->edtID, Qt::Key_Return);
    EXPECT_TRUE(j->edtCNPJ->hasFocus());
    EXPECT_EQ(j->Tela_Atual(), "LOGIN");

    // Enter inside the out-of-hours memo makes a new line there.
    j->Tela_Exibir("FORAHORARIO");
    // Showing FORAHORARIO puts the focus in its memo by itself; there, Return inserts a line
    // break.
    ASSERT_TRUE(esperar([&] { return j->mmForaHorario_Mensagem->hasFocus(); }));
    QTest::keyClicks(j->mmForaHorario_Mensagem, "ola");
    QTest::keyClick(j->mmForaHorario_Mensagem, Qt::Key_Return);
    EXPECT_TRUE(j->mmForaHorario_Mensagem->hasFocus());
    EXPECT_EQ(j->mmForaHorario_Mensagem->toPlainText(), "ola\n");
}

TEST_F(TelasTest, OutOfHoursMemoDropsItsHintAndEnablesSending)
{
    auto j = ambiente->janela();
    j->FHoursMessage = "Volte amanhã.";
    j->Tela_Exibir("FORAHORARIO");
    j->activateWindow();
    // The memo starts with a hint as its text and the send button disabled.
    EXPECT_EQ(j->mmForaHorario_Mensagem->toPlainText(), "Digite a mensagem aqui ...");
    EXPECT_FALSE(j->btnForaHorario_Mensagem->isEnabled());
    EXPECT_FALSE(j->grpForaHorario_Enviado->isVisible());
    ASSERT_TRUE(esperar([&] { return j->mmForaHorario_Mensagem->hasFocus(); }));

    QTest::keyClicks(j->mmForaHorario_Mensagem, "a");
    // The first keystroke replaces the hint, leaving only "a" with the cursor after it.
    EXPECT_EQ(j->mmForaHorario_Mensagem->toPlainText(), "a");
    EXPECT_EQ(j->mmForaHorario_Mensagem->textCursor().position(), 1);
    EXPECT_FALSE(j->btnForaHorario_Mensagem->isEnabled());
    QTest::keyClicks(j->mmForaHorario_Mensagem, " b");
    // "a b" is still too short to send; the next character enables the button.
    EXPECT_FALSE(j->btnForaHorario_Mensagem->isEnabled());
    QTest::keyClicks(j->mmForaHorario_Mensagem, "c");
    EXPECT_TRUE(j->btnForaHorario_Mensagem->isEnabled());

    // The hint is cut out even from set text. In this case the line breaks go too, so
    // "Oi\n<hint>tudo\nbem" becomes "Oitudobem".
    j->mmForaHorario_Mensagem->setPlainText("Oi\nDigite a mensagem aqui ...tudo\nbem");
    EXPECT_EQ(j->mmForaHorario_Mensagem->toPlainText(), "Oitudobem");
    EXPECT_TRUE(j->btnForaHorario_Mensagem->isEnabled());
    fotografar(j.get(), "tela_FORAHORARIO_digitado");
}

TEST_F(TelasTest, BusyScreenHidesTheTitleButtonsAndCancelReturns)
{
    auto j = ambiente->janela();
    // The MAXIMO screen hides the title buttons and starts its countdown at 00:05 with tmrMaximo
    // running.
    j->Tela_Exibir("MAXIMO");
    EXPECT_EQ(j->lblMaximo_Tempo->text(), "00:05");
    EXPECT_FALSE(j->btnFechar->isVisible());
    EXPECT_FALSE(j->btnMinimizar->isVisible());
    EXPECT_TRUE(j->tmrMaximo->isActive());
    // Cancel stops the countdown and returns to LOGIN with the title buttons shown again.
    QTest::mouseClick(j->btnMaximo_Cancelar, Qt::LeftButton);
    EXPECT_FALSE(j->tmrMaximo->isActive());
    EXPECT_EQ(j->Tela_Atual(), "LOGIN");
    EXPECT_TRUE(j->btnFechar->isVisible());
}

TEST_F(TelasTest, SoundWithoutItsFileDoesNothingAndClosingEnds)
{
    auto j = ambiente->janela();
    // No sound file exists in the test folder, and playing must still return without error.
    j->Som_Tocar();
    j->Alerta_Iniciar();
    // The alert timer must stop by itself, and the test expects it to have counted to 5 by then.
    EXPECT_TRUE(esperar([&] { return !j->tmrAlerta->isActive(); }));
    EXPECT_EQ(j->FAlertaContador, 5);
    QTest::mouseClick(j->btnFechar, Qt::LeftButton);
    EXPECT_TRUE(j->Encerrado());
}

TEST_F(TelasTest, TrayMenuEndsTheProgram)
{
    auto j = ambiente->janela();
    EXPECT_EQ(j->mmTerminar->text(), "Encerrar programa Suvento");
    // Triggering the tray menu action directly ends the program just as the close button does.
    j->mmTerminar->trigger();
    EXPECT_TRUE(j->Encerrado());
}

} // namespace
