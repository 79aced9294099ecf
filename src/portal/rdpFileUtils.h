#pragma once
// Folder and drive listings as the file transfer module sends them, and
// the directory search both the listings and the module's file collection
// use. Names given here are wire names ("\" or "/" between elements); the
// drives of this system are its mount points, named by their mount path in
// wire form ("\" is the root file system, "\media\usb" a stick).

#include "rd/rdInfo.h"

#include <optional>
#include <vector>

enum TRdPMediaType { dtUnknown, dtNotExists, dtRemovable, dtFixed, dtRemote, dtCDROM, dtRAMDisk };

struct TDiskInfo
{
    TRdPMediaType MediaType = dtUnknown;
    quint32 SectorsPerCluster = 0, BytesPerSector = 0, FreeClusters = 0, TotalClusters = 0, Serial = 0;
    qint64 Capacity = 0, FreeSpace = 0;
    QString VolumeLabel, SerialNumber, FileSystem;
};

// One directory entry found by RdpFindEntries.
struct TRdPDirEntry
{
    QString name;                 // without folder
    bool folder = false;
    qint64 size = 0;              // files only
    std::optional<TDateTime> age;  // last change; none when unknown
    int attr = 0;
};

// The entries matching a wire pattern: a folder followed by a name that may
// hold "*" and "?" (compared without regard to case; "*.*" matches every
// name). "." and ".." are skipped; entries come in the order the file
// system gives them. A missing folder gives nothing.
std::vector<TRdPDirEntry> RdpFindEntries(const QString &Pattern);

// Whether name matches a wildcard mask the way peers expect.
bool RdpMaskMatches(const QString &Mask, const QString &Name);

// A file time as the value model's date (local wall-clock time) and back.
std::optional<TDateTime> RdpFileTimeToDateTime(const QDateTime &local);
QDateTime RdpDateTimeToFileTime(TDateTime v);

// The listing of a folder (file, age, attr, size) with mask ("*.*" when
// empty), or the drive listing when FolderName is empty. Rows are appended
// to data.
void ListFolder(const QString &FolderName, const QString &FileMask, TRdDataSet &data);
// One row per drive: drive, size, free, type, label.
void ListDrives(TRdDataSet &data);
// Fills info for a drive (its mount path); sizes stay 0 when the volume
// cannot be queried, and then no volume information is read.
void ReadDiskInfo(const QString &Drive, TDiskInfo &info);
