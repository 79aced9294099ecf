#pragma once

// The conversation on the "CHAT" screen: the chat module's new rooms, the
// chat bridge myUI, the chat log and its format, the input with Enter and
// the typing signal, the phrase banner, the attention alert and the table
// of participants.

#include "portal/rdpChatUI.h"

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class QUrl;
class TfrmPrincipal;
class TRdUserChatField;

class TConversa : public QObject
{
    Q_OBJECT

public:
    // Wires the input, the banner's link and tmrLimparChat.
    explicit TConversa(TfrmPrincipal &janela);
    ~TConversa() override;

    // The session's chat module (none: no conversation can open).
    void Modulo_Ligar(TRdPChat *modulo);

    // The handlers of the module and of myUI.
    void PChatNewUI(const QString &user);
    void myUIInit();
    void myUIOpen();
    void myUICloseOrError();
    void myUIMessage();

    // Writes to the chat log; intTipo 0 for own messages, 1 for another
    // participant's.
    void Chat_Adicionar(const QString &strUsuario, const QString &strTexto, int intTipo);
    void Usuario_Adicionar(const QString &strUsuario);
    void Usuario_Remover(const QString &strUsuario);

    // Enter in mmChat: sends what was typed; false when there was nothing.
    bool Enviar();
    // Every change of mmChat's text: the typing signal.
    void mmChatChange();
    // The banner's link.
    void lblFrase_LinkClick();
    // SERVIDOR_Desconectar: the room is closed for this support call.
    void Fechar();

    // The display name of a gateway user name: field 3 of the part before
    // any "#" (Texto_Campo); where that is blank, the whole name.
    static QString Nome_Exibir(const QString &strUsuario);
    // Only web addresses are handed to the system's handler.
    static bool Endereco_Permitido(const QUrl &endereco);

    TRdPChatUI &myUI() { return FUI; }
    bool FReady = false;
    TRdUserChatField *FMe = nullptr;
    // One element per other participant; the flag says present.
    struct Participante
    {
        bool presente = false;
        TRdUserChatField *elemento = nullptr;
    };
    QMap<QString, Participante> FOthers;
    int FOtherCnt = 0;
    QStringList FUserList;
    QString FLastUser;
    QString FPhraseLink;

    // Opens an allowed address; the default hands it to the system.
    std::function<void(const QUrl &)> OnAbrirEndereco;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Frase_Exibir(const QString &strTexto);
    void Log_Mudou();
    void Atencao();
    void Participantes_Liberar();
    TRdUserChatField *novoElemento();
    void Eu_Preparar(const QString &nome);

    TfrmPrincipal &FJanela;
    TRdPChatUI FUI;
    // Parent of the line elements: never shown.
    QWidget *FGuarda = nullptr;
};
