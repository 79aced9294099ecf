/*
 * Implements the fake web API. handle strips the query and routes POSTs under the API prefix to
 * resource and GETs and HEADs under the download prefix to download. resource logs the call and
 * applies any configured fault (a delay, a canned reply or both). It then parses the urlencoded
 * form and answers one of six resources from one snapshot of the settings and server date. Answers
 * use the JSON envelope, text values go through protect, and most resources check an MD5 request
 * token. download serves files from the configured folder with the configured framing and an
 * optional number of bytes cut from the end.
 */
#include "WebApi.h"

#include <thread>

#include "Json.h"
#include "Records.h"
#include "State.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

namespace devstack {

namespace {

// Files above 512 MiB are refused with a 500 instead of being read into memory.
constexpr qint64 kMaxDownload = 512ll * 1024 * 1024;

using Fields = QList<FormField>;

// When a name repeats, the first match wins. present distinguishes an empty value from an absent
// field.
QString field(const Fields &fields, const QString &name, bool *present = nullptr)
{
    for (const auto &f : fields)
        if (f.name == name) {
            if (present)
                *present = true;
            return f.value;
        }
    if (present)
        *present = false;
    return {};
}

// Missing required fields make the request malformed (HTTP 400), unlike a
// wrong token, which the API answers with its own error envelope.
std::optional<HttpResponse> requireFields(const Fields &fields, std::initializer_list<const char *> names)
{
    // Reports only the first missing name, in the order listed.
    for (const char *n : names) {
        bool present = false;
        field(fields, QString::fromLatin1(n), &present);
        if (!present)
            return HttpResponse::text(400, QStringLiteral("Campo ausente: %1").arg(QString::fromLatin1(n)));
    }
    return std::nullopt;
}

QString digits(const QString &s)
{
    QString out;
    for (QChar c : s)
        if (c >= '0' && c <= '9')
            out += c;
    return out;
}

// Dates as the API writes them: escaped slashes that survive JSON decoding,
// which the client strips.
QString apiDate(const QDate &d)
{
    // Example: 5 March 2024 gives the text 05\/03\/2024, with a backslash before each slash.
    return d.toString(QStringLiteral("dd/MM/yyyy")).replace('/', QStringLiteral("\\/"));
}

QByteArray envelope(const QString &tipo, const QString &mensagem, const JsonObject &dados)
{
    // "RETORNO_Mensagem" goes out as raw UTF-8: the client reads it from the
    // full text. The data members are escaped to ASCII.
    QByteArray out = "{\"RETORNO_Tipo\":" + jsonString(tipo) + ",\"RETORNO_Mensagem\":\"";
    // Quotes, backslashes and control characters take jsonString's escaped form with its
    // surrounding quotes cut off. Every other character, such as é, is appended as its UTF-8
    // bytes.
    for (QChar ch : mensagem) {
        if (ch == '"' || ch == '\\' || ch.unicode() < 0x20)
            out += jsonString(QString(ch)).mid(1).chopped(1);
        else
            out += QString(ch).toUtf8();
    }
    out += "\",\"RETORNO_Dados\":" + dados.toJson() + "}";
    return out;
}

// Both ok and refuse answer with HTTP 200; the outcome is carried only by RETORNO_Tipo.
HttpResponse ok(const JsonObject &dados, const QString &mensagem = {})
{
    return HttpResponse::json(200, envelope(QStringLiteral("SUCESSO"), mensagem, dados));
}

HttpResponse refuse(const QString &mensagem)
{
    return HttpResponse::json(200, envelope(QStringLiteral("ERRO"), mensagem, JsonObject()));
}

// Compares IDs case-insensitively. The pointer points into the static list, and resource uses its
// position there to derive the customer code.
const DemoCustomer *findCustomer(const QString &id)
{
    for (const auto &c : demoCustomers())
        if (c.id.compare(id, Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

// Random characters drawn from the fixed alphabet. In this file only protectNumber uses them, as
// padding around the number.
QString filler(int n)
{
    static const char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    QString out;
    for (int i = 0; i < n; ++i)
        out += QChar::fromLatin1(alphabet[QRandomGenerator::global()->bounded(int(sizeof(alphabet) - 1))]);
    return out;
}

}  // namespace

const QList<DemoCustomer> &demoCustomers()
{
    // Built once. The list order fixes each customer's code, which is 1000 plus the index.
    static const QList<DemoCustomer> customers = {
        {"DEMO0001", "11.222.333/0001-81", QStringLiteral("Padaria Pão Quente Ltda"), "contato@paoquente.test",
         QStringLiteral("Plano Ouro"), true, false, true},
        {"DEMO0002", "123.456.789-09", QStringLiteral("José da Silva"), "jose@silva.test",
         QStringLiteral("Plano Básico"), true, true, true},
        {"DEMO0003", "11.444.777/0001-61", QStringLiteral("Comércio Inativo S.A."), "adm@inativo.test",
         QStringLiteral("Plano Prata"), false, false, true},
        {"DEMO0004", "52.998.224/0001-38", QStringLiteral("Bloqueada Indústria Ltda"), "ti@bloqueada.test",
         QStringLiteral("Plano Ouro"), true, false, false},
    };
    return customers;
}

bool isTemporaryId(const QString &id)
{
    // Example: TMP12345 and DEM00001 match. DEMO0001 does not, because it has a letter where the
    // first digit is required.
    static const QRegularExpression re(QStringLiteral("^(TMP|DEM)[0-9]{5}$"));
    return re.match(id).hasMatch();
}

QString protect(const QString &text)
{
    // Base64 of the UTF-8 bytes, reversed character by character; an empty text stays empty.
    QString b64 = QString::fromLatin1(text.toUtf8().toBase64());
    std::reverse(b64.begin(), b64.end());
    return b64;
}

QString protectNumber(int number, int width)
{
    // The text is ten random characters, then the number zero-padded to width, then four random
    // characters, all passed through protect. Example: port 25 with width 4 puts 0025 at positions
    // 10 to 13. A number wider than width is not cut.
    return protect(filler(10) + QStringLiteral("%1").arg(number, width, 10, QChar('0')) + filler(4));
}

// Example: CNPJ 11.222.333/0001-81 gives digits 11222333000181, reversed to 18100033322211. The
// hash input is prefix + ID + those digits + suffix, and the result is 32 lowercase hex
// characters.
QString requestToken(const QString &prefix, const QString &id, const QString &cnpj, const QString &suffix)
{
    QString d = digits(cnpj);
    std::reverse(d.begin(), d.end());
    const QByteArray text = (prefix + id + d + suffix).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Md5).toHex());
}

HttpResponse WebApi::handle(const HttpRequest &request)
{
    QByteArray path = request.target;
    // The query string plays no part in routing; form data is read from the POST body.
    const qsizetype q = path.indexOf('?');
    if (q >= 0)
        path.truncate(q);

    static const QByteArray apiPrefix = "/index.php/api/";
    static const QByteArray distPrefix = "/dist/arquivo/";
    if (path.startsWith(apiPrefix)) {
        const QString name = QString::fromLatin1(path.mid(apiPrefix.size()));
        // The method is checked only after the prefix matches, so a wrong method on an API path
        // gets 405 rather than 404.
        if (request.method != "POST")
            return HttpResponse::text(405, QStringLiteral("Use POST."));
        return resource(name, request);
    }
    if (path.startsWith(distPrefix)) {
        if (request.method != "GET" && request.method != "HEAD")
            return HttpResponse::text(405, QStringLiteral("Use GET or HEAD."));
        // HEAD takes the same path as GET but sends no body.
        return download(QString::fromLatin1(path.mid(distPrefix.size())), request.method == "HEAD");
    }
    if (path == "/" && request.method == "GET")
        return HttpResponse::text(200, QStringLiteral("suvento-devstack web API\n"));
    return HttpResponse::text(404, QStringLiteral("Recurso desconhecido."));
}

HttpResponse WebApi::resource(const QString &name, const HttpRequest &request)
{
    static const QStringList known = {"info_servidor_email", "aux2_ler", "quimo_servidor", "info_versao",
                                      "quimo_salvar_historico", "quimo_salvar_avaliacao"};
    // Unknown names return before logging, so the request log holds only the six known resources.
    if (!known.contains(name))
        return HttpResponse::text(404, QStringLiteral("Recurso desconhecido: %1").arg(name));
    m_state.logRequest(name, request.body);

    // The fault is looked up twice. If a test changes or clears it during the sleep, the second
    // lookup sees the current setting.
    if (auto f = m_state.fault(name)) {
        // Each connection has its own thread: holding one back stalls no other.
        if (f->delayMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(f->delayMs));
    }
    // A canned fault skips the content-type, form and token checks entirely.
    if (auto f = m_state.fault(name); f && f->canned) {
        HttpResponse r;
        r.status = f->status;
        r.body = f->body;
        r.contentType = f->contentType;
        return r;
    }
    // Compared by lowercase prefix, so a trailing charset parameter is accepted.
    if (!request.contentType.toLower().startsWith("application/x-www-form-urlencoded"))
        return HttpResponse::text(415, QStringLiteral("Envie um formulário (application/x-www-form-urlencoded)."));
    Fields fields;
    if (!parseForm(request.body, fields))
        return HttpResponse::text(400, QStringLiteral("Formulário malformado."));

    // One settings snapshot serves the whole request, so a change made meanwhile by a test cannot
    // mix into a half-built reply.
    const Settings s = m_state.settings();
    const QDate today = m_state.serverDate();
    const QString id = field(fields, "id");
    const QString cnpj = field(fields, "cnpj");
    // Lowercased to compare with requestToken's lowercase hex.
    const QString token = field(fields, "token").toLower();
    auto token1Ok = [&] { return token == requestToken(s.token1Prefix, id, cnpj, s.token1Suffix); };
    static const QString badToken = QStringLiteral("Token de acesso inválido.");

    if (name == "info_versao") {
        if (auto bad = requireFields(fields, {"id", "cnpj", "sistema"}))
            return *bad;
        // Only one fixed triple of id, cnpj and sistema is accepted. Any other values are refused
        // inside the envelope, not with a 400.
        if (id != "Pypsj6" || cnpj != "Xtpfk9" || field(fields, "sistema") != "quimo_2024")
            return refuse(QStringLiteral("Sistema não reconhecido."));
        return ok(JsonObject().add("versao", s.version));
    }

    if (name == "info_servidor_email") {
        if (auto bad = requireFields(fields, {"id", "cnpj", "token"}))
            return *bad;
        if (!token1Ok())
            return refuse(badToken);
        JsonObject d;
        // The port is padded to 4 digits and the authentication value to 1.
        d.add("host", protect(s.mail.host))
            .add("usuario", protect(s.mail.user))
            .add("senha", protect(s.mail.password))
            .add("porta", protectNumber(s.mail.port, 4))
            .add("autenticacao", protectNumber(s.mail.auth, 1))
            .add("email", protect(s.mail.from));
        return ok(d);
    }

    if (name == "aux2_ler") {
        if (auto bad = requireFields(fields, {"id", "cnpj", "token"}))
            return *bad;
        // Only this resource uses the second token prefix and suffix.
        if (token != requestToken(s.token2Prefix, id, cnpj, s.token2Suffix))
            return refuse(badToken);
        const DemoCustomer *c = findCustomer(id);
        // An unknown ID or a CPF/CNPJ of someone else reads as a company
        // without a CNPJ, which the client reports as not found.
        const bool match = c && (digits(cnpj).isEmpty() || digits(cnpj) == digits(c->cnpj));
        QDate start, end;
        if (match) {
            // Expired customers get a range from two years before today to one year before today.
            // Others get 1 January of this year to 31 December of next year, so their range always
            // covers today.
            start = c->expired ? today.addYears(-2) : QDate(today.year(), 1, 1);
            end = c->expired ? today.addYears(-1) : QDate(today.year() + 1, 12, 31);
        }
        JsonObject d;
        d.add("data_inicial", match ? apiDate(start) : QString())
            .add("data_final", match ? apiDate(end) : QString())
            .add("codigo", match ? QString::number(1000 + (c - demoCustomers().constData())) : QString())
            .add("nome", match ? protect(c->name) : QString())
            .add("email", match ? protect(c->email) : QString())
            .add("classificacao", match ? protect(c->plan) : QString())
            .add("ativo", match && c->enabled ? "1" : "0")
            .add("cnpj", match ? protect(c->cnpj) : QString());
        return ok(d);
    }

    if (name == "quimo_servidor") {
        if (auto bad = requireFields(fields, {"id", "cnpj", "token", "versao"}))
            return *bad;
        if (!token1Ok())
            return refuse(badToken);
        const DemoCustomer *c = findCustomer(id);
        // Known means either a listed customer whose CNPJ digits match exactly, or a temporary ID
        // with no CNPJ digits at all. Unlike aux2_ler, an empty CNPJ does not match a listed
        // customer here.
        const bool known = (c && digits(cnpj) == digits(c->cnpj)) || (isTemporaryId(id) && digits(cnpj).isEmpty());
        if (!known)
            return refuse(QStringLiteral("Cliente não cadastrado no servidor de suporte."));
        // A protocol number is consumed only after the token and customer checks pass.
        const int protocol = m_state.nextProtocol();
        JsonObject d;
        d.add("host_ip", protect(s.hostIp))
            .add("gateway_porta", protectNumber(s.gatewayPort, 5))
            .add("gateway_senha", protect(s.gatewayKey))
            .add("tcp_porta", protectNumber(s.statusPort, 5))
            .add("expira_email", protect(QStringLiteral("comercial@suvento.test")))
            .add("expira_prazo", "30")
            .add("ativo", (!c || c->serverActive) ? "1" : "0")
            .add("mensagem_horario",
                 protect(QStringLiteral("Nosso atendimento funciona de segunda a sexta-feira, das 08h às 18h.")))
            .add("sem_operador", protect(QStringLiteral("No momento não há atendentes disponíveis.")))
            .add("limite_usuario", QString::number(s.userLimit))
            .add("limite_espera", "20")
            .add("tempo_espera", "30")
            .add("data_servidor", apiDate(today))
            .add("protocolo", QString::number(protocol))
            .add("protocolo_hora", QTime::currentTime().toString(QStringLiteral("HH:mm:ss")))
            .add("protocolo_data", apiDate(today));
        return ok(d);
    }

    const bool history = name == "quimo_salvar_historico";
    if (history) {
        if (auto bad = requireFields(fields, {"id", "cnpj", "token", "servidor", "data_inicio", "hora_inicio",
                                              "computador", "protocolo", "operadores", "historico", "arquivos"}))
            return *bad;
    } else {
        if (auto bad = requireFields(fields, {"id", "cnpj", "token", "protocolo", "tipo", "computador", "avaliacao",
                                              "mensagem"}))
            return *bad;
    }
    if (!token1Ok())
        return refuse(badToken);
    // Every field except the token goes to Records in the order received, duplicates included.
    QList<QPair<QString, QString>> pairs;
    for (const auto &f : fields)
        if (f.name != "token")
            pairs.append({f.name, f.value});
    // Without a Records store the data is not stored, but the call still reports success.
    if (Records *r = m_state.records()) {
        try {
            history ? r->addHistory(pairs) : r->addRating(pairs);
        } catch (const std::exception &e) {
            // Storage errors come back as a plain-text 500, not inside the envelope.
            return HttpResponse::text(500, QString::fromUtf8(e.what()));
        }
    }
    return ok(JsonObject(), history ? QStringLiteral("Histórico gravado.") : QStringLiteral("Avaliação gravada."));
}

HttpResponse WebApi::download(const QString &name, bool head)
{
    // Allows one path component only: no slashes, and a first character that is not a dot, which
    // also excludes "..".
    static const QRegularExpression safe(QStringLiteral("^[A-Za-z0-9_-][A-Za-z0-9._-]*$"));
    if (!safe.match(name).hasMatch())
        return HttpResponse::text(404, QStringLiteral("Arquivo inexistente."));
    const Settings s = m_state.settings();
    QFile file(QDir(s.distDir).filePath(name));
    // A directory with a matching name is rejected by the isFile check.
    if (!file.open(QIODevice::ReadOnly) || !QFileInfo(file).isFile())
        return HttpResponse::text(404, QStringLiteral("Arquivo inexistente."));
    if (file.size() > kMaxDownload)
        return HttpResponse::text(500, QStringLiteral("Arquivo grande demais."));

    HttpResponse r;
    r.contentType = "application/zip";
    // announcedLength stays the full file size even when distCut shortens the body. The cut is
    // clamped to the body size, so a cut larger than the file leaves an empty body.
    r.framing = s.distFraming;
    const qint64 size = file.size();
    r.announcedLength = size;
    r.headOnly = head;
    if (!head) {
        r.body = file.readAll();
        if (s.distCut > 0)
            r.body.chop(std::min<qint64>(s.distCut, r.body.size()));
    }
    return r;
}

}  // namespace devstack
