#pragma once
// The chat bridge a window uses for one room: turns the module's calls into
// simple events and keeps the last received user and message for the
// handlers to read.

#include "portal/rdpChat.h"

class TRdPChatUI : public TRdAbsPChatUI
{
public:
    using TRdPChatUIEvent = std::function<void(TRdPChatUI *Sender)>;

    // Active(): whether the room is open. Writing True opens it, False
    // closes it at once.
    void setActive(bool v);
    // The user and message of the last user or message notification; read
    // them in the event handlers.
    QString Recv_User() const;
    QString Recv_Message() const;

    TRdPChatUIEvent OnInit, OnOpen, OnClose, OnError, OnLogOut, OnUserJoined, OnUserLeft, OnMessage;

    void Notify_LogOut(TRdDataClient *Sender) override;
    void Notify_Error(TRdDataClient *Sender) override;
    void Notify_Init(TRdDataClient *Sender) override;
    void Notify_Open(TRdDataClient *Sender) override;
    void Notify_Close(TRdDataClient *Sender) override;
    void Notify_UserJoined(TRdDataClient *Sender, const QString &user) override;
    void Notify_UserLeft(TRdDataClient *Sender, const QString &user) override;
    void Notify_Message(TRdDataClient *Sender, const QString &user, const QString &msg) override;

private:
    void raise(TRdDataClient *Sender, const TRdPChatUIEvent &event);

    mutable QMutex FLock;  // the two texts below
    QString FRecvUser, FRecvMessage;
};
