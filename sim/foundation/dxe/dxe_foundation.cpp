// The simulated DXE foundation: boot and runtime services, handle database, pool ledger, events,
// console, HII database and image loading.
#include "sim/foundation/dxe/dxe_foundation.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer, freed pool blocks are poisoned, so any later read or write of them is
// reported.
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
// Without the sanitizer, the macros only evaluate their arguments, which keeps those arguments
// from counting as unused.
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {

// The foundation the static EFIAPI services act on. The constructor saves the previous one in
// previous_, and the destructor restores it.
DxeBoot *g_current = nullptr;

// GUIDs under which this file installs protocols or looks them up.
const EFI_GUID kLoadedImageGuid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
const EFI_GUID kDevicePathGuid = EFI_DEVICE_PATH_PROTOCOL_GUID;
const EFI_GUID kConOutGuid = EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID;
const EFI_GUID kConInGuid = EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID;
const EFI_GUID kHiiDatabaseGuid = EFI_HII_DATABASE_PROTOCOL_GUID;

// 256 << 20 is 268435456 bytes; AllocatePool answers any larger request with EFI_OUT_OF_RESOURCES.
constexpr size_t kMaxPool = size_t{256} << 20;      // a larger request is surely a fault
// SetVariable refuses data above 1048576 bytes, and QueryVariableInfo reports the same figure as
// the largest variable.
constexpr size_t kMaxVariableData = size_t{1} << 20;  // likewise for one variable
// Eight-byte markers that start a simulated image file. HostImageFile and FunctionImageFile write
// them, and LoadImageFromFile tells the two kinds of file apart by them.
constexpr char kHostMagic[8] = {'W', 'S', 'I', 'M', 'H', 'O', 'S', 'T'};
constexpr char kFunctionMagic[8] = {'W', 'S', 'I', 'M', 'F', 'U', 'N', 'C'};

// A gBS->Exit from inside an image's entry point unwinds to the StartImage that called it.
struct ImageExit {
  // The image that called Exit. CallEntry rethrows an ImageExit whose handle is not the image it
  // is running, so the exception reaches that image's own StartImage further up the stack.
  EFI_HANDLE handle;
  // The status StartImage returns for that image.
  EFI_STATUS status;
};

// Keeps ASCII as it is and turns every other unit into '?' for trace labels. A null pointer gives
// an empty string.
std::string Narrow(const CHAR16 *s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

// The little-endian Length field at bytes 2 and 3 of a device-path node header.
uint16_t NodeLength(const uint8_t *node) { return static_cast<uint16_t>(node[2] | (node[3] << 8)); }

// The same CRC-32 as the EFI table headers: reflected polynomial 0xEDB88320, seeded with all ones,
// inverted at the end.
uint32_t Crc32(const uint8_t *data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

// ---- Text helpers -------------------------------------------------------------------------------

std::string Utf8(const std::u16string &text) {
  // Encodes each UTF-16 unit on its own into one, two or three bytes.
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Copies up to the NUL, not including it. A null pointer gives an empty string.
std::u16string Wide16(const CHAR16 *text) {
  std::u16string out;
  for (; text && *text; ++text) out.push_back(*text);
  return out;
}

// ---- Device-path helpers ------------------------------------------------------------------------

size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  // Returns the length in bytes including the end node, or 0 for a null or malformed path.
  if (path == nullptr) return 0;
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  // At most 4096 nodes are walked, so a path with no end node within that many gives 0 instead of
  // reading on.
  for (int nodes = 0; nodes < 4096; nodes++) {
    uint16_t length = NodeLength(p + size);
    // An end-of-entire-path node of either end type stops the walk; end-of-instance nodes count as
    // ordinary nodes. A 20-byte firmware-volume node followed by the end node gives 24.
    if ((p[size] == END_DEVICE_PATH_TYPE || p[size] == END_DEVICE_PATH_TYPE_ALT) &&
        p[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return size + END_DEVICE_PATH_LENGTH;
    }
    // A length below the 4-byte header would never advance past the node, so the path counts as
    // malformed.
    if (length < 4) return 0;
    size += length;
  }
  return 0;
}

std::vector<uint8_t> FilePathNode(const std::u16string &name) {
  // A 4-byte header plus the name and its NUL in UTF-16. "a.efi" gives 4 + 2*6 = 16 bytes.
  size_t length = 4 + 2 * (name.size() + 1);
  std::vector<uint8_t> node(length, 0);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  for (size_t i = 0; i < name.size(); i++) {
    // Low byte first, as device paths store CHAR16.
    node[4 + 2 * i] = static_cast<uint8_t>(name[i]);
    node[5 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
  }
  return node;
}

// The four-byte end-of-entire-path node.
std::vector<uint8_t> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

// Joins one label per node with "/". File names appear as text, firmware volumes as Fv(guid), PCI
// nodes as Pci(device,function), and anything else as Node(type,subtype).
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t size = DevicePathBytes(path);
  // A null path reads "(none)"; a path that DevicePathBytes rejects reads "(malformed)".
  if (size == 0) return path ? "(malformed)" : "(none)";
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  std::string out;
  // Stops before the final 4-byte end node, so a path made only of an end node prints "End".
  for (size_t at = 0; at + 4 < size;) {
    uint16_t length = NodeLength(p + at);
    if (!out.empty()) out += "/";
    if (p[at] == MEDIA_DEVICE_PATH && p[at + 1] == MEDIA_FILEPATH_DP) {
      std::u16string name;
      // The name ends at its NUL or at the end of the node, whichever comes first.
      for (size_t i = 4; i + 1 < length; i += 2) {
        char16_t c = static_cast<char16_t>(p[at + i] | (p[at + i + 1] << 8));
        if (c == 0) break;
        name.push_back(c);
      }
      out += Utf8(name);
    } else if (p[at] == MEDIA_DEVICE_PATH && p[at + 1] == MEDIA_PIWG_FW_VOL_DP && length >= 20) {
      out += "Fv(" + GuidText(p + at + 4) + ")";
    } else if (p[at] == HARDWARE_DEVICE_PATH && p[at + 1] == HW_PCI_DP && length >= 6) {
      // Byte 4 of a PCI node is the function and byte 5 the device, so the text lists the device
      // first.
      out += "Pci(" + std::to_string(p[at + 5]) + "," + std::to_string(p[at + 4]) + ")";
    } else {
      out += "Node(" + std::to_string(p[at]) + "," + std::to_string(p[at + 1]) + ")";
    }
    at += length;
  }
  return out.empty() ? "End" : out;
}

// ---- Construction -------------------------------------------------------------------------------

DxeBoot *DxeBoot::Current() { return g_current; }

// Dereferences g_current without a check, so it is valid only while a foundation exists.
DxeBoot &DxeBoot::Self() { return *g_current; }

// previous_ keeps the foundation that was current, so foundations created inside one another
// restore in the right order.
DxeBoot::DxeBoot(Machine &machine, DxeOptions options, DxeFaults f)
    : faults(std::move(f)), machine_(machine), options_(options), bus_scope_(machine.bus), previous_(g_current) {
  // Made current before anything is built, so services called during construction reach this
  // instance.
  g_current = this;

  auto &bs = boot_services_;
  bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  bs.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  bs.Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  bs.RaiseTPL = RaiseTplImpl;
  bs.RestoreTPL = RestoreTplImpl;
  bs.AllocatePages = AllocatePagesImpl;
  bs.FreePages = FreePagesImpl;
  bs.GetMemoryMap = GetMemoryMapImpl;
  bs.AllocatePool = AllocatePoolImpl;
  bs.FreePool = FreePoolImpl;
  bs.CreateEvent = CreateEventImpl;
  bs.SetTimer = SetTimerImpl;
  bs.WaitForEvent = WaitForEventImpl;
  bs.SignalEvent = SignalEventImpl;
  bs.CloseEvent = CloseEventImpl;
  bs.CheckEvent = CheckEventImpl;
  bs.InstallProtocolInterface = InstallProtocolInterfaceImpl;
  bs.ReinstallProtocolInterface = ReinstallProtocolInterfaceImpl;
  bs.UninstallProtocolInterface = UninstallProtocolInterfaceImpl;
  bs.HandleProtocol = HandleProtocolImpl;
  bs.RegisterProtocolNotify = RegisterProtocolNotifyImpl;
  bs.LocateHandle = LocateHandleImpl;
  bs.LocateDevicePath = LocateDevicePathImpl;
  bs.InstallConfigurationTable = InstallConfigurationTableImpl;
  bs.LoadImage = LoadImageImpl;
  bs.StartImage = StartImageImpl;
  bs.Exit = ExitImpl;
  bs.UnloadImage = UnloadImageImpl;
  bs.ExitBootServices = ExitBootServicesImpl;
  bs.GetNextMonotonicCount = GetNextMonotonicCountImpl;
  bs.Stall = StallImpl;
  bs.SetWatchdogTimer = SetWatchdogTimerImpl;
  bs.ConnectController = ConnectControllerImpl;
  bs.DisconnectController = DisconnectControllerImpl;
  bs.OpenProtocol = OpenProtocolImpl;
  bs.CloseProtocol = CloseProtocolImpl;
  bs.OpenProtocolInformation = OpenProtocolInformationImpl;
  bs.ProtocolsPerHandle = ProtocolsPerHandleImpl;
  bs.LocateHandleBuffer = LocateHandleBufferImpl;
  bs.LocateProtocol = LocateProtocolImpl;
  bs.InstallMultipleProtocolInterfaces = InstallMultipleProtocolInterfacesImpl;
  bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfacesImpl;
  bs.CalculateCrc32 = CalculateCrc32Impl;
  bs.CopyMem = CopyMemImpl;
  bs.SetMem = SetMemImpl;
  bs.CreateEventEx = CreateEventExImpl;
  // Computed after every slot is set; assigning a slot afterwards would leave the stored CRC out
  // of date.
  bs.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&bs), sizeof bs);

  auto &rt = runtime_services_;
  rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  rt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  rt.Hdr.HeaderSize = sizeof(EFI_RUNTIME_SERVICES);
  rt.GetTime = GetTimeImpl;
  // One no-argument function, cast to each slot's type, answers EFI_UNSUPPORTED for every runtime
  // service that is not simulated.
  rt.SetTime = reinterpret_cast<EFI_SET_TIME>(RuntimeUnsupported);
  rt.GetWakeupTime = reinterpret_cast<EFI_GET_WAKEUP_TIME>(RuntimeUnsupported);
  rt.SetWakeupTime = reinterpret_cast<EFI_SET_WAKEUP_TIME>(RuntimeUnsupported);
  rt.SetVirtualAddressMap = reinterpret_cast<EFI_SET_VIRTUAL_ADDRESS_MAP>(RuntimeUnsupported);
  rt.ConvertPointer = reinterpret_cast<EFI_CONVERT_POINTER>(RuntimeUnsupported);
  rt.GetVariable = GetVariableImpl;
  rt.GetNextVariableName = GetNextVariableNameImpl;
  rt.SetVariable = SetVariableImpl;
  rt.GetNextHighMonotonicCount = reinterpret_cast<EFI_GET_NEXT_HIGH_MONO_COUNT>(RuntimeUnsupported);
  rt.ResetSystem = ResetSystemImpl;
  rt.UpdateCapsule = reinterpret_cast<EFI_UPDATE_CAPSULE>(RuntimeUnsupported);
  rt.QueryCapsuleCapabilities = reinterpret_cast<EFI_QUERY_CAPSULE_CAPABILITIES>(RuntimeUnsupported);
  rt.QueryVariableInfo = QueryVariableInfoImpl;
  // Covers the whole runtime table once its last slot is set.
  rt.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&rt), sizeof rt);

  auto &st = system_table_;
  st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  st.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  st.Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  // Points into a member, so it is valid for this foundation's lifetime.
  st.FirmwareVendor = vendor_.data();
  st.FirmwareRevision = 0x00010000;
  st.RuntimeServices = &runtime_services_;
  st.BootServices = &boot_services_;
  st.NumberOfTableEntries = 0;
  // InstallConfigurationTableImpl fills these in when the first table is added.
  st.ConfigurationTable = nullptr;

  // The firmware volume the platform's drivers come from.
  firmware_volume_path_.assign({MEDIA_DEVICE_PATH, MEDIA_PIWG_FW_VOL_DP, 20, 0});
  // A fixed name for the simulated volume. Its bytes become part of every driver path that
  // LoadDriver builds.
  const EFI_GUID fv_name = {0x5C60F367, 0xA505, 0x419A, {0x85, 0x9E, 0x2A, 0x4F, 0xF6, 0xCA, 0x6F, 0xE5}};
  firmware_volume_path_.insert(firmware_volume_path_.end(), reinterpret_cast<const uint8_t *>(&fv_name),
                               reinterpret_cast<const uint8_t *>(&fv_name) + 16);
  // With the end node the path is 24 bytes; LoadDriver drops these last 4 to append a file node.
  for (uint8_t b : EndNode()) firmware_volume_path_.push_back(b);
  // This handle carries only the device path. It is the parent of every driver LoadDriver loads,
  // and the device LocateDevicePath finds for their paths.
  firmware_volume_ = NewHandle(kDevicePathGuid, firmware_volume_path_.data());

  // The console output is optional and, like input, is built only when its option is set.
  if (options_.con_out) {
    screen_.assign(static_cast<size_t>(options_.columns) * options_.rows, Cell{});
    con_out_mode_ = {1, 0, EFI_LIGHTGRAY, 0, 0, TRUE};
    auto &o = con_out_.proto;
    o.Reset = ConOutReset;
    o.OutputString = ConOutOutputString;
    o.TestString = ConOutTestString;
    o.QueryMode = ConOutQueryMode;
    o.SetMode = ConOutSetMode;
    o.SetAttribute = ConOutSetAttribute;
    o.ClearScreen = ConOutClearScreen;
    o.SetCursorPosition = ConOutSetCursorPosition;
    o.EnableCursor = ConOutEnableCursor;
    o.Mode = &con_out_mode_;
    con_out_.owner = this;
    st.ConsoleOutHandle = NewHandle(kConOutGuid, &con_out_.proto);
    st.ConOut = &con_out_.proto;
    // Standard error shares the output handle and protocol.
    st.StandardErrorHandle = st.ConsoleOutHandle;
    st.StdErr = &con_out_.proto;
  }
  if (options_.con_in) {
    // The key event: type 0 with no notify function. is_key_event makes waiting and checking look
    // at key_script_.
    auto event = std::make_unique<Event>(Event{0, TPL_NOTIFY, nullptr, nullptr});
    event->is_key_event = true;
    key_event_ = event.get();
    // events_ owns the event and key_event_ only refers to it; CloseEvent refuses to remove it.
    events_.push_back(std::move(event));
    con_in_.proto.Reset = ConInReset;
    con_in_.proto.ReadKeyStroke = ConInReadKeyStroke;
    con_in_.proto.WaitForKey = key_event_;
    con_in_.owner = this;
    st.ConsoleInHandle = NewHandle(kConInGuid, &con_in_.proto);
    st.ConIn = &con_in_.proto;
  }

  auto &h = hii_.proto;
  h.NewPackageList = HiiNewPackageList;
  h.RemovePackageList = HiiRemovePackageList;
  h.UpdatePackageList = HiiUpdatePackageList;
  h.ListPackageLists = HiiListPackageLists;
  h.ExportPackageLists = HiiExportPackageLists;
  h.RegisterPackageNotify = HiiRegisterPackageNotify;
  h.UnregisterPackageNotify = HiiUnregisterPackageNotify;
  h.FindKeyboardLayouts = HiiFindKeyboardLayouts;
  h.GetKeyboardLayout = HiiGetKeyboardLayout;
  h.SetKeyboardLayout = HiiSetKeyboardLayout;
  h.GetPackageListHandle = HiiGetPackageListHandle;
  // owner lets each static HII function find this foundation from the protocol pointer.
  hii_.owner = this;
  // The handle is not kept; callers find the database through LocateProtocol.
  NewHandle(kHiiDatabaseGuid, &hii_.proto);

  // Summed last, after the console fields have been filled in.
  st.Hdr.CRC32 = Crc32(reinterpret_cast<const uint8_t *>(&st), sizeof st);
}

