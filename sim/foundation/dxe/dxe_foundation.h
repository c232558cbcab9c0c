// The simulated DXE foundation for one boot: the UEFI system table with boot and runtime services,
// a handle database, boot-services pool with an ownership ledger, runtime variables over the
// machine's variable store, events, a console (output captured as a screen, input fed from a
// script of key strokes), an HII database, image loading (PE32+ UEFI images run natively, host
// images, test functions) and the dispatcher that starts the drivers of the firmware volume.
//
// One class, implemented service by service: boot.cpp (life cycle, system table, miscellaneous
// services), pool.cpp, handles.cpp (handles and protocols), events.cpp, variables.cpp, console.cpp
// (screen and key script), hii.cpp, images.cpp (loading, starting, dispatch); dxe_text.cpp holds
// the device-path and text helpers.
//
// Boot services take no interface pointer, so one DxeBoot is "current" at a time: the newest one
// constructed (the previous one becomes current again when it is destroyed).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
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
#include "sim/foundation/dxe/dxe_text.h"
#include "sim/foundation/dxe/hii_package.h"
#include "sim/foundation/dxe/pe_image.h"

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
  // The drivers put into the firmware volume by name are their x64 UEFI images (X64ImageDirectory())
  // rather than their host images.
  bool firmware_images = false;
  // SetVariable refuses, with EFI_INVALID_PARAMETER, a variable of the EFI_GLOBAL_VARIABLE namespace
  // that UEFI 2.10, 3.3 does not define: the standard lets firmware create variables under the
  // GUIDs it defines only where it documents them. OVMF refuses them so; the default foundation
  // takes any name.
  bool documented_global_variables_only = false;
};

