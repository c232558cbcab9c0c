// UEFI boot-phase interfaces used by the DXE and SMM drivers, written from UEFI 2.10 (4, 7, 8):
// the system table, the boot-services and runtime-services tables (every member in the
// standard's order, so that a real DXE foundation can call the images), the configuration
// table, memory types, events and the image entry point.
//
// Input-only GUID and name pointers are declared CONST; the calling convention and layout are the
// standard's, and callers holding non-const data convert implicitly.
#pragma once

#include "efi/device_path.h"
#include "efi/types.h"

// The console protocols stay incomplete types. EFI_SYSTEM_TABLE only stores pointers to them, so
// ConIn, ConOut and StdErr can be copied or compared through this header, but they cannot be
// called until a full definition is in scope.
struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
typedef struct EFI_SIMPLE_TEXT_INPUT_PROTOCOL EFI_SIMPLE_TEXT_INPUT_PROTOCOL;
struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;
typedef struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL;

// Always 64 bits, even where UINTN is 32, so VirtualStart in a memory descriptor has the same
// width on every build.
typedef UINT64 EFI_VIRTUAL_ADDRESS;
// A task priority level held as a plain UINTN. RaiseTPL returns the level in force before the
// call, and that value is what RestoreTPL must later be given.
typedef UINTN EFI_TPL;

// ---- Memory -------------------------------------------------------------------------------------

