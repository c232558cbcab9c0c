// The simulated DXE foundation for one boot: the UEFI system table with boot and runtime services,
// a handle database, boot-services pool with an ownership ledger, runtime variables over the
// machine's variable store, events, a console (output captured as a screen, input fed from a
// script of key strokes), an HII database, and image loading of simulated images.
//
// Boot services take no interface pointer, so one DxeBoot is "current" at a time: the newest one
// constructed (the previous one becomes current again when it is destroyed).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "efi/protocols.h"
#include "sim/core/image_loader.h"
#include "sim/core/machine.h"

namespace sim {

// Faults the drivers must survive.
struct DxeFaults {
  std::optional<EFI_STATUS> allocate_pool;  // AllocatePool fails with this status ...
  unsigned allocate_pool_after = 0;         // ... once this many allocations have succeeded
  std::optional<EFI_STATUS> install_protocol;  // every install fails with this status
  std::vector<EFI_GUID> hidden_protocols;      // Locate/Handle/LocateHandleBuffer answer "not there"
  std::map<std::u16string, EFI_STATUS> get_variable;  // GetVariable of this name fails with this status
  std::map<std::u16string, EFI_STATUS> set_variable;  // SetVariable of this name fails with this status
  std::optional<EFI_STATUS> new_package_list;  // HII NewPackageList fails with this status
};

// What the foundation offers; a console may be absent (the system table then holds NULL).
struct DxeOptions {
  bool con_out = true;
  bool con_in = true;
  unsigned columns = 80, rows = 25;
  // The key a simulated user presses when a driver waits for a key and the script is empty. With
  // no idle key such a wait fails with EFI_UNSUPPORTED instead of hanging the simulation.
  std::optional<EFI_INPUT_KEY> idle_key = EFI_INPUT_KEY{SCAN_NULL, CHAR_CARRIAGE_RETURN};
};

// An image file the foundation can load: a host image (a fresh copy of the shared object per
// load, with its own globals) or an entry function of the test itself.
using ImageFunction = std::function<EFI_STATUS(EFI_HANDLE, EFI_SYSTEM_TABLE *)>;

class DxeBoot {
 public:
  explicit DxeBoot(Machine &machine, DxeOptions options = {}, DxeFaults faults = {});
  ~DxeBoot();
  DxeBoot(const DxeBoot &) = delete;
  DxeBoot &operator=(const DxeBoot &) = delete;

  static DxeBoot *Current();

  Machine &machine() { return machine_; }
  EFI_SYSTEM_TABLE *SystemTable() { return &system_table_; }
  EFI_BOOT_SERVICES *BootServices() { return &boot_services_; }
  EFI_RUNTIME_SERVICES *RuntimeServices() { return &runtime_services_; }
  DxeFaults faults;

  // ---- Pool ledger --------------------------------------------------------------------------------
  struct PoolBlock {
    void *address;
    size_t size;
    EFI_MEMORY_TYPE type;
    uint64_t serial;  // allocation number, from 1
  };
  // Every pool buffer allocated and not yet freed, in allocation order.
  std::vector<PoolBlock> OutstandingPool() const;
  // Buffers allocated after `mark` (a value of PoolMark()) and not yet freed.
  std::vector<PoolBlock> OutstandingPoolSince(uint64_t mark) const;
  uint64_t PoolMark() const { return pool_serial_; }
  uint64_t PoolAllocations() const { return pool_serial_; }
  bool IsPool(const void *address) const { return pool_.count(const_cast<void *>(address)) != 0; }
  // Every bad FreePool: a buffer freed twice, or an address that was never allocated.
  const std::vector<std::string> &PoolErrors() const { return pool_errors_; }
  void ClearPoolErrors() { pool_errors_.clear(); }
  // Fill pattern of every new pool buffer, so code that expects zeroed memory fails visibly.
  static constexpr uint8_t kPoolFill = 0xAF;

