#pragma once
// The viewer's side of the desktop host: asks a host for its screen
// ("desk"), rebuilds the image from the "init" and "next" records and keeps
// the pointer, and sends the viewer's mouse, keys and settings changes.
// One host at a time.

#include "portal/rdPortalMod.h"

#include <QByteArray>
#include <QPoint>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class TRdScreenView;

class TRdPDesktopViewer : public TRdPModule
{
public:
    using TRdPViewerEvent = std::function<void(TRdPDesktopViewer *Sender, const QString &host)>;

    TRdPDesktopViewer();
    ~TRdPDesktopViewer() override;

    // Asks host for its screen; the image starts anew.
    void Open(const QString &host, TRdDataClient *Sender = nullptr);
    // Leaves the host's groups.
    void Close(TRdDataClient *Sender = nullptr);
    QString Host() const;
    // Admitted: the host's frames arrive.
    bool Viewing() const;

    // The current image as RGB (3 bytes a pixel, top row first); false
    // before the first full image.
    bool Image(std::vector<uint8_t> &rgb, int &width, int &height) const;
    // The same for a part of the image, clipped to it; width and height
    // give the part's size and are set to what was taken.
    bool Image(std::vector<uint8_t> &rgb, int left, int top, int &width, int &height) const;
    // Where the host's pointer is (relative to the captured area), and
    // whether it is shown.
    QPoint Pointer(bool *visible = nullptr) const;
    // Frames applied, and code bytes received, since Open.
    quint64 Frames() const { return FFrames; }
    quint64 BytesReceived() const { return FBytes; }
    // The last record the viewer could not apply, empty when none.
    QString LastError() const;

    // Input for the host; positions relative to the captured area, buttons
    // 1 left, 2 right, 3 middle, keys Windows virtual-key codes.
    void MouseDown(int x, int y, int button);
    void MouseUp(int x, int y, int button);
    void MouseMove(int x, int y);
    void MouseWheel(int amount);
    void KeyDown(int key);
    void KeyUp(int key);
    // Typed text; fallbackKey is pressed for a character the host cannot type.
    void TypeText(const QString &text, int fallbackKey = 0);
    // "CAD", "COPY", "AT", "SAT", "CAT", "SCAT", "WIN", "RWIN", "HDESK", "SDESK".
    void SpecialKey(const QString &name);
    // Hides or shows the wallpaper of host ("HDESK", "SDESK"); controlling
    // users may ask without viewing.
    void Wallpaper(const QString &host, bool hide);
    // A "chgdesk" request with the given fields (taken over).
    void ChangeSettings(TRdFunctionInfo *fields);
    // Sets the host's clipboard ("cbrd") from a clipboard data-set text
    // (rdClipboard.h); an empty text empties it.
    void SetClipboard(const QByteArray &dataSet);
    // Asks the host for its clipboard ("gcbrd"). OnClipboard follows only
    // when the content changed since the last exchange with this viewer.
    void RequestClipboard();

    TRdPViewerEvent OnOpen, OnClose, OnFrame;
    // The host sent its clipboard: a data-set text, empty for an empty
    // clipboard. On the thread that processes the gateway's answers.
    std::function<void(TRdPDesktopViewer *Sender, const QString &host, const QByteArray &dataSet)> OnClipboard;

    void ResetModule() override;
    void Notify_JoinedUsersGroup(TRdDataClient *Sender, const QString &Group, TRdRecord *Info,
                                 const QString &User) override;
    void Notify_LeftUsersGroup(TRdDataClient *Sender, const QString &Group, const QString &User) override;
    void Notify_DataFromUser(TRdDataClient *Sender, const QString &User, TRdFunctionInfo *Data) override;

private:
    void send(TRdFunctionInfo *f);
    bool isHost(const QString &user) const;

    mutable std::mutex FLock; // the view, the pointer, the host, the error
    std::unique_ptr<TRdScreenView> FView;
    bool FHaveImage = false;
    QString FHost;
    QPoint FPointer;
    bool FPointerVisible = false;
    QString FError;
    std::atomic<quint64> FFrames{0}, FBytes{0};
};
