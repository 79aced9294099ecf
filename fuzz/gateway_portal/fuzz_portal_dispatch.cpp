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

struct World
{
    PortalStore store{QStringLiteral(":memory:")};
    std::unique_ptr<PortalCore> core;
    World()
    {
        store.setDefaultIterations(1);
        store.setAccount(QStringLiteral("Atendente"), QStringLiteral("senha"));
        fresh();
    }
    void fresh()
    {
        core.reset();
        PortalConfig c;
        c.passwordSeparator = QStringLiteral("-#-");
        c.getHoldMs = 0;  // a held "Get" would outlive the input
        c.queueMaxItems = 64;
        c.queueMaxBytes = 1 << 20;
        core = std::make_unique<PortalCore>(c, &store);
    }
    void call(const std::string &session, const TRdFunctionInfo &fn)
    {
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
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static World w;
    if (w.core->stats().logins > 32)
        w.fresh();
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
