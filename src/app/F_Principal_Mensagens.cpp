// Messages to the support team: out-of-hours message and plan renewal.

#include "app/F_Principal.h"

#include "services/F_Funcoes_Simples.h"

namespace {
const QString kDica = QStringLiteral("Digite a mensagem aqui ...");
}

// Gathers the form's mail settings into one TMailConfig value. Both send methods build it before
// sending and pass it to EMAIL_Enviar, so the send reads none of the form's fields itself.
TMailConfig TfrmPrincipal::Email_Config() const
{
    TMailConfig c;
    c.FMailHost = FMailHost;
    c.FMailPort = FMailPort;
    c.FMailUser = FMailUser;
    c.FMailPassword = FMailPassword;
    c.FMailAuth = FMailAuth;
    c.FMailFrom = FMailFrom;
    return c;
}

void TfrmPrincipal::mmForaHorario_MensagemChange()
{
    // setPlainText below raises textChanged again, which calls this method again. The flag makes
    // that nested call return at once, so the text is not stripped a second time.
    if (FMemoMudando)
        return;
    QString texto = mmForaHorario_Mensagem->toPlainText();
    // The first keystroke lands beside the hint, so the hint and every line break are stripped and
    // the caret is put back at the end. For example, the hint plus a typed "O" becomes just "O".
    if (texto.contains(kDica)) {
        texto.remove(kDica);
        texto.remove("\r\n");
        texto.remove('\n');
        FMemoMudando = true;
        mmForaHorario_Mensagem->setPlainText(texto);
        mmForaHorario_Mensagem->moveCursor(QTextCursor::End);
        FMemoMudando = false;
    }
    // Sending is allowed only when the hint is gone and Texto_Tamanho of the text is above 3.
    btnForaHorario_Mensagem->setEnabled(!texto.contains(kDica) && Texto_Tamanho(texto) > 3);
}

void TfrmPrincipal::btnForaHorario_MensagemClick()
{
    btnFechar->setEnabled(false);
    btnMinimizar->setEnabled(false);
    const QString legenda = btnForaHorario_Mensagem->text();
    btnForaHorario_Mensagem->setText("Enviando ...");
    // Paints the disabled title buttons and the "Enviando ..." caption before the send starts.
    repaint();

    QString mensagem = mmForaHorario_Mensagem->toPlainText();
    // The editor ends lines with a bare line feed. They are turned into CR LF to match the header
    // lines, so "a\nb" goes out as "a\r\nb".
    mensagem.replace("\n", "\r\n");
    const QString corpo = "SUVENTO - Mensagem para o suporte\r\n\r\nEmpresa .: " + FCompanyName
        + "\r\nCNPJ.....: " + FCompanyCNPJ + "\r\nID ......: " + FCustomerID + "\r\nPlano ...: " + FPlan
        + "\r\nPeriodo .: " + FPlanStart + " - " + FPlanEnd + "\r\n\r\nMensagem : " + mensagem + "\r\n";
    const TMailConfig config = Email_Config();
    // This is the same flag that SERVIDOR_Conectar's workers read to give up. It is handed to the
    // send together with the config.
    const std::atomic<bool> *encerrando = Cancelamento();
    // The outcome is not shown: the confirmation follows either way.
    Fluxo([&] {
        Executar_Fora([&] {
            QString erro;
            EMAIL_Enviar(config, "Mensagem para a equipe de suporte", corpo, "TEXTO", erro, encerrando);
        });
    });
    // The window closed meanwhile: nothing more to show.
    if (FEncerrando)
        return;

    // The editor, its frame and the button give way to the "sent" group that sits in their place.
    mmForaHorario_Mensagem->hide();
    frmForaHorario->hide();
    btnForaHorario_Mensagem->hide();
    grpForaHorario_Enviado->show();

    btnFechar->setEnabled(true);
    btnMinimizar->setEnabled(true);
    btnForaHorario_Mensagem->setText(legenda);
    repaint();
}

void TfrmPrincipal::btnExpirado_EnviarClick()
{
    btnFechar->setEnabled(false);
    btnMinimizar->setEnabled(false);
    const QString legenda = btnExpirado_Enviar->text();
    btnExpirado_Enviar->setText("Enviando ...");
    repaint();

    // The values come from the web API and the typed ID: escaped so that
    // none of them can add markup to the message.
    auto h = [](const QString &v) { return v.toHtmlEscaped(); };
    // Carries the same fields as the out-of-hours text message, without the customer's message. It
    // puts <br> between lines and is sent with the "HTML" format instead of "TEXTO".
    const QString corpo = QStringLiteral("<!DOCTYPE html>\r\n"
                                         "<html lang=\"pt-BR\">\r\n"
                                         "   <head>\r\n"
                                         "      <title>Solicitacao Norvalis</title>\r\n"
                                         "   </head>\r\n"
                                         "   <body>\r\n"
                                         "        <p>SUVENTO - Solicitacao de renovacao<br><br>Empresa .: ")
        + h(FCompanyName) + "<br>" + "CNPJ.....: " + h(FCompanyCNPJ) + "<br>" + "ID ......: " + h(FCustomerID)
        + "<br>" + "Plano ...: " + h(FPlan) + "<br>" + "Periodo .: " + h(FPlanStart) + " - " + h(FPlanEnd) + "<br>"
        + "\r\n</p>\r\n   </body>\r\n</html>\r\n";
    const TMailConfig config = Email_Config();
    const std::atomic<bool> *encerrando = Cancelamento();
    Fluxo([&] {
        Executar_Fora([&] {
            QString erro;
            EMAIL_Enviar(config, "Solicitação de renovação de plano", corpo, "HTML", erro, encerrando);
        });
    });
    if (FEncerrando)
        return;

    // The offer group is swapped for the "sent" group that shares its rectangle.
    grpExpirado_Oferta->hide();
    grpExpirado_Enviado->show();

    btnFechar->setEnabled(true);
    btnMinimizar->setEnabled(true);
    btnExpirado_Enviar->setText(legenda);
    repaint();
}
