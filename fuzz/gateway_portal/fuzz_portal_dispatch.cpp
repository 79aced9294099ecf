// Hostile calls for the gateway's portal functions: the input's first byte
// picks the session (a customer, an attendant, or one never logged in), the
// rest is read as code-format elements; every function object is called and
// every dataset goes out as the "p" of a "Put".
#include "PortalCore.h"

#include <cstdint>
#include <memory>

using namespace gateway::portal;

namespace {

const QString Cust = QStringLiteral("USUARIO|FUZZ0001|Empresa|PC01|");

// Every input should start from the same state: stored parameters and
// logins left by one input would slow down and change the next. Opening a
// database and starting the core's timer for each input costs more than the
// calls, so both live on and are cleaned after each input instead.
struct World
{
    std::unique_ptr<PortalStore> store;
    std::unique_ptr<PortalCore> core;
    int uses = 0;
    bool paramsTouched = false;
    World() { fresh(); }
    void fresh()
    {
        core.reset();
        store = std::make_unique<PortalStore>(QStringLiteral(":memory:"));
        store->setDefaultIterations(1);
        store->setAccount(QStringLiteral("Atendente"), QStringLiteral("senha"));
        PortalConfig c;
        c.passwordSeparator = QStringLiteral("-#-");
        c.getHoldMs = 0;  // a held "Get" would outlive the input
        c.queueMaxItems = 64;
        c.queueMaxBytes = 1 << 20;
        core = std::make_unique<PortalCore>(c, store.get());
        uses = 0;
    }
    void call(const std::string &session, const TRdFunctionInfo &fn)
    {
        if (fn.FunctionName().startsWith(QLatin1String("User."), Qt::CaseInsensitive))
            paramsTouched = true;
        core->call(session, QStringLiteral("fuzz"), fn, [](TRdObjectPtr) {});
    }
    void login(const std::string &session, const QString &user, const QString &pwd)
    {
        TRdFunctionInfo f(QStringLiteral("Login"));
        f.setAsText(QStringLiteral("user"), user);
        f.setAsText(QStringLiteral("pwd"), pwd);
        f.setAsText(QStringLiteral("id"), QStringLiteral("fuzz"));
        call(session, f);
    }
    // Ends both logins and forgets their parameters; anything else left
    // (another login, another user's parameters) means a fresh world.
    void clean()
    {
        for (const auto &[session, user] : {std::pair{"cust", Cust}, {"att", QStringLiteral("Atendente")}}) {
            TRdFunctionInfo out(QStringLiteral("Logout"));
            out.setAsText(QStringLiteral("user"), user);
            call(session, out);
            const QString key = PortalCore::userKey(user);
            if (paramsTouched)
                for (const auto &[name, code] : store->params(key))
                    store->removeParam(key, name);
        }
        paramsTouched = false;
        if (core->stats().logins > 0 || ++uses >= 4096)
            fresh();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World w;
    struct Clean
    {
        World &w;
        ~Clean() { w.clean(); }
    } clean{w};
    w.login("cust", Cust, QStringLiteral("Empresa-#-PC01"));
    w.login("att", QStringLiteral("Atendente"), QStringLiteral("senha"));
    if (size == 0)
        return 0;
    static const char *const sessions[] = {"cust", "att", "none"};
    const std::string session = sessions[data[0] % 3];
    QByteArrayView text(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    qsizetype pos = 0;
    for (int n = 0; n < 64 && pos < text.size(); ++n) {
        TRdObjectPtr o;
        try {
            o = ObjectFromCode(text, pos);
        } catch (const std::exception &) {
            break;
        }
        if (!o)
            continue;
        if (o->GetType() == rd_Function) {
            w.call(session, *static_cast<TRdFunctionInfo *>(o.get()));
        } else if (o->GetType() == rd_DataSet) {
            TRdFunctionInfo put(QStringLiteral("Put"));
            put.setAsInteger(QStringLiteral("x"), 1);
            put.SetObject(QStringLiteral("p"), o.release(), false);
            w.call(session, put);
        }
    }
    // Drain what the calls queued, so every routed row is read back too.
    for (const char *s : {"cust", "att"}) {
        TRdFunctionInfo get(QStringLiteral("Get"));
        w.call(s, get);
    }
    return 0;
}