  // ---- Handle database ----------------------------------------------------------------------------
  EFI_STATUS InstallProtocol(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface);
  EFI_HANDLE NewHandle(const EFI_GUID &guid, void *interface);
  // The interface of the first handle carrying the protocol (nullptr if none or a NULL interface).
  void *FindProtocol(const EFI_GUID &guid) const;
  bool HasProtocol(const EFI_GUID &guid) const;
  void *HandleInterface(EFI_HANDLE handle, const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> HandlesWith(const EFI_GUID &guid) const;
  std::vector<EFI_HANDLE> Handles() const;
  std::vector<EFI_GUID> ProtocolsOn(EFI_HANDLE handle) const;
  bool IsHandle(EFI_HANDLE handle) const;

  // ---- Console --------------------------------------------------------------------------------------
  struct Cell {
    char16_t ch = u' ';
    uint8_t attribute = EFI_LIGHTGRAY;
  };
  unsigned Columns() const { return options_.columns; }
  unsigned Rows() const { return options_.rows; }
  const Cell &At(unsigned column, unsigned row) const { return screen_[row * options_.columns + column]; }
  // The screen as lines of text (UTF-8, trailing spaces dropped; trailing empty lines dropped).
  std::vector<std::string> ScreenLines() const;
  std::string ScreenText() const;
  // Everything ever passed to OutputString, in order (UTF-8).
  const std::string &ConsoleTranscript() const { return transcript_; }
  // Console calls other than OutputString, as "SetAttribute(0x0F)", "ClearScreen()", ...
  const std::vector<std::string> &ConsoleCalls() const { return console_calls_; }
  SIMPLE_TEXT_OUTPUT_MODE &ConsoleMode() { return con_out_mode_; }
  // Key strokes the simulated user will type, in order.
  void QueueKey(EFI_INPUT_KEY key) { key_script_.push_back(key); }
  void QueueKeys(const std::u16string &text);
  size_t PendingKeys() const { return key_script_.size(); }
  // Keys a driver has read, in order.
  const std::vector<EFI_INPUT_KEY> &KeysRead() const { return keys_read_; }
  unsigned KeyWaits() const { return key_waits_; }

  // ---- HII database ---------------------------------------------------------------------------------
  struct HiiPackageList {
    EFI_HII_HANDLE handle;
    EFI_HANDLE driver;
    std::vector<uint8_t> bytes;  // the database's own copy
  };
  const std::vector<HiiPackageList> &PackageLists() const { return package_lists_; }
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase() { return &hii_.proto; }
  // Checks a package list the way NewPackageList does; empty when valid, else why not.
  static std::string ValidatePackageList(const uint8_t *bytes, size_t available);

  // ---- Images -----------------------------------------------------------------------------------------
  // The bytes of an image file that loads a host image by name, or runs a function of the caller.
  static std::vector<uint8_t> HostImageFile(const std::string &name);
  std::vector<uint8_t> FunctionImageFile(ImageFunction entry);
  // Files reachable by device path (as LoadImage with no source buffer, and the SMM base's Register,
  // read them): the full path's bytes map to the file's bytes.
  void AddFile(const EFI_DEVICE_PATH_PROTOCOL *full_path, std::vector<uint8_t> bytes);
  const std::vector<uint8_t> *FindFile(const EFI_DEVICE_PATH_PROTOCOL *full_path) const;
  // The handle of the firmware volume the platform's drivers are loaded from (it carries a device path).
  EFI_HANDLE FirmwareVolume() const { return firmware_volume_; }
  // Puts a driver into the firmware volume (as "<name>.efi") and loads it with LoadImage.
  EFI_STATUS LoadDriver(const std::string &name, EFI_HANDLE *image_handle);
  EFI_STATUS LoadDriver(const std::string &name, ImageFunction entry, EFI_HANDLE *image_handle);
  EFI_STATUS StartImage(EFI_HANDLE image_handle);
  // Loads and starts; returns the entry point's status.
  EFI_STATUS RunDriver(const std::string &name, EFI_HANDLE *image_handle = nullptr);

  // A loaded image as the foundation keeps it.
  struct Image {
    EFI_HANDLE handle;
    std::string name;
    std::unique_ptr<LoadedImage> host;  // nullptr for a function image
    ImageFunction function;
    EFI_LOADED_IMAGE_PROTOCOL loaded{};
    std::vector<uint8_t> file_path;  // the device path the loaded image's FilePath points to
    bool started = false;
    std::optional<EFI_STATUS> exit_status;
  };
  const std::vector<std::unique_ptr<Image>> &Images() const { return images_; }
  // Loads an image file from bytes (used by LoadImage and by the SMM foundation, which loads a
  // second copy of a driver into SMRAM). The new handle carries EFI_LOADED_IMAGE_PROTOCOL.
  EFI_STATUS LoadImageFromFile(const std::vector<uint8_t> &file, EFI_HANDLE parent,
                               const EFI_DEVICE_PATH_PROTOCOL *device_path, EFI_HANDLE *image_handle);
  Image *FindImage(EFI_HANDLE handle);
  // Calls an image's entry point (catching a gBS->Exit from inside it).
  EFI_STATUS CallEntry(Image &image);

  // ---- Events -----------------------------------------------------------------------------------------
  struct Event {
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    bool signaled = false;
    bool timer_armed = false;
    bool is_key_event = false;
  };
  bool IsEvent(EFI_EVENT event) const;

 private:
  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> protocols;
  };
  struct ConOutInstance {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto;
    DxeBoot *owner;
  };
  struct ConInInstance {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL proto;
    DxeBoot *owner;
  };
  struct HiiInstance {
    EFI_HII_DATABASE_PROTOCOL proto;
    DxeBoot *owner;
  };