typedef enum {
  // Enumerators count up from zero in the order written, and that number is what AllocatePages,
  // AllocatePool and the memory map carry, so entries must not be reordered or inserted.
  // EfiMaxMemoryType ends up as 16, a count of the types rather than a type to allocate.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  EfiUnacceptedMemoryType,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
// The function-pointer types below pass these enums by value across the EFIAPI boundary, so each
// must occupy exactly the 32 bits the standard gives them.
static_assert(sizeof(EFI_MEMORY_TYPE) == 4, "enums are 32-bit");

// With AllocateAnyPages the incoming *Memory is ignored. AllocateMaxAddress reads it as the
// highest acceptable address and AllocateAddress as the exact address wanted; on success *Memory
// holds the base of the pages.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

// GetMemoryMap reports its own DescriptorSize, which may exceed the size of this struct, so a map
// must be walked by stepping DescriptorSize bytes rather than by indexing an array of these.
typedef struct {
  // A UINT32 holding an EFI_MEMORY_TYPE value, not the enum itself.
  UINT32 Type;
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_VIRTUAL_ADDRESS VirtualStart;
  // Counted in EFI_PAGE_SIZE units: a region with NumberOfPages 0x10 covers 0x10000 bytes from
  // PhysicalStart.
  UINT64 NumberOfPages;
  UINT64 Attribute;
} EFI_MEMORY_DESCRIPTOR;

// The unit of every Pages argument. A 10000-byte request needs (10000 + 0xFFF) / 0x1000 = 3 pages.
#define EFI_PAGE_SIZE 0x1000

// ---- Events and task priority -------------------------------------------------------------------

#define EVT_TIMER 0x80000000
#define EVT_RUNTIME 0x40000000
#define EVT_NOTIFY_WAIT 0x00000100
#define EVT_NOTIFY_SIGNAL 0x00000200
// Both signal types include the EVT_NOTIFY_SIGNAL bit: 0x201 is 0x200 | 0x1, and 0x60000202 also
// carries EVT_RUNTIME (0x40000000). Testing a type with & EVT_NOTIFY_SIGNAL therefore matches them
// too.
#define EVT_SIGNAL_EXIT_BOOT_SERVICES 0x00000201
#define EVT_SIGNAL_VIRTUAL_ADDRESS_CHANGE 0x60000202

// Levels are ordered, and a caller may only raise to a level at or above the current one. A notify
// function runs at the NotifyTpl given when its event was created.
#define TPL_APPLICATION 4
#define TPL_CALLBACK 8
#define TPL_NOTIFY 16
#define TPL_HIGH_LEVEL 31

// Context is the NotifyContext pointer handed to CreateEvent or CreateEventEx, passed back
// unchanged on each notification.
typedef VOID(EFIAPI *EFI_EVENT_NOTIFY)(EFI_EVENT Event, VOID *Context);

// SetTimer's TriggerTime is in 100 ns units. TimerRelative with 10000000 fires once after one
// second, TimerPeriodic repeats at that interval, and TimerCancel stops a pending timer.
typedef enum { TimerCancel, TimerPeriodic, TimerRelative } EFI_TIMER_DELAY;

// ---- Protocol handler services ------------------------------------------------------------------

typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;

// AllHandles ignores Protocol and SearchKey, and ByProtocol matches handles carrying Protocol.
// ByRegisterNotify takes as SearchKey the Registration value returned by RegisterProtocolNotify.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

// Single-bit attributes for OpenProtocol that callers OR together, such as BY_DRIVER with
// EXCLUSIVE giving 0x30.
#define EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL 0x00000001
#define EFI_OPEN_PROTOCOL_GET_PROTOCOL 0x00000002
#define EFI_OPEN_PROTOCOL_TEST_PROTOCOL 0x00000004
#define EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER 0x00000008
#define EFI_OPEN_PROTOCOL_BY_DRIVER 0x00000010
#define EFI_OPEN_PROTOCOL_EXCLUSIVE 0x00000020

// One record per distinct opener, returned in an array by OpenProtocolInformation. OpenCount
// counts repeated opens by the same agent, controller and attributes.
typedef struct {
  EFI_HANDLE AgentHandle;
  EFI_HANDLE ControllerHandle;
  UINT32 Attributes;
  UINT32 OpenCount;
} EFI_OPEN_PROTOCOL_INFORMATION_ENTRY;

// ---- Time, reset, capsules (runtime services) ---------------------------------------------------

typedef struct {
  UINT16 Year;
  UINT8 Month;
  UINT8 Day;
  UINT8 Hour;
  UINT8 Minute;
  UINT8 Second;
  // Pad1 brings the offset to 8 so Nanosecond sits at byte 8 with no hidden padding. Pad2 closes
  // the struct at 16 bytes, which the assertion below checks.
  UINT8 Pad1;
  UINT32 Nanosecond;
  // Signed offset in minutes from UTC.
  INT16 TimeZone;
  UINT8 Daylight;
  UINT8 Pad2;
} EFI_TIME;
static_assert(sizeof(EFI_TIME) == 16, "EFI_TIME is 16 bytes");

// Filled by GetTime when its Capabilities argument is not NULL.
typedef struct {
  UINT32 Resolution;
  UINT32 Accuracy;
  BOOLEAN SetsToZero;
} EFI_TIME_CAPABILITIES;

// Values 0 to 3 in this order, passed by value as ResetSystem's first argument.
typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;

// Leads each capsule passed to UpdateCapsule. HeaderSize is the size of this header plus any
// extension, and CapsuleImageSize covers header and image together.
typedef struct {
  EFI_GUID CapsuleGuid;
  UINT32 HeaderSize;
  UINT32 Flags;
  UINT32 CapsuleImageSize;
} EFI_CAPSULE_HEADER;

// Variable attributes beyond those in efi/pei.h.
#ifndef EFI_VARIABLE_NON_VOLATILE
#define EFI_VARIABLE_NON_VOLATILE 0x00000001
// The guard tests only EFI_VARIABLE_NON_VOLATILE, so when another header defined that first, that
// header is relied on to have defined these two as well.
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x00000002
#define EFI_VARIABLE_RUNTIME_ACCESS 0x00000004
#endif
// Each attribute is a distinct bit ORed into SetVariable's Attributes; for example, NON_VOLATILE |
// BOOTSERVICE_ACCESS | RUNTIME_ACCESS is 0x7.
#define EFI_VARIABLE_HARDWARE_ERROR_RECORD 0x00000008
#define EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS 0x00000020
// With this bit, SetVariable appends Data to an existing variable's value instead of replacing it.
#define EFI_VARIABLE_APPEND_WRITE 0x00000040

// ---- Configuration table ------------------------------------------------------------------------

typedef struct {
  // VendorGuid identifies what VendorTable points to, and consumers find a table by scanning
  // ConfigurationTable for a matching GUID.
  EFI_GUID VendorGuid;
  VOID *VendorTable;
} EFI_CONFIGURATION_TABLE;
// The GUID is 16 bytes with a pointer straight after it and no padding. Each entry is therefore 20
// bytes on 32-bit builds and 24 on 64-bit, the stride of the ConfigurationTable array.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 16 + sizeof(VOID *), "configuration entry: GUID then pointer");
static_assert(__builtin_offsetof(EFI_CONFIGURATION_TABLE, VendorTable) == 16, "VendorTable at byte 16");

// ---- Runtime services ---------------------------------------------------------------------------

typedef EFI_STATUS(EFIAPI *EFI_GET_TIME)(EFI_TIME *Time, EFI_TIME_CAPABILITIES *Capabilities);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIME)(EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_GET_WAKEUP_TIME)(BOOLEAN *Enabled, BOOLEAN *Pending, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_WAKEUP_TIME)(BOOLEAN Enable, EFI_TIME *Time);
typedef EFI_STATUS(EFIAPI *EFI_SET_VIRTUAL_ADDRESS_MAP)(UINTN MemoryMapSize, UINTN DescriptorSize,
                                                        UINT32 DescriptorVersion,
                                                        EFI_MEMORY_DESCRIPTOR *VirtualMap);
