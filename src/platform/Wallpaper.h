#pragma once
// Hiding the desktop's wallpaper while someone views the screen (a plain
// background is far cheaper to send) and restoring it afterwards.
//
// What hiding changes on this system:
// - the X root window: its background becomes a plain colour, and the
//   root-pixmap properties (_XROOTPMAP_ID, ESETROOT_PMAP_ID) that
//   compositing desktops paint from name a pixmap of that colour. Only a
//   root that shows a pixmap is touched;
// - desktop environments that draw their own background from a setting:
//   GNOME, Cinnamon and MATE (gsettings, picture-options 'none') and XFCE
//   (xfconf-query, every backdrop's image-style 0), where the tool and the
//   setting are present.
//
// The old values go to a state file in the work folder before anything is
// changed, so that a program that ends without restoring (a crash, a kill)
// is undone by the next restore. The file is the hidden state: while it
// exists, hiding does nothing; restoring applies what it holds and removes
// it. Outside tools run without a shell, with argument lists. An empty
// work folder names no state file: hide and show then do nothing.

#include <QString>

namespace platform {

// The state file in workFolder.
QString wallpaperStatePath(const QString &workFolder);

// Hides the wallpaper of display (empty: $DISPLAY). False when it is
// already hidden (the state file exists) or the state file cannot be
// written (then nothing is changed).
bool hideWallpaper(const QString &workFolder, const QString &display = QString());

// Restores what the state file holds and removes the file. False when there
// was no file. A file that cannot be read is kept beside it with the
// extension ".bad" and reported in the log.
bool showWallpaper(const QString &workFolder, const QString &display = QString());

} // namespace platform