DxeBoot::~DxeBoot() {
  // Freed blocks have stayed allocated until now. Each is unpoisoned before delete[], using the
  // same one-byte minimum for empty blocks that AllocateTracked used.
  for (auto &[address, block] : freed_) {
    SIM_UNPOISON(address, block.size ? block.size : 1);
    delete[] static_cast<uint8_t *>(address);
  }
  // Blocks never freed are released here as well, so OutstandingPool has to be read before the
  // foundation goes away.
  for (auto &[address, block] : pool_) delete[] static_cast<uint8_t *>(address);
  images_.clear();
  // Restored last, so anything running during destruction still reaches this foundation.
  g_current = previous_;
}

// ---- Pool ---------------------------------------------------------------------------------------

void *DxeBoot::AllocateTracked(size_t size, EFI_MEMORY_TYPE type) {
  // A zero-byte request still gets one byte, so each live block has its own address to key pool_
  // with.
  auto *p = new uint8_t[size ? size : 1];
  // Fresh memory holds kPoolFill, so reads of uninitialised pool show a fixed pattern rather than
  // leftover data.
  std::memset(p, kPoolFill, size ? size : 1);
  // Serials start at 1 and rise with each allocation, recording allocation order independently of
  // address.
  pool_[p] = {p, size, type, ++pool_serial_};
  return p;
}

// Serials start at 1, so mark 0 returns every block still allocated.
std::vector<DxeBoot::PoolBlock> DxeBoot::OutstandingPool() const { return OutstandingPoolSince(0); }

// Returns the blocks allocated after mark that are still held, oldest first; the sort is needed
// because pool_ is keyed by address. With blocks of serials 3, 5 and 9 outstanding, mark 4 gives 5
// then 9.
std::vector<DxeBoot::PoolBlock> DxeBoot::OutstandingPoolSince(uint64_t mark) const {
  std::vector<PoolBlock> out;
  for (const auto &[address, block] : pool_) {
    if (block.serial > mark) out.push_back(block);
  }
  std::sort(out.begin(), out.end(), [](const PoolBlock &a, const PoolBlock &b) { return a.serial < b.serial; });
  return out;
}