// Rewrites *Address from a physical to a virtual pointer while SetVirtualAddressMap is in
// progress.
typedef EFI_STATUS(EFIAPI *EFI_CONVERT_POINTER)(UINTN DebugDisposition, VOID **Address);
// DataSize is both in and out: on entry it is the size of Data, and on return it is the bytes
// written, or the size needed along with EFI_BUFFER_TOO_SMALL. Attributes may be NULL.
typedef EFI_STATUS(EFIAPI *EFI_GET_VARIABLE)(CONST CHAR16 *VariableName, CONST EFI_GUID *VendorGuid,
                                             UINT32 *Attributes, UINTN *DataSize, VOID *Data);
// Both the name and the GUID are in and out: the previous variable goes in and the next one comes
// back. VariableNameSize is in bytes, not characters.
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_VARIABLE_NAME)(UINTN *VariableNameSize, CHAR16 *VariableName,
                                                       EFI_GUID *VendorGuid);
typedef EFI_STATUS(EFIAPI *EFI_SET_VARIABLE)(CONST CHAR16 *VariableName, CONST EFI_GUID *VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, VOID *Data);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_HIGH_MONO_COUNT)(UINT32 *HighCount);
// Returns VOID because a successful reset does not come back to the caller.
typedef VOID(EFIAPI *EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize,
                                       VOID *ResetData);
typedef EFI_STATUS(EFIAPI *EFI_UPDATE_CAPSULE)(EFI_CAPSULE_HEADER **CapsuleHeaderArray, UINTN CapsuleCount,
                                               EFI_PHYSICAL_ADDRESS ScatterGatherList);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_CAPSULE_CAPABILITIES)(EFI_CAPSULE_HEADER **CapsuleHeaderArray,
                                                           UINTN CapsuleCount, UINT64 *MaximumCapsuleSize,
                                                           EFI_RESET_TYPE *ResetType);
typedef EFI_STATUS(EFIAPI *EFI_QUERY_VARIABLE_INFO)(UINT32 Attributes, UINT64 *MaximumVariableStorageSize,
                                                    UINT64 *RemainingVariableStorageSize,
                                                    UINT64 *MaximumVariableSize);

#define EFI_RUNTIME_SERVICES_SIGNATURE 0x56524553544e5552ULL  // "RUNTSERV"

// Hdr.Signature carries EFI_RUNTIME_SERVICES_SIGNATURE. Callers reach every service through this
// table's pointers, so member order is the ABI.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Time services
  EFI_GET_TIME GetTime;
  EFI_SET_TIME SetTime;
  EFI_GET_WAKEUP_TIME GetWakeupTime;
  EFI_SET_WAKEUP_TIME SetWakeupTime;
  // Virtual memory services
  EFI_SET_VIRTUAL_ADDRESS_MAP SetVirtualAddressMap;
  EFI_CONVERT_POINTER ConvertPointer;
  // Variable services
  EFI_GET_VARIABLE GetVariable;
  EFI_GET_NEXT_VARIABLE_NAME GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  // Miscellaneous services
  EFI_GET_NEXT_HIGH_MONO_COUNT GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  // Capsule services
  EFI_UPDATE_CAPSULE UpdateCapsule;
  EFI_QUERY_CAPSULE_CAPABILITIES QueryCapsuleCapabilities;
  // Variable information
  EFI_QUERY_VARIABLE_INFO QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
