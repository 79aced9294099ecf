// Login screen: field checks and the login chain against the web API.

#include "app/F_Principal.h"

#include "app/Tema.h"
#include "log/Log.h"
#include "services/ClientConfig.h"
#include "services/F_Api.h"
#include "services/F_Funcoes_Simples.h"

namespace {

// A refusal shown with the authorisation title.
class ERecusa : public std::runtime_error
{
public:
    // Mensagem keeps the refusal as a QString for the error screen; since ERecusa is also a
    // runtime_error, LOGIN_Autorizar must catch it ahead of std::exception or it would be shown
    // with the communication title.
    explicit ERecusa(const QString &msg)
        : std::runtime_error(msg.toStdString())
        , Mensagem(msg)
    {
    }
    QString Mensagem;
};

// The plan was found expired; the caller shows its screen.
struct EExpirado
{
};

// DD/MM/YYYY, backslashes removed; a bad date is an error of the chain.
QDate dataLer(const QString &strData)
{
    // Backslashes are dropped before parsing, so a value written with a backslash before each
    // slash still reads as a plain date.
    QString t = strData;
    t.remove('\\');
    t = Texto_Aparar(t);
    // The d/M/yyyy format accepts both one- and two-digit days and months.
    const QDate d = QDate::fromString(t, "d/M/yyyy");
    // An empty or malformed date throws rather than returning an invalid QDate, so a bad date in a
    // reply stops the login chain instead of skewing the expiry comparison.
    if (!d.isValid())
        throw EApi(QStringLiteral("Data inválida: '%1'").arg(t).toStdString());
    return d;
}

// The CPF/CNPJ field's check: refused for having no digits or a count that
// is neither a CPF's nor a CNPJ's, refused for its check digits, or
// accepted with its mask.
struct TCnpjVerificado
{
    enum { Recusado, DigitoErrado, Aceito } Estado = Recusado;
    QString Mascara;
};

TCnpjVerificado cnpjVerificar(const QString &strTexto)
{
    TCnpjVerificado r;
    const QString digitos = Texto_Numeros(strTexto);
    // Only 11 digits (CPF) or 14 digits (CNPJ) go on to validation; empty text or, say, 12 digits
    // returns Recusado with an empty Mascara.
    if (digitos.size() != 11 && digitos.size() != 14)
        return r;
    const bool cpf = digitos.size() == 11;
    // The masked text, not the typed text, is what gets validated and later written back into the
    // field.
    r.Mascara = cpf ? CPF_Mascara(strTexto, true) : CNPJ_Mascara(strTexto, true);
    QString erro;
    bool valido = false;
    try {
        valido = cpf ? CPF_Validar(r.Mascara, erro) : CNPJ_Validar(r.Mascara, erro);
    } catch (const EConversao &) {
        valido = false;
    }
    r.Estado = valido ? TCnpjVerificado::Aceito : TCnpjVerificado::DigitoErrado;
    return r;
}

} // namespace

void TfrmPrincipal::edtIDSair()
{
    // Uses the same threshold as btnAcessarClick: the ID is accepted only when Texto_Tamanho is
    // above 7.
    frmID->setCor(Texto_Tamanho(edtID->text()) > 7 ? Tema::Prata : Tema::Rosa);
}

void TfrmPrincipal::edtCNPJSair()
{
    const TCnpjVerificado c = cnpjVerificar(edtCNPJ->text());
    // A refused number only turns pink, so the person can still leave the field; wrong check
    // digits also pull the focus back.
    if (c.Estado == TCnpjVerificado::Recusado) {
        frmCNPJ->setCor(Tema::Rosa);
        return;
    }
    if (c.Estado == TCnpjVerificado::DigitoErrado) {
        frmCNPJ->setCor(Tema::Rosa);
        // Back into the field once the focus change that left it is over.
        QTimer::singleShot(0, edtCNPJ, [this] { edtCNPJ->setFocus(); });
        return;
    }
    // An accepted number is replaced by its mask, so later reads of the field see the masked form.
    edtCNPJ->setText(c.Mascara);
    frmCNPJ->setCor(Tema::Prata);
}

