// The simulated read-only volume: path lookup, the file protocol's calls and their faults.
#include "sim/platform/services/simple_file_system.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// GetInfo compares the requested information type with this GUID byte for byte. Any other type is
// answered with EFI_UNSUPPORTED.
const EFI_GUID kFileInfoGuid = EFI_FILE_INFO_ID;

// Only ASCII a to z are folded to upper case. Every other character, non-ASCII letters included,
// must match exactly.
char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

bool SameName(const std::u16string &a, const std::u16string &b) {
  // Names of different length never match, so a prefix test has to compare a substring, as
  // IsDirectory does.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return Fold(x) == Fold(y); });
}

}  // namespace

SimFileSystem::SimFileSystem() {
  volume_.proto.Revision = EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_REVISION;
  volume_.proto.OpenVolume = OpenVolume;
  // The static OpenVolume reaches this object through owner, taken from the protocol pointer it is
  // given.
  volume_.owner = this;
}

SimFileSystem::~SimFileSystem() = default;

// Resolves name against base: a leading "\" starts at the root; "." and ".." are understood; an
// empty name is the base itself. A ".." above the root makes the path invalid.
std::u16string SimFileSystem::Normalise(const std::u16string &base, const CHAR16 *name, bool *ok) {
  *ok = true;
  std::u16string text;
  // The name is copied up to its NUL. A null name gives empty text, which resolves to base itself.
  for (const CHAR16 *c = name; c && *c; ++c) text.push_back(*c);
  std::vector<std::u16string> parts;
  // A relative name starts from base's components. Base is already normalised, so splitting from
  // index 1 skips its leading "\": "\EFI\Boot" gives {"EFI", "Boot"}, and "\" gives none.
  if (text.empty() || text[0] != u'\\') {
    size_t at = 1;
    while (at < base.size()) {
      size_t next = base.find(u'\\', at);
      if (next == std::u16string::npos) next = base.size();
      parts.push_back(base.substr(at, next - at));
      at = next + 1;
    }
  }
  size_t at = 0;
  // Using <= handles the part after the last "\", and empty text still runs once. Empty parts from
  // doubled or trailing separators are dropped. Example: base "\EFI\Boot" and name "..\x.efi":
  // ".." pops "Boot" and "x.efi" is pushed, giving "\EFI\x.efi".
  while (at <= text.size()) {
    size_t next = text.find(u'\\', at);
    if (next == std::u16string::npos) next = text.size();
    std::u16string part = text.substr(at, next - at);
    if (part == u"..") {
      // A ".." with nothing left to pop would climb above the root. Open turns this failure into
      // EFI_NOT_FOUND.
      if (parts.empty()) {
        *ok = false;
        return u"";
      }
      parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(part);
    }
    at = next + 1;
  }
  std::u16string out;
  for (const auto &p : parts) out += u"\\" + p;
  // With no parts the result is "\", so the root is always "\" and no other normalised path ends
  // in "\".
  return out.empty() ? u"\\" : out;
}

void SimFileSystem::Add(const std::u16string &path, SimFile file) {
  bool ok = false;
  std::u16string normalised = Normalise(u"\\", reinterpret_cast<const CHAR16 *>(path.c_str()), &ok);
  // The match ignores case, and an existing entry keeps its stored spelling and read count; only
  // its file is replaced.
  if (Entry *e = FindEntry(normalised)) {
    e->file = std::move(file);
    return;
  }
  // A new entry starts with zero reads.
  entries_.push_back(Entry{normalised, std::move(file), 0});
}

SimFile *SimFileSystem::Find(const std::u16string &path) {
  bool ok = false;
  Entry *e = FindEntry(Normalise(u"\\", reinterpret_cast<const CHAR16 *>(path.c_str()), &ok));
  // The pointer points into entries_, so it is valid only until entries_ changes through an Add of
  // a new path or a Remove.
  return e ? &e->file : nullptr;
}

void SimFileSystem::Remove(const std::u16string &path) {
  bool ok = false;
  std::u16string normalised = Normalise(u"\\", reinterpret_cast<const CHAR16 *>(path.c_str()), &ok);
  // Every case-insensitive match is erased. Handles already open on the file then get
  // EFI_UNSUPPORTED from Read, because FindEntry no longer finds it.
  entries_.erase(
      std::remove_if(entries_.begin(), entries_.end(), [&](const Entry &e) { return SameName(e.path, normalised); }),
      entries_.end());
}