// The header is 24 bytes and each member is one pointer wide. GetVariable is slot 6, after
// GetTime, SetTime, GetWakeupTime, SetWakeupTime, SetVirtualAddressMap and ConvertPointer, which
// gives byte 72 on a 64-bit build.
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 24 + 6 * sizeof(VOID *), "GetVariable");
static_assert(__builtin_offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 24 + 8 * sizeof(VOID *), "SetVariable");
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 24 + 14 * sizeof(VOID *), "14 runtime services");

// ---- Boot services ------------------------------------------------------------------------------

typedef EFI_TPL(EFIAPI *EFI_RAISE_TPL)(EFI_TPL NewTpl);
typedef VOID(EFIAPI *EFI_RESTORE_TPL)(EFI_TPL OldTpl);
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN Pages);
// MapKey identifies this snapshot of the map, and any later allocation or free changes it. The key
// given to ExitBootServices must come from a GetMemoryMap call with no memory change in between.
typedef EFI_STATUS(EFIAPI *EFI_GET_MEMORY_MAP)(UINTN *MemoryMapSize, EFI_MEMORY_DESCRIPTOR *MemoryMap,
                                               UINTN *MapKey, UINTN *DescriptorSize, UINT32 *DescriptorVersion);
// Pool memory is byte-granular and is released with FreePool. Pages from AllocatePages go back
// through FreePages with the same page count.
typedef EFI_STATUS(EFIAPI *EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                             VOID *NotifyContext, EFI_EVENT *Event);
typedef EFI_STATUS(EFIAPI *EFI_SET_TIMER)(EFI_EVENT Event, EFI_TIMER_DELAY Type, UINT64 TriggerTime);
// On return, *Index holds the position in the Event array of the event that was signaled.
typedef EFI_STATUS(EFIAPI *EFI_WAIT_FOR_EVENT)(UINTN NumberOfEvents, EFI_EVENT *Event, UINTN *Index);
typedef EFI_STATUS(EFIAPI *EFI_SIGNAL_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_EVENT)(EFI_EVENT Event);
typedef EFI_STATUS(EFIAPI *EFI_CHECK_EVENT)(EFI_EVENT Event);
// When *Handle is NULL, a new handle is created and returned through it; otherwise the interface
// is added to the existing handle.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE *Handle, CONST EFI_GUID *Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_REINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                             VOID *OldInterface, VOID *NewInterface);
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                             VOID *Interface);
typedef EFI_STATUS(EFIAPI *EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface);
typedef EFI_STATUS(EFIAPI *EFI_REGISTER_PROTOCOL_NOTIFY)(CONST EFI_GUID *Protocol, EFI_EVENT Event,
                                                         VOID **Registration);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE)(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol,
                                              VOID *SearchKey, UINTN *BufferSize, EFI_HANDLE *Buffer);
// On success, *DevicePath is advanced past the nodes matched by *Device, leaving the remaining
// path.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_DEVICE_PATH)(CONST EFI_GUID *Protocol, EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                                   EFI_HANDLE *Device);
// A NULL Table removes the entry for Guid, and an existing entry for Guid is replaced.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_CONFIGURATION_TABLE)(CONST EFI_GUID *Guid, VOID *Table);
// When SourceBuffer is NULL, the image is read from DevicePath; otherwise SourceSize bytes of
// SourceBuffer are loaded.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL *DevicePath, VOID *SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE *ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN *ExitDataSize, CHAR16 **ExitData);
typedef EFI_STATUS(EFIAPI *EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16 *ExitData);
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_UNLOAD)(EFI_HANDLE ImageHandle);
// Fails if MapKey no longer matches the current memory map, so callers fetch the map again and
// retry.
typedef EFI_STATUS(EFIAPI *EFI_EXIT_BOOT_SERVICES)(EFI_HANDLE ImageHandle, UINTN MapKey);
typedef EFI_STATUS(EFIAPI *EFI_GET_NEXT_MONOTONIC_COUNT)(UINT64 *Count);
typedef EFI_STATUS(EFIAPI *EFI_STALL)(UINTN Microseconds);
typedef EFI_STATUS(EFIAPI *EFI_SET_WATCHDOG_TIMER)(UINTN Timeout, UINT64 WatchdogCode, UINTN DataSize,
                                                   CHAR16 *WatchdogData);
