/*
 * Turns the chat module's notifications into optional per-event callbacks for one window. User and
 * message notifications first store their text under FLock and then raise the event, so a handler
 * that reads Recv_User or Recv_Message sees that notification's values.
 */
#include "portal/rdpChatUI.h"

void TRdPChatUI::setActive(bool v)
{
    if (v) {
        Open(nullptr);
    } else {
        // Closing resets FUserCnt before Close, as a logout or an error does.
        FUserCnt = 0;
        Close(nullptr);
    }
}

QString TRdPChatUI::Recv_User() const
{
    QMutexLocker g(&FLock);
    return FRecvUser;
}

QString TRdPChatUI::Recv_Message() const
{
    QMutexLocker g(&FLock);
    return FRecvMessage;
}

void TRdPChatUI::raise(TRdDataClient *Sender, const TRdPChatUIEvent &event)
{
    // An unset callback raises nothing; otherwise RaiseEvent gets a call that passes this object
    // as the sender.
    if (event)
        RaiseEvent(Sender, [this, &event] { event(this); });
}

void TRdPChatUI::Notify_LogOut(TRdDataClient *Sender)
{
    FUserCnt = 0;
    raise(Sender, OnLogOut);
}

void TRdPChatUI::Notify_Error(TRdDataClient *Sender)
{
    FUserCnt = 0;
    raise(Sender, OnError);
}

void TRdPChatUI::Notify_Init(TRdDataClient *Sender)
{
    raise(Sender, OnInit);
}

void TRdPChatUI::Notify_Open(TRdDataClient *Sender)
{
    // OnOpen fires only when CountOpen() returns true; Notify_Close depends on CountClose() in the
    // same way.
    if (CountOpen())
        raise(Sender, OnOpen);
}

void TRdPChatUI::Notify_Close(TRdDataClient *Sender)
{
    if (CountClose())
        raise(Sender, OnClose);
}

void TRdPChatUI::Notify_UserJoined(TRdDataClient *Sender, const QString &user)
{
    {
        QMutexLocker g(&FLock);
        FRecvUser = user;
    }
    raise(Sender, OnUserJoined);
}

void TRdPChatUI::Notify_UserLeft(TRdDataClient *Sender, const QString &user)
{
    {
        QMutexLocker g(&FLock);
        FRecvUser = user;
    }
    raise(Sender, OnUserLeft);
}

void TRdPChatUI::Notify_Message(TRdDataClient *Sender, const QString &user, const QString &msg)
{
    {
        QMutexLocker g(&FLock);
        FRecvUser = user;
        FRecvMessage = msg;
    }
    raise(Sender, OnMessage);
}
