#pragma once
// The session the desktop host serves: who the program runs as, a host
// service that takes Ctrl+Alt+Del requests, and the desktop's wallpaper.
//
// On X11 the input desktop is the running display: capture and input
// already reach what the user sees, so there is no desktop to switch to
// (switchToInputDesktop does nothing here).

#include <QString>

namespace platform {

// Makes the calling thread work on the desktop that takes input now.
void switchToInputDesktop();

// The name of the account the process runs as; empty when unknown.
QString currentUserName();
// Whether the process runs with the system's highest rights (root).
bool runningAsSystem();

// Another running process started from an executable of this program's
// file name: its process id, else 0.
qint64 hostServicePid();

// The Ctrl+Alt+Del request a host service reacts to: the program's
// executable file name with the extension ".cad", in workFolder.
QString cadRequestPath(const QString &workFolder);
// Deletes any old request and creates the empty file. False when it
// cannot be written.
bool writeCadRequest(const QString &workFolder);

// The client's work folder: the user's cache folder + "KUB/TEMP/SUVENTO/".
QString defaultWorkFolder();

} // namespace platform