typedef EFI_STATUS(EFIAPI *EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE *DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL *RemainingDevicePath,
                                                   BOOLEAN Recursive);
typedef EFI_STATUS(EFIAPI *EFI_DISCONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE DriverImageHandle,
                                                      EFI_HANDLE ChildHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol, VOID **Interface,
                                              EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle,
                                              UINT32 Attributes);
typedef EFI_STATUS(EFIAPI *EFI_CLOSE_PROTOCOL)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                               EFI_HANDLE AgentHandle, EFI_HANDLE ControllerHandle);
typedef EFI_STATUS(EFIAPI *EFI_OPEN_PROTOCOL_INFORMATION)(EFI_HANDLE Handle, CONST EFI_GUID *Protocol,
                                                          EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                                          UINTN *EntryCount);
typedef EFI_STATUS(EFIAPI *EFI_PROTOCOLS_PER_HANDLE)(EFI_HANDLE Handle, EFI_GUID ***ProtocolBuffer,
                                                     UINTN *ProtocolBufferCount);
// The firmware allocates *Buffer and the caller frees it with FreePool; *NoHandles gives its entry
// count.
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, CONST EFI_GUID *Protocol,
                                                     VOID *SearchKey, UINTN *NoHandles, EFI_HANDLE **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_LOCATE_PROTOCOL)(CONST EFI_GUID *Protocol, VOID *Registration, VOID **Interface);
// The list after Handle is GUID/interface pairs ended by a NULL GUID pointer.
typedef EFI_STATUS(EFIAPI *EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE *Handle, ...);
// Takes the same NULL-terminated GUID and interface pairs as the install form.
typedef EFI_STATUS(EFIAPI *EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE Handle, ...);
typedef EFI_STATUS(EFIAPI *EFI_CALCULATE_CRC32)(VOID *Data, UINTN DataSize, UINT32 *Crc32);
// Handles overlapping Source and Destination.
typedef VOID(EFIAPI *EFI_COPY_MEM)(VOID *Destination, VOID *Source, UINTN Length);
typedef VOID(EFIAPI *EFI_SET_MEM)(VOID *Buffer, UINTN Size, UINT8 Value);
// Events created with the same EventGroup GUID are all signaled when any one of them is signaled.
typedef EFI_STATUS(EFIAPI *EFI_CREATE_EVENT_EX)(UINT32 Type, EFI_TPL NotifyTpl, EFI_EVENT_NOTIFY NotifyFunction,
                                                CONST VOID *NotifyContext, CONST EFI_GUID *EventGroup,
                                                EFI_EVENT *Event);

#define EFI_BOOT_SERVICES_SIGNATURE 0x56524553544f4f42ULL  // "BOOTSERV"