EFI_STATUS EFIAPI DxeBoot::AllocatePoolImpl(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  DxeBoot &self = Self();
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  // Types from EfiMaxMemoryType up to just below 0x70000000 are refused; 0x70000000 and above are
  // accepted.
  if (static_cast<uint32_t>(type) >= EfiMaxMemoryType && static_cast<uint32_t>(type) < 0x70000000u) {
    return EFI_INVALID_PARAMETER;
  }
  // Once allocate_pool_after allocations have succeeded, every further call fails with the
  // injected status; with allocate_pool_after 2, the third call fails. The fault is checked before
  // the size limit.
  if (self.faults.allocate_pool && self.pool_successes_ >= self.faults.allocate_pool_after) {
    self.machine_.trace.Add("pool", "allocate " + std::to_string(size) + " -> injected " + Hex(*self.faults.allocate_pool));
    return *self.faults.allocate_pool;
  }
  if (size > kMaxPool) return EFI_OUT_OF_RESOURCES;
  *buffer = self.AllocateTracked(size, type);
  // Only successful allocations count toward the fault threshold.
  self.pool_successes_++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::FreePoolImpl(VOID *buffer) {
  DxeBoot &self = Self();
  auto it = self.pool_.find(buffer);
  if (it == self.pool_.end()) {
    // Names the kind of bad pointer: null, an address already in freed_ (identified by its
    // allocation serial), or one that was never handed out.
    std::string why = buffer == nullptr                 ? "FreePool(NULL)"
                      : self.freed_.count(buffer) != 0 ? "FreePool of " + Hex(reinterpret_cast<uintptr_t>(buffer)) +
                                                             " (allocation " +
                                                             std::to_string(self.freed_[buffer].serial) +
                                                             ") freed a second time"
                                                       : "FreePool of " + Hex(reinterpret_cast<uintptr_t>(buffer)) +
                                                             ", which was never allocated";
    // Kept in pool_errors_ as well as the trace, so the boot can be judged on them afterwards.
    self.pool_errors_.push_back(why);
    self.machine_.trace.Add("pool-error", why);
    return EFI_INVALID_PARAMETER;
  }
  PoolBlock block = it->second;
  self.pool_.erase(it);
  // The memory is kept until the foundation goes away and poisoned meanwhile, so a use after free
  // is caught and a second free is told apart from a stray pointer.
  std::memset(buffer, 0xDF, block.size ? block.size : 1);
  SIM_POISON(buffer, block.size ? block.size : 1);
  // A freed address stays allocated, so new cannot return it again, and no address is in pool_ and
  // freed_ at the same time.
  self.freed_[buffer] = block;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::AllocatePagesImpl(EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                                             EFI_PHYSICAL_ADDRESS *memory) {
  // Pages come from the same ledger; only "any pages" is offered.
  if (memory == nullptr) return EFI_INVALID_PARAMETER;
  // Only AllocateAnyPages is served; fixed or bounded addresses give EFI_UNSUPPORTED.
  if (type != AllocateAnyPages) return EFI_UNSUPPORTED;
  VOID *p = nullptr;
  // Asks AllocatePoolImpl for pages * EFI_PAGE_SIZE bytes, so injected faults and the size limit
  // apply; 3 pages ask for 12288 bytes.
  EFI_STATUS status = AllocatePoolImpl(memory_type, pages * EFI_PAGE_SIZE, &p);
  // The block's address itself is returned as the physical address.
  if (!EFI_ERROR(status)) *memory = reinterpret_cast<uintptr_t>(p);
  return status;
}

// The page count is ignored. The whole block at that address goes through FreePoolImpl, including
// its error reporting.
EFI_STATUS EFIAPI DxeBoot::FreePagesImpl(EFI_PHYSICAL_ADDRESS memory, UINTN) {
  return FreePoolImpl(reinterpret_cast<VOID *>(static_cast<uintptr_t>(memory)));
}

// No memory map is kept.
EFI_STATUS EFIAPI DxeBoot::GetMemoryMapImpl(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *) {
  return EFI_UNSUPPORTED;
}

// Priority levels are not modelled. The old level always reads as TPL_APPLICATION, and restoring
// is a no-op.
EFI_TPL EFIAPI DxeBoot::RaiseTplImpl(EFI_TPL) { return TPL_APPLICATION; }
VOID EFIAPI DxeBoot::RestoreTplImpl(EFI_TPL) {}

// ---- Handle database ----------------------------------------------------------------------------

DxeBoot::Handle *DxeBoot::FindHandleRecord(EFI_HANDLE handle) const {
  // Looked up in handle_set_ before the cast, so a pointer that is not a live handle is never
  // dereferenced.
  if (handle == nullptr || handle_set_.count(handle) == 0) return nullptr;
  return static_cast<Handle *>(handle);
}

bool DxeBoot::IsHandle(EFI_HANDLE handle) const { return FindHandleRecord(handle) != nullptr; }

// Protocols listed in hidden_protocols look absent to HandleProtocol, OpenProtocol, LocateHandle,
// LocateHandleBuffer and LocateProtocol. The host-side lookups FindProtocol, HasProtocol and
// HandlesWith still see them.
bool DxeBoot::Hidden(const EFI_GUID *guid) const {
  for (const auto &g : faults.hidden_protocols) {
    if (GuidEqual(&g, guid)) return true;
  }
  return false;
}

// A null *handle makes a new handle. A non-null one must be live and must not carry guid yet, so
// installing the same GUID twice on one handle gives EFI_INVALID_PARAMETER.
EFI_STATUS DxeBoot::Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface) {
  if (handle == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  Handle *record = nullptr;
  if (*handle != nullptr) {
    record = FindHandleRecord(*handle);
    if (record == nullptr) return EFI_INVALID_PARAMETER;
    for (const auto &p : record->protocols) {
      if (GuidEqual(&p.first, guid)) return EFI_INVALID_PARAMETER;
    }
  }
  if (record == nullptr) {
    // The unique_ptr keeps each record at a fixed address, and that address is the EFI_HANDLE.
    handles_.push_back(std::make_unique<Handle>());
    record = handles_.back().get();
    handle_set_.insert(record);
    *handle = record;
  }
  // Protocols stay in install order, which is the order ProtocolsPerHandle and ProtocolsOn report.
  record->protocols.emplace_back(*guid, interface);
  return EFI_SUCCESS;
}

// Both the GUID and the interface pointer must match the installed pair; a match on the GUID alone
// gives EFI_NOT_FOUND.
EFI_STATUS DxeBoot::Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *interface) {
  Handle *record = FindHandleRecord(handle);
  if (record == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto it = record->protocols.begin(); it != record->protocols.end(); ++it) {
    if (GuidEqual(&it->first, guid) && it->second == interface) {
      record->protocols.erase(it);
      // A handle without protocols is gone; its record stays allocated so the value is never reused.
      if (record->protocols.empty()) handle_set_.erase(record);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Host-side install with no injected fault and no trace line, unlike InstallProtocolInterfaceImpl.
EFI_STATUS DxeBoot::InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface) {
  return Install(handle, &guid, interface);
}

// With a null starting handle and a GUID, Install always creates a new handle, so the status is
// not checked.
EFI_HANDLE DxeBoot::NewHandle(const EFI_GUID &guid, void *interface) {
  EFI_HANDLE handle = nullptr;
  Install(&handle, &guid, interface);
  return handle;
}

// The first live handle, in creation order, that carries guid wins, hidden protocols included.
void *DxeBoot::FindProtocol(const EFI_GUID &guid) const {
  for (const auto &h : handles_) {
    if (handle_set_.count(h.get()) == 0) continue;
    for (const auto &p : h->protocols) {
      if (GuidEqual(&p.first, &guid)) return p.second;
    }
  }
  return nullptr;
}

bool DxeBoot::HasProtocol(const EFI_GUID &guid) const { return !HandlesWith(guid).empty(); }

// Null when the handle is not live or does not carry the GUID.
void *DxeBoot::HandleInterface(EFI_HANDLE handle, const EFI_GUID &guid) const {
  if (Handle *record = FindHandleRecord(handle)) {
    for (const auto &p : record->protocols) {
      if (GuidEqual(&p.first, &guid)) return p.second;
    }
  }
  return nullptr;
}

// Each live handle appears at most once, in creation order.
std::vector<EFI_HANDLE> DxeBoot::HandlesWith(const EFI_GUID &guid) const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_) {
    if (handle_set_.count(h.get()) == 0) continue;
    for (const auto &p : h->protocols) {
      if (GuidEqual(&p.first, &guid)) {
        out.push_back(h.get());
        break;
      }
    }
  }
  return out;
}

std::vector<EFI_HANDLE> DxeBoot::Handles() const {
  std::vector<EFI_HANDLE> out;
  for (const auto &h : handles_) {
    if (handle_set_.count(h.get())) out.push_back(h.get());
  }
  return out;
}

// Returns a copy, so callers may uninstall protocols from the handle while walking the list, as
// StartImageImpl and UnloadImageImpl do.
std::vector<EFI_GUID> DxeBoot::ProtocolsOn(EFI_HANDLE handle) const {
  std::vector<EFI_GUID> out;
  if (Handle *record = FindHandleRecord(handle)) {
    for (const auto &p : record->protocols) out.push_back(p.first);
  }
  return out;
}

EFI_STATUS EFIAPI DxeBoot::InstallProtocolInterfaceImpl(EFI_HANDLE *handle, const EFI_GUID *guid,
                                                        EFI_INTERFACE_TYPE type, VOID *interface) {
  DxeBoot &self = Self();
  // Only native interfaces are accepted.
  if (handle == nullptr || guid == nullptr || type != EFI_NATIVE_INTERFACE) return EFI_INVALID_PARAMETER;
  // Checked after parameter validation, so every valid install then fails with the injected
  // status.
  if (self.faults.install_protocol) {
    self.machine_.trace.Add("protocol", "install " + GuidText(guid) + " -> injected " + Hex(*self.faults.install_protocol));
    return *self.faults.install_protocol;
  }
  EFI_STATUS status = self.Install(handle, guid, interface);
  self.machine_.trace.Add("protocol", "install " + GuidText(guid) + (EFI_ERROR(status) ? " failed" : ""));
  return status;
}

// Replaces the pointer in place. Hidden protocols and injected faults play no part, and no
// notification is sent.
EFI_STATUS EFIAPI DxeBoot::ReinstallProtocolInterfaceImpl(EFI_HANDLE handle, const EFI_GUID *guid, VOID *old_interface,
                                                          VOID *new_interface) {
  DxeBoot &self = Self();
  Handle *record = self.FindHandleRecord(handle);
  if (record == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  for (auto &p : record->protocols) {
    if (GuidEqual(&p.first, guid) && p.second == old_interface) {
      p.second = new_interface;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeBoot::UninstallProtocolInterfaceImpl(EFI_HANDLE handle, const EFI_GUID *guid, VOID *interface) {
  return Self().Uninstall(handle, guid, interface);
}

EFI_STATUS EFIAPI DxeBoot::HandleProtocolImpl(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface) {
  DxeBoot &self = Self();
  // Checked before *interface is cleared, because there is nowhere to clear it. Every later
  // failure leaves *interface null.
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  Handle *record = self.FindHandleRecord(handle);
  if (record == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // A hidden protocol answers like a missing one, with EFI_UNSUPPORTED.
  if (self.Hidden(guid)) return EFI_UNSUPPORTED;
  for (const auto &p : record->protocols) {
    if (GuidEqual(&p.first, guid)) {
      *interface = p.second;
      return EFI_SUCCESS;
    }
  }
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DxeBoot::OpenProtocolImpl(EFI_HANDLE handle, const EFI_GUID *guid, VOID **interface, EFI_HANDLE,
                                            EFI_HANDLE, UINT32 attributes) {
  // A test needs no interface pointer, so a local one stands in and the caller's may be null.
  if (attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    VOID *ignored = nullptr;
    return HandleProtocolImpl(handle, guid, &ignored);
  }
  // Agent and controller handles are not recorded, so every other attribute behaves like
  // HandleProtocol.
  return HandleProtocolImpl(handle, guid, interface);
}

EFI_STATUS EFIAPI DxeBoot::CloseProtocolImpl(EFI_HANDLE handle, const EFI_GUID *guid, EFI_HANDLE, EFI_HANDLE) {
  // Opens are not tracked, so closing succeeds for any live handle with a non-null GUID.
  return Self().IsHandle(handle) && guid ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI DxeBoot::OpenProtocolInformationImpl(EFI_HANDLE, const EFI_GUID *,
                                                       EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DxeBoot::ProtocolsPerHandleImpl(EFI_HANDLE handle, EFI_GUID ***buffer, UINTN *count) {
  DxeBoot &self = Self();
  Handle *record = self.FindHandleRecord(handle);
  if (record == nullptr || buffer == nullptr || count == nullptr) return EFI_INVALID_PARAMETER;
  // The list comes from the tracked pool and the caller must free it. It bypasses the
  // allocate_pool fault and does not add to the success count.
  auto **list = static_cast<EFI_GUID **>(self.AllocateTracked(record->protocols.size() * sizeof(EFI_GUID *),
                                                              EfiBootServicesData));
  // The entries point at GUIDs inside the handle record, so they stay valid only until that
  // handle's protocols change.
  for (size_t i = 0; i < record->protocols.size(); i++) list[i] = &record->protocols[i].first;
  *buffer = list;
  *count = record->protocols.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::RegisterProtocolNotifyImpl(const EFI_GUID *, EFI_EVENT, VOID **) { return EFI_UNSUPPORTED; }

EFI_STATUS EFIAPI DxeBoot::LocateHandleImpl(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *guid, VOID *,
                                            UINTN *buffer_size, EFI_HANDLE *buffer) {
  DxeBoot &self = Self();
  if (buffer_size == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_HANDLE> found;
  // ByRegisterNotify and other search types give EFI_UNSUPPORTED, since notifications are not
  // kept.
  if (search == AllHandles) {
    found = self.Handles();
  } else if (search == ByProtocol) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    if (!self.Hidden(guid)) found = self.HandlesWith(*guid);
  } else {
    return EFI_UNSUPPORTED;
  }
  // No match gives EFI_NOT_FOUND, even when the buffer size is zero.
  if (found.empty()) return EFI_NOT_FOUND;
  UINTN needed = found.size() * sizeof(EFI_HANDLE);
  // The needed size is reported before the buffer is checked, so a probe with size 0 and a null
  // buffer learns it; three handles on a 64-bit build need 24 bytes.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  if (buffer == nullptr) return EFI_INVALID_PARAMETER;
  std::memcpy(buffer, found.data(), needed);
  *buffer_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::LocateHandleBufferImpl(EFI_LOCATE_SEARCH_TYPE search, const EFI_GUID *guid, VOID *,
                                                  UINTN *count, EFI_HANDLE **buffer) {
  DxeBoot &self = Self();
  if (count == nullptr || buffer == nullptr) return EFI_INVALID_PARAMETER;
  *count = 0;
  *buffer = nullptr;
  std::vector<EFI_HANDLE> found;
  if (search == AllHandles) {
    found = self.Handles();
  } else if (search == ByProtocol) {
    if (guid == nullptr) return EFI_INVALID_PARAMETER;
    if (!self.Hidden(guid)) found = self.HandlesWith(*guid);
  } else {
    return EFI_UNSUPPORTED;
  }
  if (found.empty()) return EFI_NOT_FOUND;
  // Uses the same threshold as AllocatePoolImpl, so an injected allocation fault also fails this
  // call.
  if (self.faults.allocate_pool && self.pool_successes_ >= self.faults.allocate_pool_after) {
    return EFI_OUT_OF_RESOURCES;
  }
  // The caller frees this with FreePool, and it counts as a successful allocation.
  auto *list = static_cast<EFI_HANDLE *>(self.AllocateTracked(found.size() * sizeof(EFI_HANDLE), EfiBootServicesData));
  self.pool_successes_++;
  std::memcpy(list, found.data(), found.size() * sizeof(EFI_HANDLE));
  *count = found.size();
  *buffer = list;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::LocateProtocolImpl(const EFI_GUID *guid, VOID *, VOID **interface) {
  DxeBoot &self = Self();
  if (interface == nullptr) return EFI_INVALID_PARAMETER;
  *interface = nullptr;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // A hidden protocol counts as absent and Registration is ignored. The first handle in creation
  // order that carries the GUID supplies the interface.
  auto found = self.Hidden(guid) ? std::vector<EFI_HANDLE>{} : self.HandlesWith(*guid);
  if (found.empty()) {
    self.machine_.trace.Add("protocol", "locate " + GuidText(guid) + " -> not found");
    return EFI_NOT_FOUND;
  }
  *interface = self.HandleInterface(found.front(), *guid);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::LocateDevicePathImpl(const EFI_GUID *guid, EFI_DEVICE_PATH_PROTOCOL **path,
                                                EFI_HANDLE *device) {
  DxeBoot &self = Self();
  if (guid == nullptr || path == nullptr || *path == nullptr || device == nullptr) return EFI_INVALID_PARAMETER;
  // want includes the 4-byte end node; the comparisons below leave both end nodes out.
  size_t want = DevicePathBytes(*path);
  if (want == 0) return EFI_INVALID_PARAMETER;
  const auto *bytes = reinterpret_cast<const uint8_t *>(*path);
  size_t best = 0;
  EFI_HANDLE best_handle = nullptr;
  // Among handles with guid, the winner is the one whose device path, without its end node, is the
  // longest byte prefix of *path. Because the test is >=, a later handle wins a tie.
  for (EFI_HANDLE h : self.HandlesWith(*guid)) {
    auto *dp = static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(self.HandleInterface(h, kDevicePathGuid));
    size_t size = DevicePathBytes(dp);
    // Handles without a well-formed device path are skipped.
    if (size < 4) continue;
    size_t prefix = size - 4;
    if (prefix <= want - 4 && prefix >= best && std::memcmp(dp, bytes, prefix) == 0) {
      best = prefix;
      best_handle = h;
    }
  }
  // On success *path moves past the matched prefix. For a 20-byte firmware-volume node, a 16-byte
  // file node and the end node, where the volume's path matches, best is 20 and *path then starts
  // at the file node.
  if (best_handle == nullptr) return EFI_NOT_FOUND;
  *device = best_handle;
  *path = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(const_cast<uint8_t *>(bytes + best));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::InstallConfigurationTableImpl(const EFI_GUID *guid, VOID *table) {
  DxeBoot &self = Self();
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  auto &cfg = self.configuration_;
  auto it = std::find_if(cfg.begin(), cfg.end(), [&](const EFI_CONFIGURATION_TABLE &e) {
    return GuidEqual(&e.VendorGuid, guid);
  });
  // A null table deletes the GUID's entry, a known GUID gets its pointer replaced, and a new GUID
  // is appended.
  if (table == nullptr) {
    if (it == cfg.end()) return EFI_NOT_FOUND;
    cfg.erase(it);
  } else if (it != cfg.end()) {
    it->VendorTable = table;
  } else {
    cfg.push_back({*guid, table});
  }
  // The fields point into the vector, whose storage can move, so they are rewritten on each
  // successful call; an empty list gives null.
  self.system_table_.NumberOfTableEntries = cfg.size();
  self.system_table_.ConfigurationTable = cfg.empty() ? nullptr : cfg.data();
  return EFI_SUCCESS;
}

namespace {
// Walks the GUID/interface pairs of a variadic install or uninstall call (ended by a NULL GUID).
std::vector<std::pair<const EFI_GUID *, void *>> PairsFrom(__builtin_ms_va_list &args) {
  // The services are EFIAPI, the Microsoft x64 convention, so the variadic arguments are read with
  // the matching builtins. At most 64 pairs are taken.
  std::vector<std::pair<const EFI_GUID *, void *>> pairs;
  for (int n = 0; n < 64; n++) {
    auto *guid = __builtin_va_arg(args, const EFI_GUID *);
    // A null GUID ends the list, and no interface slot is read after it.
    if (guid == nullptr) break;
    void *interface = __builtin_va_arg(args, void *);
    pairs.emplace_back(guid, interface);
  }
  return pairs;
}
}  // namespace

EFI_STATUS EFIAPI DxeBoot::InstallMultipleProtocolInterfacesImpl(EFI_HANDLE *handle, ...) {
  DxeBoot &self = Self();
  if (handle == nullptr) return EFI_INVALID_PARAMETER;
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  auto pairs = PairsFrom(args);
  __builtin_ms_va_end(args);
  // The injected fault is returned after the arguments are consumed but before anything is
  // installed.
  if (self.faults.install_protocol) return *self.faults.install_protocol;
  // A device path may sit on one handle only.
  for (const auto &[guid, interface] : pairs) {
    // Only device-path interfaces are checked, against the paths already installed on any handle.
    if (!GuidEqual(guid, &kDevicePathGuid)) continue;
    size_t size = DevicePathBytes(static_cast<EFI_DEVICE_PATH_PROTOCOL *>(interface));
    for (EFI_HANDLE h : self.HandlesWith(kDevicePathGuid)) {
      const void *other = self.HandleInterface(h, kDevicePathGuid);
      // A malformed path (size 0) skips this check; a byte-identical well-formed path gives
      // EFI_ALREADY_STARTED.
      if (size && DevicePathBytes(static_cast<const EFI_DEVICE_PATH_PROTOCOL *>(other)) == size &&
          std::memcmp(other, interface, size) == 0) {
        return EFI_ALREADY_STARTED;
      }
    }
  }
  // Kept so a failed call hands back the caller's original handle value, which is null if a new
  // handle had been made.
  EFI_HANDLE original = *handle;
  for (size_t i = 0; i < pairs.size(); i++) {
    EFI_STATUS status = self.Install(handle, pairs[i].first, pairs[i].second);
    self.machine_.trace.Add("protocol", "install " + GuidText(pairs[i].first) + (EFI_ERROR(status) ? " failed" : ""));
    if (EFI_ERROR(status)) {
      // Earlier pairs are removed again. If they were the only protocols on a new handle, that
      // handle stops being live.
      for (size_t k = 0; k < i; k++) self.Uninstall(*handle, pairs[k].first, pairs[k].second);
      *handle = original;
      return status;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::UninstallMultipleProtocolInterfacesImpl(EFI_HANDLE handle, ...) {
  DxeBoot &self = Self();
  __builtin_ms_va_list args;
  __builtin_ms_va_start(args, handle);
  auto pairs = PairsFrom(args);
  __builtin_ms_va_end(args);
  for (size_t i = 0; i < pairs.size(); i++) {
    // The first pair that cannot be removed stops the call. Pairs removed before it are installed
    // again, and the result is EFI_INVALID_PARAMETER whatever Uninstall reported.
    if (EFI_ERROR(self.Uninstall(handle, pairs[i].first, pairs[i].second))) {
      for (size_t k = 0; k < i; k++) self.Install(&handle, pairs[k].first, pairs[k].second);
      return EFI_INVALID_PARAMETER;
    }
  }
  return EFI_SUCCESS;
}

// ---- Miscellaneous boot services ----------------------------------------------------------------

EFI_STATUS EFIAPI DxeBoot::CalculateCrc32Impl(VOID *data, UINTN size, UINT32 *crc) {
  // A zero size is refused rather than yielding the CRC of nothing.
  if (data == nullptr || size == 0 || crc == nullptr) return EFI_INVALID_PARAMETER;
  *crc = Crc32(static_cast<const uint8_t *>(data), size);
  return EFI_SUCCESS;
}

VOID EFIAPI DxeBoot::CopyMemImpl(VOID *destination, VOID *source, UINTN length) {
  // memmove copes with overlap, and a zero length makes no call.
  if (length) std::memmove(destination, source, length);
}

VOID EFIAPI DxeBoot::SetMemImpl(VOID *buffer, UINTN size, UINT8 value) {
  if (size) std::memset(buffer, value, size);
}

// The first call returns the counter's starting value, and each later call one more.
EFI_STATUS EFIAPI DxeBoot::GetNextMonotonicCountImpl(UINT64 *count) {
  if (count == nullptr) return EFI_INVALID_PARAMETER;
  *count = Self().monotonic_count_++;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::StallImpl(UINTN microseconds) {
  // No time passes; the delay only reaches the trace.
  Self().machine_.trace.Add("stall", std::to_string(microseconds) + " us");
  return EFI_SUCCESS;
}

// Watchdog settings are accepted and ignored.
EFI_STATUS EFIAPI DxeBoot::SetWatchdogTimerImpl(UINTN, UINT64, UINTN, CHAR16 *) { return EFI_SUCCESS; }
// No drivers bind here, so connecting and disconnecting find nothing.
EFI_STATUS EFIAPI DxeBoot::ConnectControllerImpl(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI DxeBoot::DisconnectControllerImpl(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE) { return EFI_NOT_FOUND; }
// ExitBootServices is always refused.
EFI_STATUS EFIAPI DxeBoot::ExitBootServicesImpl(EFI_HANDLE, UINTN) { return EFI_UNSUPPORTED; }

// ---- Events -------------------------------------------------------------------------------------

bool DxeBoot::IsEvent(EFI_EVENT event) const {
  // A linear search of the owned events; a closed event is no longer found.
  for (const auto &e : events_) {
    if (e.get() == event) return true;
  }
  return false;
}

// The key event counts as signaled whenever a scripted key is waiting.
bool DxeBoot::KeyEventReady() const { return !key_script_.empty(); }

EFI_STATUS EFIAPI DxeBoot::CreateEventImpl(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID *context,
                                           EFI_EVENT *event) {
  DxeBoot &self = Self();
  if (event == nullptr) return EFI_INVALID_PARAMETER;
  // An event may have at most one of the two notify kinds, and either kind needs a notify
  // function; type 0 events need none.
  bool wait = (type & EVT_NOTIFY_WAIT) != 0, signal = (type & EVT_NOTIFY_SIGNAL) != 0;
  if ((wait && signal) || ((wait || signal) && notify == nullptr)) return EFI_INVALID_PARAMETER;
  self.events_.push_back(std::make_unique<Event>(Event{type, tpl, notify, context}));
  *event = self.events_.back().get();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::CreateEventExImpl(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID *context,
                                             const EFI_GUID *, EFI_EVENT *event) {
  // The event group GUID is dropped, so group signalling is not modelled.
  return CreateEventImpl(type, tpl, notify, const_cast<VOID *>(context), event);
}

EFI_STATUS EFIAPI DxeBoot::SetTimerImpl(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64) {
  DxeBoot &self = Self();
  if (!self.IsEvent(event)) return EFI_INVALID_PARAMETER;
  // Simulated time runs as fast as needed: an armed timer has expired by the next wait.
  static_cast<Event *>(event)->timer_armed = type != TimerCancel;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::SignalEventImpl(EFI_EVENT event) {
  DxeBoot &self = Self();
  if (!self.IsEvent(event)) return EFI_INVALID_PARAMETER;
  auto *e = static_cast<Event *>(event);
  // signaled stays set until CheckEvent or WaitForEvent consumes it.
  e->signaled = true;
  // Signal notify functions run at once, inside this call, with no TPL queue.
  if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify) e->notify(event, e->context);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::CloseEventImpl(EFI_EVENT event) {
  DxeBoot &self = Self();
  if (event == self.key_event_) return EFI_INVALID_PARAMETER;  // the console's own event stays
  for (auto it = self.events_.begin(); it != self.events_.end(); ++it) {
    if (it->get() == event) {
      // The unique_ptr is destroyed here, so the event becomes invalid and later calls with it get
      // EFI_INVALID_PARAMETER.
      self.events_.erase(it);
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS EFIAPI DxeBoot::CheckEventImpl(EFI_EVENT event) {
  DxeBoot &self = Self();
  if (!self.IsEvent(event)) return EFI_INVALID_PARAMETER;
  auto *e = static_cast<Event *>(event);
  // Signal-type events cannot be polled.
  if (e->type & EVT_NOTIFY_SIGNAL) return EFI_INVALID_PARAMETER;
  if (e->is_key_event) return self.KeyEventReady() ? EFI_SUCCESS : EFI_NOT_READY;
  // A wait-type event that is not yet signaled gets one call of its notify function to signal
  // itself.
  if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) e->notify(event, e->context);
  // Reading the signal consumes it, so a second CheckEvent gives EFI_NOT_READY unless something
  // signals again. Armed timers are not consulted here.
  if (e->signaled) {
    e->signaled = false;
    return EFI_SUCCESS;
  }
  return EFI_NOT_READY;
}

// Never blocks. It looks twice for a ready event and otherwise gives up.
EFI_STATUS EFIAPI DxeBoot::WaitForEventImpl(UINTN count, EFI_EVENT *events, UINTN *index) {
  DxeBoot &self = Self();
  if (count == 0 || events == nullptr || index == nullptr) return EFI_INVALID_PARAMETER;
  bool waits_for_key = false;
  // All events are validated first. A signal-type event sets *index to its position and fails the
  // call.
  for (UINTN i = 0; i < count; i++) {
    if (!self.IsEvent(events[i])) return EFI_INVALID_PARAMETER;
    auto *e = static_cast<Event *>(events[i]);
    if (e->type & EVT_NOTIFY_SIGNAL) {
      *index = i;
      return EFI_UNSUPPORTED;
    }
    waits_for_key |= e->is_key_event;
  }
  // Counts the calls that wait on the key event.
  if (waits_for_key) self.key_waits_++;
  // Round 0 takes only what is ready now; round 1 also fires armed timers. In each round the
  // lowest ready index wins.
  for (int round = 0; round < 2; round++) {
    for (UINTN i = 0; i < count; i++) {
      auto *e = static_cast<Event *>(events[i]);
      if (e->is_key_event) {
        if (self.KeyEventReady()) {
          *index = i;
          return EFI_SUCCESS;
        }
        continue;
      }
      // A wait-type event's notify function gets a chance to signal it in each round.
      if (!e->signaled && (e->type & EVT_NOTIFY_WAIT)) e->notify(events[i], e->context);
      // timer_armed is left set, so the same timer fires again on each later wait until SetTimer
      // cancels it. Waiting on {key event, armed timer} with no keys and no idle key returns index
      // 1 in round 1; with an idle key, that key is queued after round 0 and index 0 wins.
      if (!e->signaled && e->timer_armed && round == 1) e->signaled = true;
      if (e->signaled) {
        e->signaled = false;
        *index = i;
        return EFI_SUCCESS;
      }
    }
    // Nothing ready in the first round: the simulated user presses the idle key, if any.
    if (round == 0 && waits_for_key && self.options_.idle_key) {
      self.key_script_.push_back(*self.options_.idle_key);
      self.machine_.trace.Add("console", "idle key pressed");
    }
  }
  // Reached when nothing can become ready: no keys, no idle key, no signal and no armed timer.
  self.machine_.trace.Add("console", "WaitForEvent would wait forever");
  return EFI_UNSUPPORTED;
}

// ---- Runtime services ---------------------------------------------------------------------------

EFI_STATUS EFIAPI DxeBoot::RuntimeUnsupported() { return EFI_UNSUPPORTED; }

// Always the same fixed time, with TimeZone 0x07FF, the UEFI value for an unspecified zone;
// capabilities are fixed too.
EFI_STATUS EFIAPI DxeBoot::GetTimeImpl(EFI_TIME *time, EFI_TIME_CAPABILITIES *capabilities) {
  if (time == nullptr) return EFI_INVALID_PARAMETER;
  *time = EFI_TIME{2026, 1, 1, 0, 0, 0, 0, 0, 0x07FF, 0, 0};
  if (capabilities) *capabilities = {1, 50000000, FALSE};
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::GetVariableImpl(const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes,
                                           UINTN *data_size, VOID *data) {
  DxeBoot &self = Self();
  if (name == nullptr || guid == nullptr || data_size == nullptr) return EFI_INVALID_PARAMETER;
  // Injected read faults are keyed by name alone, whatever the GUID.
  auto fault = self.faults.get_variable.find(Wide16(name));
  return self.machine_.variables.Read(name, *guid, attributes, data_size, data,
                                      fault == self.faults.get_variable.end() ? nullptr : &fault->second,
                                      self.machine_.trace);
}

EFI_STATUS EFIAPI DxeBoot::GetNextVariableNameImpl(UINTN *name_size, CHAR16 *name, EFI_GUID *guid) {
  DxeBoot &self = Self();
  if (name_size == nullptr || name == nullptr || guid == nullptr) return EFI_INVALID_PARAMETER;
  // Enumeration follows the order of variables.All().
  const auto &all = self.machine_.variables.All();
  size_t next = 0;
  // An empty name starts the walk. Otherwise the given name and GUID must name an existing
  // variable, and the one after it in that order is returned.
  if (name[0] != 0) {
    std::u16string current = Wide16(name);
    auto it = std::find_if(all.begin(), all.end(),
                           [&](const Variable &v) { return v.name == current && GuidEqual(&v.guid, guid); });
    if (it == all.end()) return EFI_INVALID_PARAMETER;
    next = static_cast<size_t>(it - all.begin()) + 1;
  }
  if (next >= all.size()) return EFI_NOT_FOUND;
  // The size is in bytes and includes the NUL: "Boot0000" needs (8 + 1) * 2 = 18.
  UINTN needed = (all[next].name.size() + 1) * sizeof(CHAR16);
  if (*name_size < needed) {
    *name_size = needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(name, all[next].name.c_str(), needed);
  *guid = all[next].guid;
  *name_size = needed;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::SetVariableImpl(const CHAR16 *name, const EFI_GUID *guid, UINT32 attributes,
                                           UINTN data_size, VOID *data) {
  DxeBoot &self = Self();
  // An empty name is refused.
  if (name == nullptr || name[0] == 0 || guid == nullptr) return EFI_INVALID_PARAMETER;
  // Data may be null only when the size is zero.
  if (data_size != 0 && data == nullptr) return EFI_INVALID_PARAMETER;
  std::u16string wide = Wide16(name);
  // Built up front, so each outcome below is traced under the same label.
  std::string label = "\"" + Narrow(name) + "\" attributes " + Hex(attributes, 2) + " size " + std::to_string(data_size);
  // Injected write faults, keyed by name, take precedence over every check that follows.
  auto fault = self.faults.set_variable.find(wide);
  if (fault != self.faults.set_variable.end()) {
    self.machine_.trace.Add("var-write", label + " -> injected " + Hex(fault->second));
    return fault->second;
  }
  const UINT32 kinds = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
  const bool append = (attributes & EFI_VARIABLE_APPEND_WRITE) != 0;
  // kind keeps only the storage bits; APPEND is a request flag and is not stored with the
  // variable.
  const UINT32 kind = attributes & kinds;
  // Any attribute bit beyond these four is refused.
  if ((attributes & ~(kinds | EFI_VARIABLE_APPEND_WRITE)) != 0) return EFI_INVALID_PARAMETER;
  // Runtime access requires boot-service access.
  if ((kind & EFI_VARIABLE_RUNTIME_ACCESS) && !(kind & EFI_VARIABLE_BOOTSERVICE_ACCESS)) return EFI_INVALID_PARAMETER;
  if (data_size > kMaxVariableData) return EFI_OUT_OF_RESOURCES;
  Variable *existing = self.machine_.variables.Find(wide, *guid);
  // No storage bits, or zero bytes without APPEND, means delete, and deleting a missing variable
  // gives EFI_NOT_FOUND. An append of zero bytes is not a delete; it stores the value unchanged.
  if (kind == 0 || (data_size == 0 && !append)) {
    if (existing == nullptr) {
      self.machine_.trace.Add("var-write", label + " -> delete, not found");
      return EFI_NOT_FOUND;
    }
    self.machine_.variables.Delete(wide, *guid);
    self.machine_.trace.Add("var-write", label + " -> deleted");
    return EFI_SUCCESS;
  }
  // The storage bits of an existing variable cannot change; the caller has to delete it first.
  if (existing && existing->attributes != kind) {
    self.machine_.trace.Add("var-write", label + " -> attributes differ from " + Hex(existing->attributes, 2));
    return EFI_INVALID_PARAMETER;
  }
  const auto *bytes = static_cast<const uint8_t *>(data);
  std::vector<uint8_t> value;
  // Append extends the stored bytes, so 5 existing bytes plus 3 new give 8. Appending to a
  // variable that does not exist creates it.
  if (append && existing) value = existing->data;
  value.insert(value.end(), bytes, bytes + data_size);
  self.machine_.variables.Set(wide, *guid, kind, std::move(value));
  self.machine_.trace.Add("var-write", label + " -> stored");
  return EFI_SUCCESS;
}

// Fixed figures that do not follow the store; only the maximum variable size matches the limit
// SetVariable applies.
EFI_STATUS EFIAPI DxeBoot::QueryVariableInfoImpl(UINT32, UINT64 *maximum_storage, UINT64 *remaining, UINT64 *maximum) {
  if (maximum_storage == nullptr || remaining == nullptr || maximum == nullptr) return EFI_INVALID_PARAMETER;
  *maximum_storage = 0x10000;
  *remaining = 0x8000;
  *maximum = kMaxVariableData;
  return EFI_SUCCESS;
}

// The type is traced, then a MachineReset is thrown: 0x0E for a cold reset, 0x06 for any other
// type.
VOID EFIAPI DxeBoot::ResetSystemImpl(EFI_RESET_TYPE type, EFI_STATUS, UINTN, VOID *) {
  Self().machine_.trace.Add("reset", "ResetSystem type " + std::to_string(type));
  // Same path as a reset through port 0xCF9: the boot unwinds and the machine resets.
  throw MachineReset{static_cast<uint8_t>(type == EfiResetCold ? 0x0E : 0x06)};
}

// ---- Console output -----------------------------------------------------------------------------

void DxeBoot::ClearScreenCells() {
  // Blank cells take the current attribute, and the cursor goes home.
  for (auto &c : screen_) c = Cell{u' ', static_cast<uint8_t>(con_out_mode_.Attribute)};
  con_out_mode_.CursorColumn = 0;
  con_out_mode_.CursorRow = 0;
}

void DxeBoot::Scroll() {
  const unsigned cols = options_.columns;
  std::move(screen_.begin() + cols, screen_.end(), screen_.begin());
  std::fill(screen_.end() - cols, screen_.end(), Cell{u' ', static_cast<uint8_t>(con_out_mode_.Attribute)});
}

// Control characters CR, LF and backspace only move the cursor, each independently of the others.
void DxeBoot::PutChar(char16_t ch) {
  auto &m = con_out_mode_;
  const int cols = static_cast<int>(options_.columns), rows = static_cast<int>(options_.rows);
  switch (ch) {
    case CHAR_CARRIAGE_RETURN:
      m.CursorColumn = 0;
      return;
    case CHAR_LINEFEED:
      // Passing the bottom row scrolls and keeps the cursor on it.
      if (++m.CursorRow >= rows) {
        Scroll();
        m.CursorRow = rows - 1;
      }
      return;
    case CHAR_BACKSPACE:
      // Backspace leaves the cell it moves back over unchanged.
      if (m.CursorColumn > 0) m.CursorColumn--;
      return;
    default:
      break;
  }
  if (ch < 0x20) return;  // other control characters have no glyph
  // Row-major index: column 5 of row 2 on 80 columns is cell 165.
  screen_[static_cast<size_t>(m.CursorRow) * cols + m.CursorColumn] = Cell{ch, static_cast<uint8_t>(m.Attribute)};
  // The last column wraps, and on the bottom row also scrolls; (79,24) on 80x25 leaves the cursor
  // at (0,24).
  if (++m.CursorColumn >= cols) {
    m.CursorColumn = 0;
    if (++m.CursorRow >= rows) {
      Scroll();
      m.CursorRow = rows - 1;
    }
  }
}

// Trailing spaces and trailing empty rows are dropped, while empty rows between text are kept.
std::vector<std::string> DxeBoot::ScreenLines() const {
  std::vector<std::string> lines;
  for (unsigned r = 0; r < options_.rows && !screen_.empty(); r++) {
    std::u16string line;
    for (unsigned c = 0; c < options_.columns; c++) line.push_back(At(c, r).ch);
    while (!line.empty() && line.back() == u' ') line.pop_back();
    lines.push_back(Utf8(line));
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// One newline per line, so an empty screen gives an empty string.
std::string DxeBoot::ScreenText() const {
  std::string out;
  for (const auto &l : ScreenLines()) out += l + "\n";
  return out;
}

// Each character becomes a SCAN_NULL key.
void DxeBoot::QueueKeys(const std::u16string &text) {
  for (char16_t c : text) key_script_.push_back(EFI_INPUT_KEY{SCAN_NULL, c});
}

// Light gray is restored before clearing, so the blank cells take it.
EFI_STATUS EFIAPI DxeBoot::ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, BOOLEAN) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  self.con_out_mode_.Attribute = EFI_LIGHTGRAY;
  self.ClearScreenCells();
  self.console_calls_.push_back("Reset()");
  return EFI_SUCCESS;
}

// A non-null string is always drawn, and the call returns EFI_SUCCESS.
EFI_STATUS EFIAPI DxeBoot::ConOutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, CHAR16 *string) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  if (string == nullptr) {
    self.console_calls_.push_back("OutputString(NULL)");
    return EFI_INVALID_PARAMETER;
  }
  std::u16string text = Wide16(string);
  // Each unit goes through PutChar, so control characters move the cursor instead of being drawn.
  for (char16_t c : text) self.PutChar(c);
  // The transcript keeps all text output, including text later scrolled off or cleared.
  self.transcript_ += Utf8(text);
  self.machine_.trace.Add("console", "\"" + Utf8(text) + "\"");
  return EFI_SUCCESS;
}

// Only null is refused.
EFI_STATUS EFIAPI DxeBoot::ConOutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *string) {
  return string ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
}

// Only mode 0 exists, sized by the configured columns and rows.
EFI_STATUS EFIAPI DxeBoot::ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN mode, UINTN *columns,
                                           UINTN *rows) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  if (columns == nullptr || rows == nullptr) return EFI_INVALID_PARAMETER;
  if (mode != 0) return EFI_UNSUPPORTED;
  *columns = self.options_.columns;
  *rows = self.options_.rows;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN mode) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  // Setting the one mode still clears the screen.
  if (mode != 0) return EFI_UNSUPPORTED;
  self.ClearScreenCells();
  self.console_calls_.push_back("SetMode(0)");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::ConOutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN attribute) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  // Logged before the range check, so refused values above 0x7F also appear in the call list.
  self.console_calls_.push_back("SetAttribute(" + Hex(attribute, 2) + ")");
  if (attribute > 0x7F) return EFI_UNSUPPORTED;
  self.con_out_mode_.Attribute = static_cast<INT32>(attribute);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::ConOutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  self.ClearScreenCells();
  self.console_calls_.push_back("ClearScreen()");
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::ConOutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, UINTN column,
                                                   UINTN row) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  // Logged before the bounds check; the position must lie inside the grid.
  self.console_calls_.push_back("SetCursorPosition(" + std::to_string(column) + "," + std::to_string(row) + ")");
  if (column >= self.options_.columns || row >= self.options_.rows) return EFI_UNSUPPORTED;
  self.con_out_mode_.CursorColumn = static_cast<INT32>(column);
  self.con_out_mode_.CursorRow = static_cast<INT32>(row);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::ConOutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *self_proto, BOOLEAN visible) {
  DxeBoot &self = *reinterpret_cast<ConOutInstance *>(self_proto)->owner;
  self.console_calls_.push_back(visible ? "EnableCursor(TRUE)" : "EnableCursor(FALSE)");
  // The cursor flag is stored but does not change what ScreenLines returns.
  self.con_out_mode_.CursorVisible = visible ? TRUE : FALSE;
  return EFI_SUCCESS;
}

// ---- Console input ------------------------------------------------------------------------------

// The script holds what the user will still type, so a reset of the device does not drop it.
EFI_STATUS EFIAPI DxeBoot::ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN) { return EFI_SUCCESS; }

// Keys come out in script order, and an empty script gives EFI_NOT_READY; each key read is
// recorded in keys_read_.
EFI_STATUS EFIAPI DxeBoot::ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *self_proto, EFI_INPUT_KEY *key) {
  DxeBoot &self = *reinterpret_cast<ConInInstance *>(self_proto)->owner;
  if (key == nullptr) return EFI_INVALID_PARAMETER;
  if (self.key_script_.empty()) return EFI_NOT_READY;
  *key = self.key_script_.front();
  self.key_script_.pop_front();
  self.keys_read_.push_back(*key);
  self.machine_.trace.Add("console", "key read: scan " + Hex(key->ScanCode, 2) + " char " + Hex(key->UnicodeChar, 4));
  return EFI_SUCCESS;
}

// ---- HII database -------------------------------------------------------------------------------

namespace {
// The top byte is widened before the shift so it cannot reach the sign bit of int.
uint32_t Le32(const uint8_t *p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t Le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Checks a keyboard package: the layout count at byte 4, then each layout in turn, and the layouts
// must end exactly at the package's end. Returns an empty string when the package passes,
// otherwise the first fault found.
std::string ValidateKeyboardPackage(const uint8_t *pkg, size_t length) {
  if (length < sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR)) return "keyboard package shorter than its header";
  const unsigned count = Le16(pkg + 4);
  size_t at = sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR);
  for (unsigned i = 0; i < count; i++) {
    const std::string which = "keyboard layout " + std::to_string(i);
    if (at + sizeof(EFI_HII_KEYBOARD_LAYOUT) > length) return which + " starts past its package";
    const uint8_t *layout = pkg + at;
    // The layout fields used are LayoutLength at 0, the description-string offset at 18 and the
    // descriptor count at 22.
    const size_t layout_length = Le16(layout);
    const size_t string_offset = Le32(layout + 18);
    // Descriptors are 16 bytes each and follow the layout header; the 2 extra bytes required below
    // hold the description count. With 2 descriptors, LayoutLength must be at least
    // sizeof(EFI_HII_KEYBOARD_LAYOUT) + 32 + 2.
    const size_t descriptors_end = sizeof(EFI_HII_KEYBOARD_LAYOUT) + 16 * static_cast<size_t>(layout[22]);
    if (layout_length < descriptors_end + 2) return which + ": LayoutLength too small for its descriptors";
    if (at + layout_length > length) return which + " runs past its package";
    // The description block must start after the descriptors, and its 2-byte count must fit inside
    // the layout.
    if (string_offset < descriptors_end || string_offset + 2 > layout_length) {
      return which + ": description strings outside the layout";
    }
    // Each description: a NUL-terminated CHAR16 string inside the layout.
    size_t s = string_offset + 2;
    for (unsigned d = 0; d < Le16(layout + string_offset); d++) {
      while (true) {
        // A string that runs past LayoutLength without a NUL is refused.
        if (s + 2 > layout_length) return which + ": description string not terminated";
        bool nul = Le16(layout + s) == 0;
        s += 2;
        if (nul) break;
      }
    }
    at += layout_length;
  }
  // Bytes left between the last layout and the end of the package are refused.
  if (at != length) return "keyboard package has " + std::to_string(length - at) + " bytes after its layouts";
  return "";
}
}  // namespace

// Returns "" for a list the database accepts, otherwise the first fault. Every package must fit
// inside PackageLength, and the list must end with a 4-byte end package placed exactly at
// PackageLength.
std::string DxeBoot::ValidatePackageList(const uint8_t *bytes, size_t available) {
  if (bytes == nullptr) return "no package list";
  if (available < sizeof(EFI_HII_PACKAGE_LIST_HEADER)) return "shorter than a package list header";
  // PackageLength follows the 16-byte list GUID.
  const size_t total = Le32(bytes + 16);
  if (total > available) return "PackageLength runs past the buffer";
  // The smallest list is its header plus an end package: 20 + 4 = 24 bytes.
  if (total < sizeof(EFI_HII_PACKAGE_LIST_HEADER) + 4) return "PackageLength too small for an end package";
  size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
  while (at + 4 <= total) {
    const uint32_t word = Le32(bytes + at);
    // Each package header packs a 24-bit length and an 8-bit type into one little-endian word.
    const size_t length = word & 0xFFFFFF;
    const unsigned type = word >> 24;
    const std::string where = "package at byte " + std::to_string(at);
    // A length below 4 would not advance past the header.
    if (length < 4) return where + " has Length " + std::to_string(length);
    if (at + length > total) return where + " runs past PackageLength";
    if (type == EFI_HII_PACKAGE_END) {
      if (length != 4) return where + ": end package Length " + std::to_string(length);
      if (at + 4 != total) return where + ": end package before the end of the list";
      return "";
    }
    // Only keyboard packages are checked inside; other types are skipped by their length.
    if (type == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
      std::string why = ValidateKeyboardPackage(bytes + at, length);
      if (!why.empty()) return where + ": " + why;
    }
    at += length;
  }
  // The walk ran out of bytes without finding an end package.
  return "no end package";
}

EFI_STATUS EFIAPI DxeBoot::HiiNewPackageList(const EFI_HII_DATABASE_PROTOCOL *self_proto,
                                             const EFI_HII_PACKAGE_LIST_HEADER *list, EFI_HANDLE driver,
                                             EFI_HII_HANDLE *handle) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  if (list == nullptr || handle == nullptr) return EFI_INVALID_PARAMETER;
  // An injected fault is returned before any checks.
  if (self.faults.new_package_list) return *self.faults.new_package_list;
  const auto *bytes = reinterpret_cast<const uint8_t *>(list);
  // The list's own PackageLength bounds the check, so the caller's buffer must really hold that
  // many bytes.
  std::string why = ValidatePackageList(bytes, list->PackageLength);
  if (!why.empty()) {
    self.machine_.trace.Add("hii", "package list " + GuidText(&list->PackageListGuid) + " refused: " + why);
    return EFI_INVALID_PARAMETER;
  }
  for (const auto &existing : self.package_lists_) {
    // A stored list starts with its GUID, so comparing its first 16 bytes refuses a second list
    // with the same GUID.
    if (std::memcmp(existing.bytes.data(), &list->PackageListGuid, 16) == 0) {
      self.machine_.trace.Add("hii", "package list " + GuidText(&list->PackageListGuid) + " refused: already present");
      return EFI_INVALID_PARAMETER;
    }
  }
  // HII handles are counter values stepping by 0x10, not addresses of memory here; the functions
  // below only compare them.
  self.next_hii_handle_ += 0x10;
  EFI_HII_HANDLE h = reinterpret_cast<EFI_HII_HANDLE>(self.next_hii_handle_);
  // The bytes are copied, so the caller may free its buffer after the call.
  self.package_lists_.push_back({h, driver, std::vector<uint8_t>(bytes, bytes + list->PackageLength)});
  *handle = h;
  self.machine_.trace.Add("hii", "package list " + GuidText(&list->PackageListGuid) + " added, " +
                                     std::to_string(list->PackageLength) + " bytes");
  return EFI_SUCCESS;
}

// Removes the list with that handle; an unknown handle gives EFI_NOT_FOUND.
EFI_STATUS EFIAPI DxeBoot::HiiRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *self_proto, EFI_HII_HANDLE handle) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  auto &lists = self.package_lists_;
  auto it = std::find_if(lists.begin(), lists.end(), [&](const HiiPackageList &l) { return l.handle == handle; });
  if (it == lists.end()) return EFI_NOT_FOUND;
  lists.erase(it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::HiiUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                                const EFI_HII_PACKAGE_LIST_HEADER *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DxeBoot::HiiListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *,
                                               EFI_HII_HANDLE *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DxeBoot::HiiExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *self_proto, EFI_HII_HANDLE handle,
                                                 UINTN *size, EFI_HII_PACKAGE_LIST_HEADER *buffer) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  // A zero size with a null buffer is allowed as a size probe.
  if (size == nullptr || (*size != 0 && buffer == nullptr)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> out;
  for (const auto &l : self.package_lists_) {
    // A null handle exports every list, concatenated in the order the lists were added.
    if (handle == nullptr || l.handle == handle) out.insert(out.end(), l.bytes.begin(), l.bytes.end());
  }
  if (out.empty()) return EFI_NOT_FOUND;
  // The needed size is reported before anything is copied.
  if (*size < out.size()) {
    *size = out.size();
    return EFI_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, out.data(), out.size());
  *size = out.size();
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::HiiRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                                    EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE,
                                                    EFI_HANDLE *) {
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI DxeBoot::HiiUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE) {
  return EFI_NOT_FOUND;
}

// Walks the stored lists without checking lengths again, relying on HiiNewPackageList having
// validated each list before storing it. Returns each layout's GUID (bytes 2 to 17) with a copy of
// its LayoutLength bytes, in list order.
std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> DxeBoot::KeyboardLayouts() const {
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> out;
  for (const auto &l : package_lists_) {
    size_t at = sizeof(EFI_HII_PACKAGE_LIST_HEADER);
    while (at + 4 <= l.bytes.size()) {
      const uint32_t word = Le32(l.bytes.data() + at);
      const size_t length = word & 0xFFFFFF;
      // An end package or a too-short length ends the walk of that list.
      if ((word >> 24) == EFI_HII_PACKAGE_END || length < 4) break;
      if ((word >> 24) == EFI_HII_PACKAGE_KEYBOARD_LAYOUT) {
        size_t pos = at + sizeof(EFI_HII_KEYBOARD_PACKAGE_HDR);
        for (unsigned i = 0; i < Le16(l.bytes.data() + at + 4); i++) {
          const uint8_t *layout = l.bytes.data() + pos;
          EFI_GUID guid;
          std::memcpy(&guid, layout + 2, 16);
          out.emplace_back(guid, std::vector<uint8_t>(layout, layout + Le16(layout)));
          pos += Le16(layout);
        }
      }
      at += length;
    }
  }
  return out;
}

EFI_STATUS EFIAPI DxeBoot::HiiFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *self_proto, UINT16 *length,
                                                  EFI_GUID *guids) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  if (length == nullptr) return EFI_INVALID_PARAMETER;
  auto layouts = self.KeyboardLayouts();
  if (layouts.empty()) return EFI_NOT_FOUND;
  const size_t needed = layouts.size() * sizeof(EFI_GUID);
  // Sizes are in bytes, so two layouts need 32.
  if (*length < needed) {
    *length = static_cast<UINT16>(needed);
    return EFI_BUFFER_TOO_SMALL;
  }
  // The size check comes first, so a null buffer with length 0 learns the size.
  if (guids == nullptr) return EFI_INVALID_PARAMETER;
  for (size_t i = 0; i < layouts.size(); i++) guids[i] = layouts[i].first;
  *length = static_cast<UINT16>(needed);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::HiiGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *self_proto, const EFI_GUID *guid,
                                                UINT16 *length, EFI_HII_KEYBOARD_LAYOUT *layout) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  if (length == nullptr) return EFI_INVALID_PARAMETER;
  if (guid == nullptr) return EFI_NOT_FOUND;  // no current layout is ever selected here
  for (const auto &[g, bytes] : self.KeyboardLayouts()) {
    if (!GuidEqual(&g, guid)) continue;
    // Same probing order: the size is reported before the layout pointer is checked.
    if (*length < bytes.size()) {
      *length = static_cast<UINT16>(bytes.size());
      return EFI_BUFFER_TOO_SMALL;
    }
    if (layout == nullptr) return EFI_INVALID_PARAMETER;
    std::memcpy(layout, bytes.data(), bytes.size());
    *length = static_cast<UINT16>(bytes.size());
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeBoot::HiiSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *self_proto, const EFI_GUID *guid) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  if (guid == nullptr) return EFI_INVALID_PARAMETER;
  // Only checks that the GUID exists. Nothing is stored, so GetKeyboardLayout with a null GUID
  // stays EFI_NOT_FOUND.
  for (const auto &[g, bytes] : self.KeyboardLayouts()) {
    if (GuidEqual(&g, guid)) return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI DxeBoot::HiiGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *self_proto, EFI_HII_HANDLE handle,
                                                   EFI_HANDLE *driver) {
  DxeBoot &self = *reinterpret_cast<const HiiInstance *>(self_proto)->owner;
  if (driver == nullptr) return EFI_INVALID_PARAMETER;
  for (const auto &l : self.package_lists_) {
    if (l.handle == handle) {
      *driver = l.driver;
      return EFI_SUCCESS;
    }
  }
  // An unknown HII handle gives EFI_INVALID_PARAMETER rather than EFI_NOT_FOUND.
  return EFI_INVALID_PARAMETER;
}

// ---- Images -------------------------------------------------------------------------------------

std::vector<uint8_t> DxeBoot::HostImageFile(const std::string &name) {
  // The marker, the host image's name and a NUL; LoadImageFromFile reads the name back up to that
  // NUL.
  std::vector<uint8_t> file(kHostMagic, kHostMagic + 8);
  file.insert(file.end(), name.begin(), name.end());
  file.push_back(0);
  return file;
}

std::vector<uint8_t> DxeBoot::FunctionImageFile(ImageFunction entry) {
  // Each function image gets a fresh key, so registering the same function twice makes two
  // entries.
  uint64_t key = next_function_++;
  functions_[key] = std::move(entry);
  std::vector<uint8_t> file(kFunctionMagic, kFunctionMagic + 8);
  // The key is stored little-endian: key 5 gives 05 followed by seven zero bytes, making the file
  // 16 bytes long.
  for (int i = 0; i < 8; i++) file.push_back(static_cast<uint8_t>(key >> (8 * i)));
  return file;
}

void DxeBoot::AddFile(const EFI_DEVICE_PATH_PROTOCOL *full_path, std::vector<uint8_t> bytes) {
  const auto *p = reinterpret_cast<const uint8_t *>(full_path);
  // Keyed by the full path's bytes, end node included, so FindFile needs a byte-identical path.
  files_[std::vector<uint8_t>(p, p + DevicePathBytes(full_path))] = std::move(bytes);
}

const std::vector<uint8_t> *DxeBoot::FindFile(const EFI_DEVICE_PATH_PROTOCOL *full_path) const {
  size_t size = DevicePathBytes(full_path);
  if (size == 0) return nullptr;
  const auto *p = reinterpret_cast<const uint8_t *>(full_path);
  auto it = files_.find(std::vector<uint8_t>(p, p + size));
  return it == files_.end() ? nullptr : &it->second;
}

// The handle must still be live. After an image is unloaded its record stays in images_, but it is
// no longer found.
DxeBoot::Image *DxeBoot::FindImage(EFI_HANDLE handle) {
  if (!IsHandle(handle)) return nullptr;
  for (auto &i : images_) {
    if (i->handle == handle) return i.get();
  }
  return nullptr;
}

EFI_STATUS DxeBoot::LoadImageFromFile(const std::vector<uint8_t> &file, EFI_HANDLE parent,
                                      const EFI_DEVICE_PATH_PROTOCOL *device_path, EFI_HANDLE *image_handle) {
  auto image = std::make_unique<Image>();
  // A host file needs at least one byte beyond the marker.
  if (file.size() > 8 && std::memcmp(file.data(), kHostMagic, 8) == 0) {
    std::string name(reinterpret_cast<const char *>(file.data()) + 8, file.size() - 8);
    // Cuts the name at its NUL terminator.
    name = name.c_str();
    std::string error;
    image->host = sim::LoadImage(name, &error);
    if (!image->host) {
      machine_.trace.Add("image", "load " + name + " failed: " + error);
      return EFI_LOAD_ERROR;
    }
    image->name = name;
  } else if (file.size() == 16 && std::memcmp(file.data(), kFunctionMagic, 8) == 0) {
    uint64_t key = 0;
    for (int i = 0; i < 8; i++) key |= static_cast<uint64_t>(file[8 + i]) << (8 * i);
    auto it = functions_.find(key);
    // A key with no registered function gives EFI_LOAD_ERROR.
    if (it == functions_.end()) return EFI_LOAD_ERROR;
    image->function = it->second;
    image->name = "function image " + std::to_string(key);
  } else {
    machine_.trace.Add("image", "load refused: " + std::to_string(file.size()) + " bytes are no simulated image");
    return EFI_LOAD_ERROR;
  }

  auto &li = image->loaded;
  li.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
  li.ParentHandle = parent;
  li.SystemTable = &system_table_;
  // Function images have no code address, so their ImageBase is null.
  li.ImageBase = image->host ? image->host->entry() : nullptr;
  // The size of the simulated file, not of any loaded code.
  li.ImageSize = file.size();
  li.ImageCodeType = EfiBootServicesCode;
  li.ImageDataType = EfiBootServicesData;
  // The device the file came from is the handle whose path is the longest prefix of the path
  // given; the rest is the file path, as the loaded-image protocol reports them.
  if (device_path != nullptr && DevicePathBytes(device_path) != 0) {
    auto *rest = const_cast<EFI_DEVICE_PATH_PROTOCOL *>(device_path);
    EFI_HANDLE device = nullptr;
    // If no device matches, rest still holds the whole path and DeviceHandle keeps its value. For
    // a path built by LoadDriver, the firmware-volume handle matches and rest is the file node
    // plus the end node.
    if (!EFI_ERROR(LocateDevicePathImpl(&kDevicePathGuid, &rest, &device))) li.DeviceHandle = device;
    const auto *r = reinterpret_cast<const uint8_t *>(rest);
    // Copied into the image, so FilePath outlives the caller's path buffer.
    image->file_path.assign(r, r + DevicePathBytes(rest));
    li.FilePath = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(image->file_path.data());
  }
  EFI_HANDLE handle = nullptr;
  // A fresh handle carrying only the loaded-image protocol becomes the image handle.
  Install(&handle, &kLoadedImageGuid, &image->loaded);
  image->handle = handle;
  machine_.trace.Add("image", "loaded " + image->name + " from " + DevicePathText(device_path));
  // images_ holds the image for the foundation's lifetime, so the protocol pointer into it stays
  // valid.
  images_.push_back(std::move(image));
  *image_handle = handle;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI DxeBoot::LoadImageImpl(BOOLEAN, EFI_HANDLE parent, EFI_DEVICE_PATH_PROTOCOL *device_path,
                                         VOID *source, UINTN size, EFI_HANDLE *image_handle) {
  DxeBoot &self = Self();
  // BootPolicy is ignored; the parent must be a live handle.
  if (image_handle == nullptr || !self.IsHandle(parent)) return EFI_INVALID_PARAMETER;
  std::vector<uint8_t> file;
  // A source buffer takes precedence over the path and is copied. Otherwise the path must name a
  // file added with AddFile.
  if (source != nullptr) {
    file.assign(static_cast<const uint8_t *>(source), static_cast<const uint8_t *>(source) + size);
  } else if (const auto *f = self.FindFile(device_path)) {
    file = *f;
  } else {
    return EFI_NOT_FOUND;
  }
  return self.LoadImageFromFile(file, parent, device_path, image_handle);
}

EFI_STATUS DxeBoot::CallEntry(Image &image) {
  // Set before the entry point runs, so an Exit from inside it throws instead of unloading.
  image.started = true;
  EFI_STATUS status;
  try {
    if (image.host) {
      auto entry = reinterpret_cast<EFI_IMAGE_ENTRY_POINT>(image.host->entry());
      status = entry(image.handle, &system_table_);
    } else {
      status = image.function(image.handle, &system_table_);
    }
  } catch (const ImageExit &exit) {
    // An Exit for another image passes on to that image's StartImage further up the call chain.
    if (exit.handle != image.handle) throw;
    status = exit.status;
  }
  image.exit_status = status;
  return status;
}

// Host-side start that asks for no exit data.
EFI_STATUS DxeBoot::StartImage(EFI_HANDLE image_handle) { return StartImageImpl(image_handle, nullptr, nullptr); }

EFI_STATUS EFIAPI DxeBoot::StartImageImpl(EFI_HANDLE image_handle, UINTN *exit_data_size, CHAR16 **exit_data) {
  DxeBoot &self = Self();
  Image *image = self.FindImage(image_handle);
  // An image starts at most once; a second StartImage gives EFI_INVALID_PARAMETER.
  if (image == nullptr || image->started) return EFI_INVALID_PARAMETER;
  // Exit data is not kept, so these outputs are always empty.
  if (exit_data_size) *exit_data_size = 0;
  if (exit_data) *exit_data = nullptr;
  EFI_STATUS status = self.CallEntry(*image);
  self.machine_.trace.Add("image", "started " + image->name + " -> " + Hex(status));
  // An image whose entry point failed is unloaded: its handle goes away. Its code stays mapped
  // until the boot ends, so a protocol it left behind cannot point into freed memory.
  if (EFI_ERROR(status)) {
    for (const EFI_GUID &g : self.ProtocolsOn(image_handle)) {
      self.Uninstall(image_handle, &g, self.HandleInterface(image_handle, g));
    }
  }
  return status;
}

EFI_STATUS EFIAPI DxeBoot::ExitImpl(EFI_HANDLE image_handle, EFI_STATUS status, UINTN, CHAR16 *) {
  DxeBoot &self = Self();
  Image *image = self.FindImage(image_handle);
  if (image == nullptr) return EFI_INVALID_PARAMETER;
  // Exit before StartImage unloads the image.
  if (!image->started) return UnloadImageImpl(image_handle);
  // Caught in the CallEntry of the running StartImage, which then returns this status.
  throw ImageExit{image_handle, status};
}

EFI_STATUS EFIAPI DxeBoot::UnloadImageImpl(EFI_HANDLE image_handle) {
  DxeBoot &self = Self();
  if (self.FindImage(image_handle) == nullptr) return EFI_INVALID_PARAMETER;
  // Removing every protocol empties the handle, so it stops being live; the Image record and its
  // code stay.
  for (const EFI_GUID &g : self.ProtocolsOn(image_handle)) {
    self.Uninstall(image_handle, &g, self.HandleInterface(image_handle, g));
  }
  return EFI_SUCCESS;
}

EFI_STATUS DxeBoot::LoadDriver(const std::string &name, EFI_HANDLE *image_handle) {
  return LoadDriver(name, nullptr, image_handle);
}

EFI_STATUS DxeBoot::LoadDriver(const std::string &name, ImageFunction entry, EFI_HANDLE *image_handle) {
  // The path is the firmware-volume path without its end node, then the file node for the name
  // plus ".efi", then a new end node. For "Foo" that is 20 + (4 + 2*8) + 4 = 44 bytes.
  std::vector<uint8_t> path(firmware_volume_path_.begin(), firmware_volume_path_.end() - 4);
  // Each byte of name becomes one UTF-16 unit.
  std::vector<uint8_t> node = FilePathNode(std::u16string(name.begin(), name.end()) + u".efi");
  path.insert(path.end(), node.begin(), node.end());
  for (uint8_t b : EndNode()) path.push_back(b);
  auto *full = reinterpret_cast<EFI_DEVICE_PATH_PROTOCOL *>(path.data());
  // With an entry function the file refers to that function; otherwise the file names a host
  // image.
  AddFile(full, entry ? FunctionImageFile(std::move(entry)) : HostImageFile(name));
  EFI_HANDLE handle = nullptr;
  // Loaded as if read from the firmware volume, whose handle is the parent.
  EFI_STATUS status = LoadImageImpl(FALSE, firmware_volume_, full, nullptr, 0, &handle);
  if (!EFI_ERROR(status)) {
    // The name LoadImageFromFile gave the image is replaced by the plain driver name.
    if (Image *image = FindImage(handle)) image->name = name;
    if (image_handle) *image_handle = handle;
  }
  return status;
}

EFI_STATUS DxeBoot::RunDriver(const std::string &name, EFI_HANDLE *image_handle) {
  EFI_HANDLE handle = nullptr;
  EFI_STATUS status = LoadDriver(name, &handle);
  if (EFI_ERROR(status)) return status;
  // The handle is reported even when the start fails; by then a failed start has removed the
  // image's protocols.
  if (image_handle) *image_handle = handle;
  return StartImage(handle);
}

}  // namespace sim