  static DxeBoot &Self();
  Handle *FindHandleRecord(EFI_HANDLE handle) const;
  bool Hidden(const EFI_GUID *guid) const;
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *interface);
  void *AllocateTracked(size_t size, EFI_MEMORY_TYPE type);
  void PutChar(char16_t ch);
  void Scroll();
  void ClearScreenCells();
  bool KeyEventReady() const;

  // Boot services.
  static EFI_TPL EFIAPI RaiseTplImpl(EFI_TPL);
  static VOID EFIAPI RestoreTplImpl(EFI_TPL);
  static EFI_STATUS EFIAPI AllocatePagesImpl(EFI_ALLOCATE_TYPE, EFI_MEMORY_TYPE, UINTN, EFI_PHYSICAL_ADDRESS *);
  static EFI_STATUS EFIAPI FreePagesImpl(EFI_PHYSICAL_ADDRESS, UINTN);
  static EFI_STATUS EFIAPI GetMemoryMapImpl(UINTN *, EFI_MEMORY_DESCRIPTOR *, UINTN *, UINTN *, UINT32 *);
  static EFI_STATUS EFIAPI AllocatePoolImpl(EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS EFIAPI FreePoolImpl(VOID *);
  static EFI_STATUS EFIAPI CreateEventImpl(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *);
  static EFI_STATUS EFIAPI SetTimerImpl(EFI_EVENT, EFI_TIMER_DELAY, UINT64);
  static EFI_STATUS EFIAPI WaitForEventImpl(UINTN, EFI_EVENT *, UINTN *);
  static EFI_STATUS EFIAPI SignalEventImpl(EFI_EVENT);
  static EFI_STATUS EFIAPI CloseEventImpl(EFI_EVENT);
  static EFI_STATUS EFIAPI CheckEventImpl(EFI_EVENT);
  static EFI_STATUS EFIAPI InstallProtocolInterfaceImpl(EFI_HANDLE *, const EFI_GUID *, EFI_INTERFACE_TYPE, VOID *);
  static EFI_STATUS EFIAPI ReinstallProtocolInterfaceImpl(EFI_HANDLE, const EFI_GUID *, VOID *, VOID *);
  static EFI_STATUS EFIAPI UninstallProtocolInterfaceImpl(EFI_HANDLE, const EFI_GUID *, VOID *);
  static EFI_STATUS EFIAPI HandleProtocolImpl(EFI_HANDLE, const EFI_GUID *, VOID **);
  static EFI_STATUS EFIAPI RegisterProtocolNotifyImpl(const EFI_GUID *, EFI_EVENT, VOID **);
  static EFI_STATUS EFIAPI LocateHandleImpl(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *, EFI_HANDLE *);
  static EFI_STATUS EFIAPI LocateDevicePathImpl(const EFI_GUID *, EFI_DEVICE_PATH_PROTOCOL **, EFI_HANDLE *);
  static EFI_STATUS EFIAPI InstallConfigurationTableImpl(const EFI_GUID *, VOID *);
  static EFI_STATUS EFIAPI LoadImageImpl(BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL *, VOID *, UINTN,
                                         EFI_HANDLE *);
  static EFI_STATUS EFIAPI StartImageImpl(EFI_HANDLE, UINTN *, CHAR16 **);
  static EFI_STATUS EFIAPI ExitImpl(EFI_HANDLE, EFI_STATUS, UINTN, CHAR16 *);
  static EFI_STATUS EFIAPI UnloadImageImpl(EFI_HANDLE);
  static EFI_STATUS EFIAPI ExitBootServicesImpl(EFI_HANDLE, UINTN);
  static EFI_STATUS EFIAPI GetNextMonotonicCountImpl(UINT64 *);
  static EFI_STATUS EFIAPI StallImpl(UINTN);
  static EFI_STATUS EFIAPI SetWatchdogTimerImpl(UINTN, UINT64, UINTN, CHAR16 *);
  static EFI_STATUS EFIAPI ConnectControllerImpl(EFI_HANDLE, EFI_HANDLE *, EFI_DEVICE_PATH_PROTOCOL *, BOOLEAN);
  static EFI_STATUS EFIAPI DisconnectControllerImpl(EFI_HANDLE, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS EFIAPI OpenProtocolImpl(EFI_HANDLE, const EFI_GUID *, VOID **, EFI_HANDLE, EFI_HANDLE, UINT32);
  static EFI_STATUS EFIAPI CloseProtocolImpl(EFI_HANDLE, const EFI_GUID *, EFI_HANDLE, EFI_HANDLE);
  static EFI_STATUS EFIAPI OpenProtocolInformationImpl(EFI_HANDLE, const EFI_GUID *,
                                                       EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **, UINTN *);
  static EFI_STATUS EFIAPI ProtocolsPerHandleImpl(EFI_HANDLE, EFI_GUID ***, UINTN *);
  static EFI_STATUS EFIAPI LocateHandleBufferImpl(EFI_LOCATE_SEARCH_TYPE, const EFI_GUID *, VOID *, UINTN *,
                                                  EFI_HANDLE **);
  static EFI_STATUS EFIAPI LocateProtocolImpl(const EFI_GUID *, VOID *, VOID **);
  static EFI_STATUS EFIAPI InstallMultipleProtocolInterfacesImpl(EFI_HANDLE *, ...);
  static EFI_STATUS EFIAPI UninstallMultipleProtocolInterfacesImpl(EFI_HANDLE, ...);
  static EFI_STATUS EFIAPI CalculateCrc32Impl(VOID *, UINTN, UINT32 *);
  static VOID EFIAPI CopyMemImpl(VOID *, VOID *, UINTN);
  static VOID EFIAPI SetMemImpl(VOID *, UINTN, UINT8);
  static EFI_STATUS EFIAPI CreateEventExImpl(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *, const EFI_GUID *,
                                             EFI_EVENT *);
  // Runtime services.
  static EFI_STATUS EFIAPI GetTimeImpl(EFI_TIME *, EFI_TIME_CAPABILITIES *);
  static EFI_STATUS EFIAPI GetVariableImpl(const CHAR16 *, const EFI_GUID *, UINT32 *, UINTN *, VOID *);
  static EFI_STATUS EFIAPI GetNextVariableNameImpl(UINTN *, CHAR16 *, EFI_GUID *);
  static EFI_STATUS EFIAPI SetVariableImpl(const CHAR16 *, const EFI_GUID *, UINT32, UINTN, VOID *);
  static EFI_STATUS EFIAPI QueryVariableInfoImpl(UINT32, UINT64 *, UINT64 *, UINT64 *);
  static VOID EFIAPI ResetSystemImpl(EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID *);
  static EFI_STATUS EFIAPI RuntimeUnsupported();
  // Console.
  static EFI_STATUS EFIAPI ConOutReset(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN);
  static EFI_STATUS EFIAPI ConOutOutputString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *);
  static EFI_STATUS EFIAPI ConOutTestString(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, CHAR16 *);
  static EFI_STATUS EFIAPI ConOutQueryMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN *, UINTN *);
  static EFI_STATUS EFIAPI ConOutSetMode(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN);
  static EFI_STATUS EFIAPI ConOutSetAttribute(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN);
  static EFI_STATUS EFIAPI ConOutClearScreen(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *);
  static EFI_STATUS EFIAPI ConOutSetCursorPosition(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, UINTN, UINTN);
  static EFI_STATUS EFIAPI ConOutEnableCursor(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *, BOOLEAN);
  static EFI_STATUS EFIAPI ConInReset(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, BOOLEAN);
  static EFI_STATUS EFIAPI ConInReadKeyStroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL *, EFI_INPUT_KEY *);
  // HII database.
  static EFI_STATUS EFIAPI HiiNewPackageList(const EFI_HII_DATABASE_PROTOCOL *, const EFI_HII_PACKAGE_LIST_HEADER *,
                                             EFI_HANDLE, EFI_HII_HANDLE *);
  static EFI_STATUS EFIAPI HiiRemovePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE);
  static EFI_STATUS EFIAPI HiiUpdatePackageList(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE,
                                                const EFI_HII_PACKAGE_LIST_HEADER *);
  static EFI_STATUS EFIAPI HiiListPackageLists(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *, UINTN *,
                                               EFI_HII_HANDLE *);
  static EFI_STATUS EFIAPI HiiExportPackageLists(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, UINTN *,
                                                 EFI_HII_PACKAGE_LIST_HEADER *);
  static EFI_STATUS EFIAPI HiiRegisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, UINT8, const EFI_GUID *,
                                                    EFI_HII_DATABASE_NOTIFY, EFI_HII_DATABASE_NOTIFY_TYPE,
                                                    EFI_HANDLE *);
  static EFI_STATUS EFIAPI HiiUnregisterPackageNotify(const EFI_HII_DATABASE_PROTOCOL *, EFI_HANDLE);
  static EFI_STATUS EFIAPI HiiFindKeyboardLayouts(const EFI_HII_DATABASE_PROTOCOL *, UINT16 *, EFI_GUID *);
  static EFI_STATUS EFIAPI HiiGetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *, UINT16 *,
                                                EFI_HII_KEYBOARD_LAYOUT *);
  static EFI_STATUS EFIAPI HiiSetKeyboardLayout(const EFI_HII_DATABASE_PROTOCOL *, const EFI_GUID *);
  static EFI_STATUS EFIAPI HiiGetPackageListHandle(const EFI_HII_DATABASE_PROTOCOL *, EFI_HII_HANDLE, EFI_HANDLE *);
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> KeyboardLayouts() const;

  Machine &machine_;
  DxeOptions options_;
  BusScope bus_scope_;
  DxeBoot *previous_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  std::u16string vendor_ = u"Workstation simulator";

  std::map<void *, PoolBlock> pool_;
  std::map<void *, PoolBlock> freed_;  // kept (and poisoned) so a second free is recognised
  std::vector<std::string> pool_errors_;
  uint64_t pool_serial_ = 0;
  unsigned pool_successes_ = 0;

  std::vector<std::unique_ptr<Handle>> handles_;  // in creation order
  std::set<const void *> handle_set_;

  std::vector<std::unique_ptr<Event>> events_;

  ConOutInstance con_out_{};
  ConInInstance con_in_{};
  SIMPLE_TEXT_OUTPUT_MODE con_out_mode_{};
  std::vector<Cell> screen_;
  std::string transcript_;
  std::vector<std::string> console_calls_;
  std::deque<EFI_INPUT_KEY> key_script_;
  std::vector<EFI_INPUT_KEY> keys_read_;
  unsigned key_waits_ = 0;
  EFI_EVENT key_event_ = nullptr;

  HiiInstance hii_{};
  std::vector<HiiPackageList> package_lists_;
  uintptr_t next_hii_handle_ = 0x1000;

  std::vector<std::unique_ptr<Image>> images_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> files_;
  std::map<uint64_t, ImageFunction> functions_;
  uint64_t next_function_ = 1;
  EFI_HANDLE firmware_volume_ = nullptr;
  std::vector<uint8_t> firmware_volume_path_;
  uint64_t monotonic_count_ = 0;
};

// Device-path helpers for the simulator and tests (host code; the drivers have their own).
size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path);  // size including the end node, 0 if malformed
std::vector<uint8_t> FilePathNode(const std::u16string &name);  // a media file-path node (no end node)
std::vector<uint8_t> EndNode();
std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path);  // readable, for reports

std::string Utf8(const std::u16string &text);
std::u16string Wide16(const CHAR16 *text);

}  // namespace sim
