// Files with access and share modes that hold between processes, as Windows opens
// them: a writer that shares nothing excludes every other open of the file, readers
// that share reading exclude a writer, and a conflicting open fails at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::host {

enum class Access { Read, ReadWrite };
// What other opens of the same file may do while this one is open.
enum class Share { None, Read, ReadWrite };
enum class Disposition { OpenExisting, CreateAlways, CreateNew, OpenAlways };

// Why an open failed.
enum class FileError { None, NotFound, SharingViolation, AccessDenied, Exists, BadPath, NotAFile, Other };

class File {
public:
    File() = default;
    ~File();
    File(File&&) noexcept;
    File& operator=(File&&) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // `dosPath` goes through the DOS name space. A CreateAlways open truncates only
    // after the share check has passed. Only a regular file is opened: a FIFO, socket
    // or device is refused (NotAFile) without waiting for anything on its far side.
    bool Open(std::string_view dosPath, Access access, Share share,
              Disposition disposition = Disposition::OpenExisting);
    // The same on a host path, for programs and tests outside the DOS name space.
    bool OpenHost(const std::string& hostPath, Access access, Share share,
                  Disposition disposition = Disposition::OpenExisting);
    // A character device (or a regular file standing in for one) for reading.
    bool OpenDeviceHost(const std::string& hostPath);

    bool IsOpen() const { return fd_ >= 0; }
    FileError LastError() const { return error_; }
    const std::string& HostPath() const { return hostPath_; }

    // Positioned I/O. Read returns the bytes read (short at the end of the file) or -1.
    long long ReadAt(uint64_t offset, std::span<uint8_t> buffer);
    // Writes all bytes or fails.
    bool WriteAt(uint64_t offset, std::span<const uint8_t> data);
    bool Size(uint64_t* size) const;
    bool SetSize(uint64_t size);
    // Hands what this open wrote to the operating system and notes the file for
    // ForceWrittenFiles; nothing to do when it wrote nothing since the last flush.
    bool Flush();
    void Close();

private:
    bool OpenChecked(const std::string& hostPath, Access access, Share share, Disposition disposition,
                     bool device);

    int fd_ = -1;
    FileError error_ = FileError::None;
    bool unsynced_ = false;  // written or resized since the last flush
    std::string hostPath_;
};

// File attributes in the DOS bit values.
enum : uint32_t {
    kAttrReadOnly = 0x01,
    kAttrHidden = 0x02,
    kAttrSystem = 0x04,
    kAttrDirectory = 0x10,
    kAttrArchive = 0x20,
    kAttrNormal = 0x80,
};

// Existence of a DOS path (file or directory); `fullPath` receives its full DOS path.
bool Exists(std::string_view dosPath, std::string* fullPath = nullptr);
bool IsDirectory(std::string_view dosPath);
bool IsRegularFile(std::string_view dosPath);
// Attributes, or false when the path does not exist. Hidden and system are kept in
// the extended attribute where Samba keeps DOS attributes, when there is one.
bool GetAttributes(std::string_view dosPath, uint32_t* attributes);
bool SetAttributes(std::string_view dosPath, uint32_t attributes);
bool DeleteFile(std::string_view dosPath);
// Moves a file to a name that must not exist yet; fails when it does, also where
// the file system refuses the no-replace rename.
bool MoveFile(std::string_view fromDos, std::string_view toDos);
bool CopyFile(std::string_view fromDos, std::string_view toDos, bool failIfExists);
// Puts the file `fromDos` in the place of `toDos` in one step, whether or not `toDos`
// exists: a reader opens the old file or the new one, never a part of either. The
// new contents are forced to the disk before the name moves.
bool ReplaceFile(std::string_view fromDos, std::string_view toDos);
// Gives `toDos` the permission bits of `fromDos` (a copied program stays runnable).
// False when either is missing or the bits cannot be set.
bool CopyFileMode(std::string_view fromDos, std::string_view toDos);
bool CreateDirectory(std::string_view dosPath);
bool RemoveDirectory(std::string_view dosPath);

// One directory entry as the enumeration reports it.
struct DirEntry {
    std::string longName;   // the host name
    std::string shortName;  // 8.3 alias, at most 12 characters
    uint32_t attributes = 0;
    uint64_t size = 0;
    int64_t writeTime = 0, creationTime = 0, accessTime = 0;  // Unix seconds, 0 = unknown
    bool writeTimeKnown = false;  // writeTime is real even when it is 0 (1970)
    bool isDirectory = false;
    bool isRegular = false;  // a regular file (not a socket, fifo or device)
    bool isSymlink = false;  // the name itself is a symbolic link
    // The file-system tree it lies on: its mount where the system tells (a bind mount
    // counts as a tree of its own), else its device. A walk stays on its drive's.
    uint64_t device = 0;
    uint64_t inode = 0;
};

// A file whose written data the disk would not take: its host path and the system's
// words for why.
struct UnforcedFile {
    std::string hostPath;
    std::string why;
};

// Forces every file flushed since the last call to the disk. False when the disk
// refused one; `refused`, when given, receives each such file. Whatever is left when
// the program ends is forced then, and a refusal at that point is said on standard
// error: a program that has a log or an exit status to tell it by calls this first.
bool ForceWrittenFiles(std::vector<UnforcedFile>* refused = nullptr);

// Enumerates one directory in a stable order (the same order on every run for the
// same contents); "." and ".." come first, as the walk expects them. The directory
// stays open until Close, so each entry is looked up within it, not by its path.
class DirEnum {
public:
    DirEnum() = default;
    ~DirEnum();
    DirEnum(DirEnum&&) noexcept;
    DirEnum& operator=(DirEnum&&) noexcept;
    DirEnum(const DirEnum&) = delete;
    DirEnum& operator=(const DirEnum&) = delete;

    // Without `hiddenAndSystem` the entries' attributes come from the file mode
    // alone, which saves a lookup of the extended attribute per entry.
    bool Open(std::string_view dosDir, bool hiddenAndSystem = true);
    bool OpenHost(const std::string& hostDir, bool hiddenAndSystem = true);
    // Opens `relative` (components separated by '/', empty for the root itself)
    // below the host directory `rootHost`, one component at a time without following
    // a symbolic link and without leaving the root's file system: a directory that
    // was replaced by a link, a file or another mount since it was found is not
    // opened.
    bool OpenBeneath(const std::string& rootHost, std::string_view relative, bool hiddenAndSystem = true);
    bool Next(DirEntry* entry);
    void Close();
    // The file-system tree the open directory lies on, as DirEntry::device.
    uint64_t Device() const { return device_; }

private:
    bool Adopt(int fd, const std::string& hostDir, bool hiddenAndSystem);

    int fd_ = -1;
    bool hiddenAndSystem_ = true;
    uint64_t device_ = 0;
    std::string hostDir_;
    std::vector<std::string> names_;
    std::vector<std::string> shortNames_;
    size_t next_ = 0;
};

}  // namespace corvane::host