void TfrmPrincipal::btnAcessarClick()
{
    // While FOcupado is set, repeated clicks are ignored.
    if (FOcupado)
        return;
    if (Texto_Tamanho(edtID->text()) <= 7) {
        frmID->setCor(Tema::Rosa);
        edtID->setFocus();
        return;
    }
    frmID->setCor(Tema::Prata);
    // The CNPJ field is only required without a temporary ID and without auto-login; it then needs
    // more than 10 characters.
    if (!FTempID && !FAutoLogin) {
        if (Texto_Tamanho(edtCNPJ->text()) <= 10) {
            frmCNPJ->setCor(Tema::Rosa);
            edtCNPJ->setFocus();
            return;
        }
        frmCNPJ->setCor(Tema::Prata);
    }
    // A number refused for its check digits never leaves, however quickly
    // the button followed the field (the focus goes back only afterwards).
    if (!FTempID && cnpjVerificar(edtCNPJ->text()).Estado == TCnpjVerificado::DigitoErrado) {
        frmCNPJ->setCor(Tema::Rosa);
        edtCNPJ->setFocus();
        return;
    }
    // With auto-login, an empty or oddly sized number is Recusado rather than DigitoErrado, so it
    // still reaches Conexao_Iniciar.
    Conexao_Iniciar();
}