typedef struct {
  EFI_TABLE_HEADER Hdr;
  // Task priority services
  EFI_RAISE_TPL RaiseTPL;
  EFI_RESTORE_TPL RestoreTPL;
  // Memory services
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_FREE_PAGES FreePages;
  EFI_GET_MEMORY_MAP GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  // Event and timer services
  EFI_CREATE_EVENT CreateEvent;
  EFI_SET_TIMER SetTimer;
  EFI_WAIT_FOR_EVENT WaitForEvent;
  EFI_SIGNAL_EVENT SignalEvent;
  EFI_CLOSE_EVENT CloseEvent;
  EFI_CHECK_EVENT CheckEvent;
  // Protocol handler services
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_REINSTALL_PROTOCOL_INTERFACE ReinstallProtocolInterface;
  EFI_UNINSTALL_PROTOCOL_INTERFACE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // Unused slot kept so that RegisterProtocolNotify and every later member stay at their standard
  // offsets. Removing it would shift LoadImage off slot 22 and fail the assertion below.
  VOID *Reserved;
  EFI_REGISTER_PROTOCOL_NOTIFY RegisterProtocolNotify;
  EFI_LOCATE_HANDLE LocateHandle;
  EFI_LOCATE_DEVICE_PATH LocateDevicePath;
  EFI_INSTALL_CONFIGURATION_TABLE InstallConfigurationTable;
  // Image services
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_IMAGE_UNLOAD UnloadImage;
  EFI_EXIT_BOOT_SERVICES ExitBootServices;
  // Miscellaneous services
  EFI_GET_NEXT_MONOTONIC_COUNT GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_SET_WATCHDOG_TIMER SetWatchdogTimer;
  // Driver support services
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_DISCONNECT_CONTROLLER DisconnectController;
  // Open and close protocol services
  EFI_OPEN_PROTOCOL OpenProtocol;
  EFI_CLOSE_PROTOCOL CloseProtocol;
  EFI_OPEN_PROTOCOL_INFORMATION OpenProtocolInformation;
  // Library services
  EFI_PROTOCOLS_PER_HANDLE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNINSTALL_MULTIPLE_PROTOCOL_INTERFACES UninstallMultipleProtocolInterfaces;
  // 32-bit CRC services
  EFI_CALCULATE_CRC32 CalculateCrc32;
  // Miscellaneous services
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_CREATE_EVENT_EX CreateEventEx;
} EFI_BOOT_SERVICES;
// Byte offset of function slot N after the 24-byte header; slot 22, LoadImage, is 24 + 22 * 8 =
// 200 on a 64-bit build. The macro is undefined again after the checks, so includers never see it.
#define EFI_BS_SLOT(N) (24 + (N) * sizeof(VOID *))
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, AllocatePool) == EFI_BS_SLOT(5), "AllocatePool");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, FreePool) == EFI_BS_SLOT(6), "FreePool");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, WaitForEvent) == EFI_BS_SLOT(9), "WaitForEvent");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == EFI_BS_SLOT(13), "Install");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, HandleProtocol) == EFI_BS_SLOT(16), "HandleProtocol");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LoadImage) == EFI_BS_SLOT(22), "LoadImage");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, StartImage) == EFI_BS_SLOT(23), "StartImage");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == EFI_BS_SLOT(36), "LocateHandleBuffer");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, LocateProtocol) == EFI_BS_SLOT(37), "LocateProtocol");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == EFI_BS_SLOT(38),
              "InstallMultipleProtocolInterfaces");
static_assert(__builtin_offsetof(EFI_BOOT_SERVICES, CopyMem) == EFI_BS_SLOT(41), "CopyMem");
static_assert(sizeof(EFI_BOOT_SERVICES) == EFI_BS_SLOT(44), "44 boot services");
#undef EFI_BS_SLOT

// ---- System table -------------------------------------------------------------------------------

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL  // "IBI SYST"
// Major revision in the upper 16 bits and minor in the lower, so 2.70 is 0x00020046.
#define EFI_2_70_SYSTEM_TABLE_REVISION ((2 << 16) | 70)

// Hdr.Signature holds EFI_SYSTEM_TABLE_SIGNATURE, and ConfigurationTable is an array of
// NumberOfTableEntries entries.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *FirmwareVendor;
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL *ConIn;
  EFI_HANDLE ConsoleOutHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *ConOut;
  EFI_HANDLE StandardErrorHandle;
  EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL *StdErr;
  EFI_RUNTIME_SERVICES *RuntimeServices;
  EFI_BOOT_SERVICES *BootServices;
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, FirmwareVendor) == 24, "FirmwareVendor after the header");
// ConIn lands at pointer slot 3 because FirmwareRevision, though a UINT32, takes a whole pointer
// slot, padded on 64-bit builds, before ConsoleInHandle.
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConIn) == 24 + 3 * sizeof(VOID *), "ConIn");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, ConOut) == 24 + 5 * sizeof(VOID *), "ConOut");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 24 + 8 * sizeof(VOID *), "RuntimeServices");
static_assert(__builtin_offsetof(EFI_SYSTEM_TABLE, BootServices) == 24 + 9 * sizeof(VOID *), "BootServices");
static_assert(sizeof(EFI_SYSTEM_TABLE) == 24 + 12 * sizeof(VOID *), "system table size");

// The entry point of a DXE driver, SMM driver or UEFI application.
typedef EFI_STATUS(EFIAPI *EFI_IMAGE_ENTRY_POINT)(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