SimFileSystem::Entry *SimFileSystem::FindEntry(const std::u16string &normalised) {
  // This is a linear search, and the first case-insensitive match wins.
  for (auto &e : entries_) {
    if (SameName(e.path, normalised)) return &e;
  }
  return nullptr;
}

// Directories are never stored. A path is a directory if it is the root, or if some file's path
// continues past it with "\" and at least one more character.
bool SimFileSystem::IsDirectory(const std::u16string &normalised) const {
  if (normalised == u"\\") return true;
  for (const auto &e : entries_) {
    // Example: entry "\EFI\Boot\x.efi" and "\EFI" gives 4 + 1 < 15, path[4] == "\" and the prefix
    // matches, so true. "\EF" fails because path[3] is "I".
    if (e.path.size() > normalised.size() + 1 && e.path[normalised.size()] == u'\\' &&
        SameName(e.path.substr(0, normalised.size()), normalised)) {
      return true;
    }
  }
  return false;
}

unsigned SimFileSystem::Reads(const std::u16string &path) const {
  bool ok = false;
  std::u16string normalised = Normalise(u"\\", reinterpret_cast<const CHAR16 *>(path.c_str()), &ok);
  for (const auto &e : entries_) {
    // Returns 0 both for an unknown path and for a file never read.
    if (SameName(e.path, normalised)) return e.reads;
  }
  return 0;
}

unsigned SimFileSystem::OpenHandles() const {
  // Closed handles stay in handles_, so this count can be smaller than handles_.size().
  return static_cast<unsigned>(std::count_if(handles_.begin(), handles_.end(), [](const auto &h) { return h->open; }));
}

SimFileSystem::Handle *SimFileSystem::NewHandle(const std::u16string &path, bool directory) {
  // Each handle is heap-held through unique_ptr, so the protocol address given to the caller stays
  // fixed while handles_ grows.
  auto h = std::make_unique<Handle>();
  EFI_FILE_PROTOCOL &p = h->proto;
  p.Revision = EFI_FILE_PROTOCOL_REVISION;
  p.Open = Open;
  p.Close = Close;
  p.Delete = Delete;
  p.Read = Read;
  p.Write = Write;
  p.GetPosition = GetPosition;
  p.SetPosition = SetPosition;
  p.GetInfo = GetInfo;
  p.SetInfo = SetInfo;
  p.Flush = Flush;
  h->owner = this;
  h->path = path;
  h->directory = directory;
  handles_.push_back(std::move(h));
  return handles_.back().get();
}

SimFileSystem::Handle *SimFileSystem::FromProtocol(EFI_FILE_PROTOCOL *proto) {
  // The protocol is the first member of its handle record.
  return reinterpret_cast<Handle *>(proto);
}

void SimFileSystem::Log(const char *operation, const std::u16string &path, EFI_STATUS status, uint64_t bytes) {
  accesses_.push_back(Access{operation, path, status, bytes});
}

EFI_STATUS EFIAPI SimFileSystem::OpenVolume(EFI_SIMPLE_FILE_SYSTEM_PROTOCOL *This, EFI_FILE_PROTOCOL **Root) {
  if (This == nullptr || Root == nullptr) return EFI_INVALID_PARAMETER;
  SimFileSystem *self = reinterpret_cast<Volume *>(This)->owner;
  // A forced failure creates no handle. Each successful call creates a new root handle, which
  // OpenHandles counts until it is closed.
  if (self->open_volume_status) {
    self->Log("OpenVolume", u"\\", *self->open_volume_status);
    return *self->open_volume_status;
  }
  *Root = &self->NewHandle(u"\\", true)->proto;
  self->Log("OpenVolume", u"\\", self->readings.success_status);
  return self->readings.success_status;
}

