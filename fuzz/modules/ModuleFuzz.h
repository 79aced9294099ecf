#pragma once
// A gateway client that sends nothing, for feeding the portal modules the
// function objects a peer might send. Every row the modules make is
// dropped; the notifications are called directly.

#include "portal/rdPortalCli.h"

#include <functional>

class SinkClient : public TRdPortalCli
{
public:
    using TRdPortalCli::Call_DataFromUser;
    using TRdPortalCli::Call_JoinedUsersGroup;
    using TRdPortalCli::Call_Start;
    using TRdPortalCli::Call_UserJoinedMyGroup;

    void SendToUser(TRdDataClient *, const QString &, TRdFunctionInfo *rec) override { delete rec; }
    void SendToMyGroup(TRdDataClient *, const QString &, TRdFunctionInfo *rec) override { delete rec; }
    void AddUserToMyGroup(TRdDataClient *, const QString &, const QString &) override {}
    void RemoveUserFromMyGroup(TRdDataClient *, const QString &, const QString &) override {}
    void DisbandMyGroup(TRdDataClient *, const QString &) override {}
    void LeaveUserGroup(TRdDataClient *, const QString &, const QString &) override {}
    void ParamSet(TRdDataClient *, const QString &, TRdValueObject *v) override { delete v; }
    void ParamAdd(TRdDataClient *, const QString &, TRdValueObject *v) override { delete v; }
    void ParamDel(TRdDataClient *, const QString &, TRdValueObject *v) override { delete v; }

    // Hands every function object of text (code format, at most 64
    // elements; arrays count their function elements, as an unpacked
    // payload does) to the modules as data from user. A failing message
    // ends the input, as a failing one ends a received batch.
    void feed(const QString &user, QByteArrayView text)
    {
        qsizetype pos = 0;
        try {
            for (int n = 0; n < 64 && pos < text.size(); ++n) {
                TRdObjectPtr o = ObjectFromCode(text, pos);
                if (!o)
                    continue;
                if (o->GetType() == rd_Function) {
                    Call_DataFromUser(nullptr, user, static_cast<TRdFunctionInfo *>(o.get()));
                } else if (o->GetType() == rd_Array) {
                    auto *a = static_cast<TRdArray *>(o.get());
                    for (int i = 0; i < a->Count(); ++i)
                        if (auto *f = dynamic_cast<TRdFunctionInfo *>(a->GetObject(i)); f && f->GetType() == rd_Function)
                            Call_DataFromUser(nullptr, user, f);
                }
            }
        } catch (const std::exception &) {
        }
    }

    // Runs the modules' send cycle as a "Put" would, a few times.
    void sendCycles(int n)
    {
        for (int i = 0; i < n; ++i) {
            std::vector<TRdPModule *> ready;
            for (TRdPModule *m : modules())
                if (m->SendCycle_Check(nullptr))
                    ready.push_back(m);
            try {
                for (TRdPModule *m : ready)
                    m->SendCycle_Prepare(nullptr);
                for (TRdPModule *m : ready)
                    m->SendCycle_Execute(nullptr);
            } catch (const std::exception &) {
            }
        }
    }
};