// An image file the foundation can load: a PE32+ UEFI image (mapped and run natively), a host image
// (a fresh copy of the shared object per load, with its own globals) or an entry function of the
// test itself.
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

  // ---- Pool ledger (pool.cpp) ---------------------------------------------------------------------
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

  // ---- Handle database (handles.cpp) --------------------------------------------------------------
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

  // ---- Console (console.cpp) ----------------------------------------------------------------------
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

  // ---- HII database (hii.cpp) ---------------------------------------------------------------------
  struct HiiPackageList {
    EFI_HII_HANDLE handle;
    EFI_HANDLE driver;
    std::vector<uint8_t> bytes;  // the database's own copy
  };
  const std::vector<HiiPackageList> &PackageLists() const { return package_lists_; }
  EFI_HII_DATABASE_PROTOCOL *HiiDatabase() { return &hii_.proto; }
  // Checks a package list the way NewPackageList does; empty when valid, else why not.
  static std::string ValidatePackageList(const uint8_t *bytes, size_t available);

  // ---- Images (images.cpp) ------------------------------------------------------------------------
  // The bytes of an image file that loads a host image by name, or runs a function of the caller.
  static std::vector<uint8_t> HostImageFile(const std::string &name);
  std::vector<uint8_t> FunctionImageFile(ImageFunction entry);
  // Files reachable by device path (as LoadImage with no source buffer, and the SMM base's Register,
  // read them): the full path's bytes map to the file's bytes.
  void AddFile(const EFI_DEVICE_PATH_PROTOCOL *full_path, std::vector<uint8_t> bytes);
  const std::vector<uint8_t> *FindFile(const EFI_DEVICE_PATH_PROTOCOL *full_path) const;
  // The handle of the firmware volume the platform's drivers are loaded from (it carries a device path).
  EFI_HANDLE FirmwareVolume() const { return firmware_volume_; }
  // Puts a driver into the firmware volume (as "<name>.efi": its host image, or its x64 image when
  // the options ask for firmware images) and loads it with LoadImage.
  EFI_STATUS LoadDriver(const std::string &name, EFI_HANDLE *image_handle);
  EFI_STATUS LoadDriver(const std::string &name, ImageFunction entry, EFI_HANDLE *image_handle);
  EFI_STATUS StartImage(EFI_HANDLE image_handle);
  // Loads and starts; returns the entry point's status.
  EFI_STATUS RunDriver(const std::string &name, EFI_HANDLE *image_handle = nullptr);

  // A loaded image as the foundation keeps it.
  struct Image {
    EFI_HANDLE handle;
    std::string name;
    std::unique_ptr<PeImage> pe;        // a PE32+ image's mapping, else nullptr
    std::unique_ptr<LoadedImage> host;  // a host image, else nullptr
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
  // The image whose code runs now (the innermost started one), or nullptr.
  Image *RunningImage() const { return running_.empty() ? nullptr : running_.back(); }
  // Raises `error` in the service the running image called. PE32+ images have no unwind tables, so
  // when one is running the error returns to its StartImage first (like Exit) and is raised there.
  [[noreturn]] void RaiseFromService(std::exception_ptr error);
  // Why the last PE32+ image was refused (empty after a load that succeeded).
  const PeError &LastLoadError() const { return last_load_error_; }

  // ---- Driver dispatch (images.cpp) ---------------------------------------------------------------
  // What the dispatcher did with one driver of the firmware volume.
  struct DispatchedDriver {
    std::string name;
    EFI_STATUS load_status = EFI_SUCCESS;  // LoadImage's; an error means the driver never ran
    EFI_HANDLE image = nullptr;
    std::optional<EFI_STATUS> entry_status;  // StartImage's; unset when the entry point reset the machine
    bool reset = false;                      // the entry point reset the machine
    std::vector<EFI_HANDLE> new_handles;     // handles that appeared while it ran (not its image handle)
    std::vector<EFI_HANDLE> images_loaded;   // images loaded while it ran (an SMM driver's SMRAM copy)
  };
  // A driver file of the firmware volume: the host image of that name, or `entry` when given.
  struct DriverFile {
    std::string name;
    ImageFunction entry;
  };
  // Loads and starts the drivers in order, as the DXE dispatcher does, recording each. A machine
  // reset by a driver ends the dispatch (the reset propagates; the record keeps that driver).
  void Dispatch(const std::vector<DriverFile> &drivers);
  void Dispatch(const std::vector<std::string> &host_images);
  const std::vector<DispatchedDriver> &Dispatched() const { return dispatched_; }

  // ---- Events (events.cpp) ------------------------------------------------------------------------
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
  // The functions each service file puts into the service tables and protocols. Boot services
  // take no interface pointer: they act on Self(), the current boot.
  friend struct MiscServices;
  friend struct PoolServices;
  friend struct HandleServices;
  friend struct EventServices;
  friend struct VariableServices;
  friend struct ConsoleServices;
  friend struct HiiServices;
  friend struct ImageServices;
  static DxeBoot &Self();

  // Life cycle and system table (boot.cpp).
  void InstallMiscServices();
  Machine &machine_;
  DxeOptions options_;
  BusScope bus_scope_;
  DxeBoot *previous_;
  EFI_SYSTEM_TABLE system_table_{};
  EFI_BOOT_SERVICES boot_services_{};
  EFI_RUNTIME_SERVICES runtime_services_{};
  std::vector<EFI_CONFIGURATION_TABLE> configuration_;
  std::u16string vendor_ = u"Workstation simulator";
  uint64_t monotonic_count_ = 0;

  // Pool (pool.cpp).
  void InstallPoolServices();
  void *AllocateTracked(size_t size, EFI_MEMORY_TYPE type);
  bool PoolFaultDue() const;
  void ReleasePool();
  std::map<void *, PoolBlock> pool_;
  std::map<void *, PoolBlock> freed_;  // kept (and poisoned) so a second free is recognised
  std::vector<std::string> pool_errors_;
  uint64_t pool_serial_ = 0;
  unsigned pool_successes_ = 0;

  // Handles (handles.cpp).
  struct Handle {
    std::vector<std::pair<EFI_GUID, void *>> protocols;
  };
  void InstallHandleServices();
  Handle *FindHandleRecord(EFI_HANDLE handle) const;
  bool Hidden(const EFI_GUID *guid) const;
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID *guid, void *interface);
  EFI_STATUS Uninstall(EFI_HANDLE handle, const EFI_GUID *guid, void *interface);
  std::vector<std::unique_ptr<Handle>> handles_;  // in creation order
  std::set<const void *> handle_set_;

  // Events (events.cpp).
  void InstallEventServices();
  bool KeyEventReady() const;
  std::vector<std::unique_ptr<Event>> events_;

  // Console (console.cpp).
  struct ConOutInstance {
    EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL proto;
    DxeBoot *owner;
  };
  struct ConInInstance {
    EFI_SIMPLE_TEXT_INPUT_PROTOCOL proto;
    DxeBoot *owner;
  };
  void InstallConsole();  // the console protocols and their system-table entries, as the options say
  void PutChar(char16_t ch);
  void Scroll();
  void ClearScreenCells();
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

  // HII database (hii.cpp).
  struct HiiInstance {
    EFI_HII_DATABASE_PROTOCOL proto;
    DxeBoot *owner;
  };
  void InstallHiiDatabase();
  std::vector<std::pair<EFI_GUID, std::vector<uint8_t>>> KeyboardLayouts() const;
  HiiInstance hii_{};
  std::vector<HiiPackageList> package_lists_;
  uintptr_t next_hii_handle_ = 0x1000;

  // Variables (variables.cpp).
  void InstallVariableServices();

  // Images and dispatch (images.cpp).
  void InstallImageServices();
  void CreateFirmwareVolume();
  std::vector<std::unique_ptr<Image>> images_;
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> files_;
  std::map<uint64_t, ImageFunction> functions_;
  uint64_t next_function_ = 1;
  EFI_HANDLE firmware_volume_ = nullptr;
  std::vector<uint8_t> firmware_volume_path_;
  std::vector<DispatchedDriver> dispatched_;
  // While a PE32+ entry point runs: where Exit (or an error raised in a service) returns to.
  struct NativeFrame;
  EFI_STATUS CallPeEntry(Image &image);
  std::vector<Image *> running_;
  NativeFrame *native_frame_ = nullptr;
  PeError last_load_error_;
};

}  // namespace sim