EFI_STATUS EFIAPI SimFileSystem::Open(EFI_FILE_PROTOCOL *This, EFI_FILE_PROTOCOL **NewHandle, CHAR16 *FileName,
                                      UINT64 OpenMode, UINT64) {
  // The Attributes argument is ignored.
  if (This == nullptr || NewHandle == nullptr || FileName == nullptr) return EFI_INVALID_PARAMETER;
  Handle *from = FromProtocol(This);
  SimFileSystem *self = from->owner;
  bool ok = false;
  // Relative names resolve against the source handle's path, even when that handle is a file.
  std::u16string path = Normalise(from->path, FileName, &ok);
  EFI_STATUS status = EFI_SUCCESS;
  Entry *entry = nullptr;
  // The checks run in this order, and the first that applies decides the status. An open mode
  // other than exactly EFI_FILE_MODE_READ is refused.
  if (!from->open) {
    status = EFI_INVALID_PARAMETER;
  } else if (!ok) {
    status = EFI_NOT_FOUND;
  } else if (OpenMode != EFI_FILE_MODE_READ) {
    // A read-only volume: write and create modes are refused as a write-protected medium would.
    status = EFI_WRITE_PROTECTED;
  } else if ((entry = self->FindEntry(path)) != nullptr) {
    // If open_status is only a warning, EFI_ERROR is false and the next step replaces it with
    // success_status.
    if (entry->file.open_status) status = *entry->file.open_status;
  } else if (!self->IsDirectory(path)) {
    status = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR(status)) status = self->readings.success_status;
  // Failures are logged too, with the normalised path, or with an empty path when the name climbed
  // above the root.
  self->Log("Open", path, status);
  if (EFI_ERROR(status)) return status;
  *NewHandle = &self->NewHandle(entry ? entry->path : path, entry == nullptr)->proto;
  return status;
}

