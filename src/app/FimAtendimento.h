#pragma once

// The end of a support call: the window's close button, the tray's
// "Encerrar programa Suvento" and the status server's end request stop the
// gateway and the polling thread, store the conversation's history through
// the web API, offer the three rating screens, store the rating and end the
// program.
//
// Both uploads run off the window's thread with a time limit
// (TTempos::EnvioLimite); a failed or late upload is lost and never keeps
// the program from ending. While one runs, a request to end the program
// waits for it, and no second upload or rating starts.

#include <QObject>
#include <QString>
#include <QStringList>

class TfrmPrincipal;

class TFimAtendimento : public QObject
{
    Q_OBJECT

public:
    // Wires btnFechar, mmTerminar, tmrEncerrar and the rating screens'
    // buttons of the window.
    explicit TFimAtendimento(TfrmPrincipal &janela);

    // The connect step starts a support call: no history stored yet.
    void Atendimento_Iniciar();

    void btnFecharClick();
    void mmTerminarClick();
    void tmrEncerrarTimer();
    void btnAvaliarSimClick();
    void btnAvaliarNaoClick();
    void btnPositivoClick();
    void btnNegativoClick();
    void btnPesquisa1Click();
    void btnPesquisa2Click();
    void btnPesquisa3Click();
    void btnPesquisa5Click();

    // The wait screen, the history upload (once per support call), and
    // FHistorySaved.
    void HISTORICO_Salvar();
    // The history upload alone.
    void HISTORICO_Enviar();
    // The rating upload; nothing while FRating is below 0.
    void AVALIACAO_Enviar();
    // Ends with a reason of the "PESQUISA" screen.
    void AVALIACAO_Concluir(const QString &strMotivo);

    // Asked by Programa_Encerrar: true while an upload runs; the program
    // then ends as soon as it returned.
    bool Encerrar_Adiar();
    bool Enviando() const { return FEnviando; }

    // The fields of the two uploads, in their order ("name=value").
    QStringList HISTORICO_Campos() const;
    QStringList AVALIACAO_Campos() const;

    // Rating values.
    bool FHistorySaved = false;
    int FRating = -1;  // -1 none, 1 negative, 5 positive or closed without rating
    QString FRatingText;

private:
    bool Avaliando() const;
    // One upload to the web API's resource; errors are passed over.
    void Enviar(const QString &strRecurso, const QStringList &lstCampos);
    // True when a click must be passed over: an upload runs or the program
    // has ended.
    bool Ocupado() const;

    TfrmPrincipal &FJanela;
    bool FEnviando = false;
    bool FEncerrarPendente = false;
};
