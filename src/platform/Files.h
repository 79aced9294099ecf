#pragma once

// The file system as the file transfer module needs it beyond plain reading
// and writing: the drives a peer may browse, opening a file with its
// handler, the trash, and the times and attribute bits that travel with
// files. One implementation per platform; tests may install their own with
// Files::setInstance.

#include <QDateTime>
#include <QString>
#include <QStringList>

namespace platform {

// Peers are Windows programs: their path names separate elements with "\".
// These two functions are the one place where the module's wire names and
// the native names meet; peers may also send "/", which is native here.
QString nativePath(const QString &wireName);
QString wirePath(const QString &nativeName);

// Attribute bits as peers know them.
enum FileAttribute : int {
    faReadOnly = 0x01,
    faHidden = 0x02,
    faSysFile = 0x04,
    faDirectory = 0x10,
    faArchive = 0x20,
};

enum class MediaKind { Unknown, NotExists, Removable, Fixed, Remote, CDROM, RAMDisk };

struct VolumeInfo
{
    MediaKind kind = MediaKind::Unknown;
    bool sizesKnown = false;  // the free-space query succeeded
    quint64 blockSize = 0, totalBlocks = 0, freeBlocks = 0, availableBlocks = 0;
    quint32 serial = 0;
    QString label, fileSystem;
};

class Files
{
public:
    virtual ~Files() = default;

    // The mount points shown to peers as drives (native paths, in the order
    // of the mount table). Called when a peer lists the drives.
    virtual QStringList mountPoints() const = 0;

    // What is known of the volume mounted at mountPoint; sizesKnown is false
    // when it cannot be queried (no medium, gone). Called per listed drive.
    virtual VolumeInfo volumeInfo(const QString &mountPoint) const = 0;

    // Runs path with params when it is an executable program, otherwise
    // opens it with the desktop's default handler. Never through a shell.
    // False when nothing could be started. Called for a peer's "run".
    virtual bool openWithDefault(const QString &path, const QString &params) const = 0;

    // Moves a file or a whole folder tree to the user's trash, without
    // asking. False when it could not. Called for a peer's folder delete.
    virtual bool moveToTrash(const QString &path) const = 0;

    // The attribute bits of a file or folder; -1 when it does not exist.
    // Called when files are listed or sent.
    virtual int attributes(const QString &path) const = 0;
    // Applies the bits this platform can express (read-only on files).
    // Called after a received file is complete.
    virtual bool setAttributes(const QString &path, int attr) const = 0;

    // Local time of the last change; invalid when unknown.
    virtual QDateTime modified(const QString &path) const = 0;
    virtual bool setModified(const QString &path, const QDateTime &localTime) const = 0;

    // The implementation in use: the platform's own unless a test replaced it.
    static const Files &instance();
    // Replaces the implementation (nullptr restores the platform's own).
    // The caller keeps ownership and must outlive its use.
    static void setInstance(const Files *files);
};

} // namespace platform