EFI_STATUS EFIAPI SimFileSystem::Close(EFI_FILE_PROTOCOL *This) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = FromProtocol(This);
  // The handle record outlives Close, so a second Close is detected here and counted in
  // bad_closes_.
  if (!h->open) {
    h->owner->bad_closes_++;
    h->owner->Log("Close", h->path, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  h->open = false;
  h->owner->Log("Close", h->path, EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::Delete(EFI_FILE_PROTOCOL *This) {
  // UEFI: a file that cannot be deleted is closed and the warning returned.
  if (This != nullptr) FromProtocol(This)->open = false;
  // Delete is not logged. A Close after it counts as a bad close.
  return EFI_WARN_DELETE_FAILURE;
}

EFI_STATUS EFIAPI SimFileSystem::Read(EFI_FILE_PROTOCOL *This, UINTN *BufferSize, VOID *Buffer) {
  if (This == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = FromProtocol(This);
  SimFileSystem *self = h->owner;
  Entry *entry = h->directory ? nullptr : self->FindEntry(h->path);
  // Directory handles, closed handles and files removed since they were opened all get
  // EFI_UNSUPPORTED.
  if (!h->open || h->directory || entry == nullptr) {
    self->Log("Read", h->path, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  SimFile &f = entry->file;
  // The fault is checked before Buffer is validated. Position and the read count are left
  // unchanged.
  if (f.read_status) {
    if (!self->readings.read_error_keeps_size) *BufferSize = 0;
    self->Log("Read", h->path, *f.read_status);
    return *f.read_status;
  }
  // A null Buffer is accepted only with size 0, which copies nothing.
  if (*BufferSize != 0 && Buffer == nullptr) return EFI_INVALID_PARAMETER;
  const std::vector<uint8_t> &bytes = f.bytes;
  // A position past the end, set through SetPosition, leaves 0 bytes and still succeeds.
  uint64_t left = h->position < bytes.size() ? bytes.size() - h->position : 0;
  uint64_t count = std::min<uint64_t>(left, *BufferSize);
  // Example: a 10-byte file, BufferSize 8 and read_chunk 3 copy 3 bytes and move the position to
  // 3.
  if (self->readings.read_chunk != 0) count = std::min(count, self->readings.read_chunk);
  if (count) std::memcpy(Buffer, bytes.data() + h->position, count);
  h->position += count;
  *BufferSize = f.read_reports ? *f.read_reports : count;
  // Zero-byte reads at the end of the file also count.
  entry->reads++;
  self->Log("Read", h->path, self->readings.success_status, count);
  if (f.bytes_after_first_read) {
    // The new contents replace the old after the first successful Read, and the position is not
    // reset: the next Read continues at the same offset in the new bytes.
    f.bytes = *f.bytes_after_first_read;
    f.bytes_after_first_read.reset();
  }
  return self->readings.success_status;
}

// Write is refused unconditionally and not logged.
EFI_STATUS EFIAPI SimFileSystem::Write(EFI_FILE_PROTOCOL *, UINTN *, VOID *) { return EFI_WRITE_PROTECTED; }

EFI_STATUS EFIAPI SimFileSystem::GetPosition(EFI_FILE_PROTOCOL *This, UINT64 *Position) {
  if (This == nullptr || Position == nullptr) return EFI_INVALID_PARAMETER;
  *Position = FromProtocol(This)->position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::SetPosition(EFI_FILE_PROTOCOL *This, UINT64 Position) {
  if (This == nullptr) return EFI_INVALID_PARAMETER;
  // Any position is accepted; it is not checked against the file size or whether the handle is
  // open.
  FromProtocol(This)->position = Position;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SimFileSystem::GetInfo(EFI_FILE_PROTOCOL *This, CONST EFI_GUID *InformationType, UINTN *BufferSize,
                                         VOID *Buffer) {
  if (This == nullptr || InformationType == nullptr || BufferSize == nullptr) return EFI_INVALID_PARAMETER;
  Handle *h = FromProtocol(This);
  SimFileSystem *self = h->owner;
  if (std::memcmp(InformationType, &kFileInfoGuid, sizeof(EFI_GUID)) != 0) {
    self->Log("GetInfo", h->path, EFI_UNSUPPORTED);
    return EFI_UNSUPPORTED;
  }
  Entry *entry = h->directory ? nullptr : self->FindEntry(h->path);
  // info_status applies only to files, never to directory handles.
  if (entry && entry->file.info_status) {
    self->Log("GetInfo", h->path, *entry->file.info_status);
    return *entry->file.info_status;
  }
  // The name is the last component of the path, so "\EFI\x.efi" gives "x.efi". The root reports an
  // empty name.
  std::u16string name = h->path == u"\\" ? u"" : h->path.substr(h->path.rfind(u'\\') + 1);
  // The size is the fixed header, plus the UTF-16 name with its terminator, plus any growth.
  // Example: "x.efi" needs SIZE_OF_EFI_FILE_INFO + 12.
  size_t needed = SIZE_OF_EFI_FILE_INFO + 2 * (name.size() + 1) + h->info_growth;
  if (*BufferSize < needed || Buffer == nullptr) {
    if (self->readings.info_size_on_too_small) *BufferSize = needed;
    // Growth is added after needed is reported, so a caller that retries with exactly the reported
    // size fails again, needing 2 bytes more.
    if (self->readings.info_size_grows) h->info_growth += 2;
    self->Log("GetInfo", h->path, EFI_BUFFER_TOO_SMALL, needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  auto *info = static_cast<EFI_FILE_INFO *>(Buffer);
  // Zeroing leaves the times and any unset sizes at 0, including FileSize and PhysicalSize for
  // directories.
  std::memset(info, 0, needed);
  info->Size = needed;
  if (entry) {
    info->FileSize = entry->file.reported_size ? *entry->file.reported_size : entry->file.bytes.size();
    // Rounded up from the true byte count to whole 512-byte units: 513 bytes gives 1024, and 0
    // gives 0.
    info->PhysicalSize = (entry->file.bytes.size() + 511) / 512 * 512;
    info->Attribute = EFI_FILE_READ_ONLY | EFI_FILE_ARCHIVE;
  } else {
    info->Attribute = EFI_FILE_READ_ONLY | EFI_FILE_DIRECTORY;
  }
  // The copy includes the terminating NUL.
  std::memcpy(info->FileName, name.c_str(), 2 * (name.size() + 1));
  *BufferSize = needed;
  self->Log("GetInfo", h->path, self->readings.success_status, needed);
  return self->readings.success_status;
}

EFI_STATUS EFIAPI SimFileSystem::SetInfo(EFI_FILE_PROTOCOL *, CONST EFI_GUID *, UINTN, VOID *) {
  return EFI_WRITE_PROTECTED;
}

// Nothing is buffered, so Flush has nothing to do and does not log.
EFI_STATUS EFIAPI SimFileSystem::Flush(EFI_FILE_PROTOCOL *) { return EFI_SUCCESS; }

}  // namespace sim
