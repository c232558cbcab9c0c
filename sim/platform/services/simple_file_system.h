// A simulated read-only volume: EFI_SIMPLE_FILE_SYSTEM_PROTOCOL and EFI_FILE_PROTOCOL (UEFI 2.10,
// 13.4 and 13.5) over files held in memory, with per-file faults and a log of every access.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "efi/protocols.h"

namespace sim {

// One file of the volume, with the faults it shows when a driver touches it.
struct SimFile {
  std::vector<uint8_t> bytes;
  std::optional<EFI_STATUS> open_status;  // Open of this file fails with this status
  std::optional<EFI_STATUS> info_status;  // every GetInfo of it fails with this status
  std::optional<EFI_STATUS> read_status;  // every Read of it fails with this status
  std::optional<uint64_t> reported_size;  // FileSize that GetInfo reports instead of the true one
  std::optional<uint64_t> read_reports;   // the byte count Read claims (it copies no more than fits)
  // The file's contents change once it has been read: a later Read sees these bytes.
  std::optional<std::vector<uint8_t>> bytes_after_first_read;
};

// How the volume behaves where UEFI 2.10 (13.4, 13.5) leaves the file system a choice: the readings
// of an outside file system that the launcher is run against. The defaults are the readings the
// volume has always taken.
struct SimFileSystemReadings {
  // GetInfo's EFI_BUFFER_TOO_SMALL stores the size needed in BufferSize (false: leaves it as it was).
  bool info_size_on_too_small = true;
  // Asked twice, GetInfo needs more than it first said: the size it reports grows by 2 bytes after
  // every EFI_BUFFER_TOO_SMALL (as if the name it reports had grown).
  bool info_size_grows = false;
  // Each Read delivers at most this many bytes (0: as many as fit), a short read before the end of
  // the file that UEFI does not foresee but a file system may do.
  uint64_t read_chunk = 0;
  // A failing Read leaves BufferSize as it was (false: sets it to 0).
  bool read_error_keeps_size = false;
  // What every successful OpenVolume, Open, GetInfo and Read returns: EFI_SUCCESS or a warning
  // (EFI_WARN_FILE_SYSTEM, UEFI 2.10, Appendix D).
  EFI_STATUS success_status = EFI_SUCCESS;
};

class SimFileSystem {
 public:
  SimFileSystem();
  ~SimFileSystem();
  SimFileSystem(const SimFileSystem &) = delete;
  SimFileSystem &operator=(const SimFileSystem &) = delete;

  // Path from the root, "\"-separated ("\EFI\WinMagic\WmsInit64.efi"); names match without regard
  // to case, as on FAT. Directories exist implicitly above every file.
  void Add(const std::u16string &path, SimFile file);
  SimFile *Find(const std::u16string &path);
  void Remove(const std::u16string &path);

  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *Protocol() { return &volume_.proto; }
  std::optional<EFI_STATUS> open_volume_status;  // OpenVolume fails with this status
  SimFileSystemReadings readings;

  // Every call, in order: "OpenVolume", "Open \EFI\WinMagic\WmsInit64.s12 -> EFI_SUCCESS", ...
  struct Access {
    std::string operation;  // OpenVolume, Open, GetInfo, Read, Close
    std::u16string path;    // the file or directory it concerns ("\" for the root)
    EFI_STATUS status;
    uint64_t bytes = 0;  // Read: the bytes delivered; GetInfo: the size asked for or returned
  };
  const std::vector<Access> &Accesses() const { return accesses_; }
  // Successful Reads of a file.
  unsigned Reads(const std::u16string &path) const;
  // Handles opened (root included) and not yet closed; closes of a handle already closed.
  unsigned OpenHandles() const;
  unsigned BadCloses() const { return bad_closes_; }

 private:
  struct Volume {
    EFI_SIMPLE_FILE_SYSTEM_PROTOCOL proto;
    SimFileSystem *owner;
  };
  struct Handle {
    EFI_FILE_PROTOCOL proto;  // first: the protocol pointer is the handle's address
    SimFileSystem *owner;
    std::u16string path;  // normalised, "\" for the root
    bool directory;
    uint64_t position = 0;
    bool open = true;
    size_t info_growth = 0;  // SimFileSystemReadings::info_size_grows: bytes GetInfo needs more now
  };
  struct Entry {
    std::u16string path;
    SimFile file;
    unsigned reads = 0;
  };

  static std::u16string Normalise(const std::u16string &base, const CHAR16 *name, bool *ok);
  Entry *FindEntry(const std::u16string &normalised);
  bool IsDirectory(const std::u16string &normalised) const;
  Handle *NewHandle(const std::u16string &path, bool directory);
  static Handle *FromProtocol(EFI_FILE_PROTOCOL *proto);
  void Log(const char *operation, const std::u16string &path, EFI_STATUS status, uint64_t bytes = 0);

  static EFI_STATUS EFIAPI OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *, EFI_FILE_PROTOCOL **);
  static EFI_STATUS EFIAPI Open(EFI_FILE_PROTOCOL *, EFI_FILE_PROTOCOL **, CHAR16 *, UINT64, UINT64);
  static EFI_STATUS EFIAPI Close(EFI_FILE_PROTOCOL *);
  static EFI_STATUS EFIAPI Delete(EFI_FILE_PROTOCOL *);
  static EFI_STATUS EFIAPI Read(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
  static EFI_STATUS EFIAPI Write(EFI_FILE_PROTOCOL *, UINTN *, VOID *);
  static EFI_STATUS EFIAPI GetPosition(EFI_FILE_PROTOCOL *, UINT64 *);
  static EFI_STATUS EFIAPI SetPosition(EFI_FILE_PROTOCOL *, UINT64);
  static EFI_STATUS EFIAPI GetInfo(EFI_FILE_PROTOCOL *, CONST EFI_GUID *, UINTN *, VOID *);
  static EFI_STATUS EFIAPI SetInfo(EFI_FILE_PROTOCOL *, CONST EFI_GUID *, UINTN, VOID *);
  static EFI_STATUS EFIAPI Flush(EFI_FILE_PROTOCOL *);

  Volume volume_{};
  std::vector<Entry> entries_;
  std::vector<std::unique_ptr<Handle>> handles_;  // kept after Close, so a late call is recognised
  std::vector<Access> accesses_;
  unsigned bad_closes_ = 0;
};

}  // namespace sim