bool TfrmPrincipal::LOGIN_Autorizar()
{
    // Both texts are read once, so every request in the chain uses the same values.
    const QString id = edtID->text();
    const QString cnpjDigitado = edtCNPJ->text();
    qCInfo(lcApp).noquote() << QStringLiteral("login of ID %1%2").arg(id, FTempID ? " (temporary)" : "");

    // All login results are reset before any request, so a failed or repeated login never leaves
    // values from an earlier attempt; FServerNumber returns to 4 and FServerDate to today.
    FCustomerID.clear();
    FCompanyCode.clear();
    FCompanyName.clear();
    FCompanyEmail.clear();
    FPlan.clear();
    FPlanStart.clear();
    FPlanEnd.clear();
    FCompanyCNPJ.clear();
    FIDEnabled = false;
    FServerNumber = 4;
    FHost.clear();
    FGatewayPort.clear();
    FGatewayKey.clear();
    FStatusPort.clear();
    FExpiryEmail.clear();
    FServerActive = false;
    FHoursMessage.clear();
    FNoOperatorMessage.clear();
    FUserLimit = 0;
    FWaitLimit = 0;
    FWaitTime = 0;
    FServerDate = QDate::currentDate();
    FProtocol = 0;
    FProtocolTime.clear();
    FProtocolDate = QDate();
    FMailHost.clear();
    FMailUser.clear();
    FMailPassword.clear();
    FMailFrom.clear();
    FMailPort = 0;
    FMailAuth = 0;

    // One request off the window's thread; refusals by the reply's status
    // or envelope become ERecusa.
    auto chamar = [this](const QString &recurso, const QStringList &campos) -> TApiDados {
        // Executar_Fora default-constructs its result, so this reply holder needs member defaults.
        struct R
        {
            bool ok = false;
            QString resposta;
        };
        // The pointer to FEncerrando lets API_Enviar give up when the program ends. Executar_Fora
        // then raises EEncerrado, which none of this method's catches match, so it reaches the
        // caller's Fluxo.
        const std::atomic<bool> *encerrando = Cancelamento();
        const R r = Executar_Fora([&] {
            R res;
            res.ok = API_Enviar(ClientConfig::instance().apiBaseUrl(), recurso, campos, res.resposta, 0, encerrando);
            return res;
        });
        // A transport failure puts the response text after the message; a reply whose envelope
        // type is ERRO is refused with its own message.
        if (!r.ok)
            throw ERecusa("Não foi possível comunicar: " + r.resposta);
        if (API_Tipo(r.resposta) == "ERRO")
            throw ERecusa(API_Mensagem(r.resposta));
        return API_Dados(r.resposta);
    };

    try {
        // Mail settings.
        {
            // Mail settings come first and depend only on the ID: the cnpj is empty and the token
            // is built from the ID alone.
            const auto d = chamar("index.php/api/info_servidor_email",
                                  {"id=" + id, "cnpj=", "token=" + API_Token(id, QString()).toLower()});
            FMailHost = d.Protegido("host");
            FMailUser = d.Protegido("usuario");
            FMailPassword = d.Protegido("senha");
            FMailFrom = d.Protegido("email");
            FMailPort = d.ProtegidoNumero("porta", 4);
            FMailAuth = d.ProtegidoNumero("autenticacao", 1);
        }

        // Temporary IDs skip the company lookup. If an ID contains both markers, DEM wins because
        // it is checked second. The CNPJ stays empty for the server request.
        if (FTempID) {
            FCustomerID = id;
            if (id.contains("TMP"))
                FCompanyName = "PRIMEIRO ACESSO DO CLIENTE";
            if (id.contains("DEM"))
                FCompanyName = "DEMONSTRACAO DO SISTEMA";
            FCompanyCNPJ.clear();
        } else {
            // Company and plan.
            const bool digitado = !cnpjDigitado.isEmpty();
            const auto d = chamar("index.php/api/aux2_ler",
                                  {"id=" + id, "cnpj=" + (digitado ? cnpjDigitado : QString()),
                                   "token=" + API_Token2(id, digitado ? cnpjDigitado : QString()).toLower()});
            FPlanStart = d.Data("data_inicial");
            FPlanEnd = d.Data("data_final");
            FCompanyCode = d.Texto("codigo");
            FCompanyName = d.Protegido("nome");
            FCompanyEmail = d.Protegido("email");
            FPlan = d.Protegido("classificacao");
            FServerNumber = 4;
            FIDEnabled = d.Flag("ativo");
            FCompanyCNPJ = d.Protegido("cnpj");
            FCustomerID = id;

            // An empty CNPJ in the reply means not found; this is checked before the enabled flag.
            if (FCompanyCNPJ.isEmpty())
                throw ERecusa("O ID ou CNPJ digitados não foram encontrados no servidor de suporte.");
            if (!FIDEnabled)
                throw ERecusa("O ID " + id + " não está habilitado para permitir conexões de suporte.");
        }

        // Support server.
        FServerNumber = 4;
        {
            // This request sends the CNPJ returned by the server, not the typed one, and it is
            // empty for temporary IDs.
            const auto d = chamar("index.php/api/quimo_servidor",
                                  {"id=" + id, "cnpj=" + FCompanyCNPJ,
                                   "token=" + API_Token(id, FCompanyCNPJ).toLower(), "versao=" + FVersion});
            FHost = d.Protegido("host_ip");
            FGatewayPort = d.ProtegidoNumeroTexto("gateway_porta", 5);
            FGatewayKey = d.Protegido("gateway_senha");
            FStatusPort = d.ProtegidoNumeroTexto("tcp_porta", 5);
            FExpiryEmail = d.Protegido("expira_email");
            d.Texto("expira_prazo");
            FServerActive = d.Flag("ativo");
            FHoursMessage = d.Protegido("mensagem_horario");
            FNoOperatorMessage = d.Protegido("sem_operador");
            FUserLimit = d.Inteiro("limite_usuario");
            FWaitLimit = d.Inteiro("limite_espera");
            FWaitTime = d.Inteiro("tempo_espera");
            // Both dates pass through dataLer, so a malformed server or protocol date ends the
            // chain before anything is saved.
            FServerDate = dataLer(d.Data("data_servidor"));
            FProtocol = d.Inteiro("protocolo");
            FProtocolTime = d.Texto("protocolo_hora");
            FProtocolDate = dataLer(d.Data("protocolo_data"));
        }

        qCInfo(lcApp).noquote() << QStringLiteral("support server %1: status port %2, gateway port %3, user limit %4, "
                                                  "protocol %5")
                                       .arg(FHost, FStatusPort.trimmed(), FGatewayPort.trimmed())
                                       .arg(FUserLimit)
                                       .arg(FProtocol);
        // Temporary IDs skip the blocked-server and expiry checks and save nothing.
        if (!FTempID) {
            if (!FServerActive)
                throw ERecusa("O servidor configurado para o ID " + id + " está bloqueado.");
            // An expired plan goes to the renewal offer instead of the queue.
            if (FServerDate > dataLer(FPlanEnd))
                throw EExpirado();

            // The ID and CNPJ are saved only after every check has passed, and each is written
            // only when Texto_Preenchido accepts it.
            CONFIG_Abrir(FTempFolder + "SUPORTE.TXT");
            if (Texto_Preenchido(id))
                CONFIG_Gravar("LOGIN", "USUARIO ID", id);
            if (Texto_Preenchido(cnpjDigitado))
                CONFIG_Gravar("LOGIN", "USUARIO CNPJ", cnpjDigitado);
            CONFIG_Salvar();
        }
        return true;
    } catch (const ERecusa &e) {
        // EEncerrado derives from nothing shown here, so it passes all three catches untouched.
        Tela_Erro("Erro na autorização !!!", e.Mensagem, "LOGIN", "Voltar", true);
    } catch (const EExpirado &) {
        qCInfo(lcApp).noquote()
            << QStringLiteral("plan ended on %1, server date %2").arg(FPlanEnd, FServerDate.toString("dd/MM/yyyy"));
        Tela_Exibir("EXPIRADO");
    } catch (const std::exception &e) {
        Tela_Erro("Erro de comunicação !!!", "Não foi possível conectar ao servidor: " + QString::fromUtf8(e.what()),
                  "LOGIN", "Voltar", true);
    }
    // Reached only after a handled failure has already switched the screen; true is returned only
    // past every check.
    return false;
}
