// Framework SMM interfaces used by the SMM drivers, written from the Framework SMM core interface
// (version 0.9): the SMM base protocol, the SMM system table with its per-processor
// save states, and the software-SMI dispatch protocol. The drivers are x64 images; the layout
// assertions below hold for that build.
#pragma once

#include "efi/dxe.h"

#define EFI_SMM_BASE_PROTOCOL_GUID \
  { 0x1390954D, 0xDA95, 0x4227, { 0x93, 0x28, 0x72, 0x82, 0xC2, 0x17, 0xDA, 0xA8 } }
#define EFI_SMM_SW_DISPATCH_PROTOCOL_GUID \
  { 0xE541B773, 0xDD11, 0x420C, { 0xB0, 0x26, 0xDF, 0x99, 0x36, 0x53, 0xF8, 0xBF } }
// Configuration-table entry of the SMM system table: the runtime-services table to use inside SMM.
#define EFI_SMM_RUNTIME_SERVICES_TABLE_GUID \
  { 0x395C33FE, 0x287F, 0x413E, { 0xA0, 0x55, 0x80, 0x88, 0xC0, 0xE1, 0xD4, 0x3E } }
#define EFI_SMM_ACCESS_PROTOCOL_GUID \
  { 0x3792095A, 0xE309, 0x4C1E, { 0xAA, 0x01, 0x85, 0xF5, 0x65, 0x5A, 0x17, 0xF1 } }
#define EFI_SMM_CPU_IO_GUID \
  { 0x5F439A0B, 0x45D8, 0x4682, { 0xA4, 0xF4, 0xF0, 0x57, 0x6B, 0x51, 0x34, 0x41 } }

#define EFI_SMM_SYSTEM_TABLE_SIGNATURE 0x54534D53ULL  // "SMST"

struct EFI_SMM_SYSTEM_TABLE;
typedef struct EFI_SMM_SYSTEM_TABLE EFI_SMM_SYSTEM_TABLE;

// ---- Processor save state -----------------------------------------------------------------------

// The IA-32 view of one processor's SMM save state (the top 512 bytes of its save-state area).
typedef struct {
  UINT8 Reserved1[248];
  UINT32 SMBASE;
  UINT32 SMMRevId;
  UINT16 IORestart;
  UINT16 AutoHALTRestart;
  UINT8 Reserved2[164];
  UINT32 ES;
  UINT32 CS;
  UINT32 SS;
  UINT32 DS;
  UINT32 FS;
  UINT32 GS;
  UINT32 LDTBase;
  UINT32 TR;
  UINT32 DR7;
  UINT32 DR6;
  UINT32 EAX;
  UINT32 ECX;
  UINT32 EDX;
  UINT32 EBX;
  UINT32 ESP;
  UINT32 EBP;
  UINT32 ESI;
  UINT32 EDI;
  UINT32 EIP;
  UINT32 EFLAGS;
  UINT32 CR3;
  UINT32 CR0;
} EFI_SMI_CPU_SAVE_STATE;
static_assert(sizeof(EFI_SMI_CPU_SAVE_STATE) == 512, "IA-32 save state is 512 bytes");
static_assert(__builtin_offsetof(EFI_SMI_CPU_SAVE_STATE, SMBASE) == 0xF8, "SMBASE");
static_assert(__builtin_offsetof(EFI_SMI_CPU_SAVE_STATE, ES) == 0x1A8, "ES");
static_assert(__builtin_offsetof(EFI_SMI_CPU_SAVE_STATE, EAX) == 0x1D0, "EAX");
static_assert(__builtin_offsetof(EFI_SMI_CPU_SAVE_STATE, EDI) == 0x1EC, "EDI");
static_assert(__builtin_offsetof(EFI_SMI_CPU_SAVE_STATE, EFLAGS) == 0x1F4, "EFLAGS");

// One entry of the system table's CpuSaveState array: the IA-32 view, or the Itanium processor
// context (89 64-bit registers), which sets the entry's size.
typedef union {
  EFI_SMI_CPU_SAVE_STATE Ia32SaveState;
  UINT64 ItaniumSaveState[89];
} EFI_SMM_CPU_SAVE_STATE;
static_assert(sizeof(EFI_SMM_CPU_SAVE_STATE) == 712, "save-state entry is 712 bytes");

// Optional floating-point save area per processor; no driver of this system reads it.
struct EFI_SMM_FLOATING_POINT_SAVE_STATE;
typedef struct EFI_SMM_FLOATING_POINT_SAVE_STATE EFI_SMM_FLOATING_POINT_SAVE_STATE;

// ---- SMM system table ---------------------------------------------------------------------------

typedef enum { SMM_IO_UINT8 = 0, SMM_IO_UINT16 = 1, SMM_IO_UINT32 = 2, SMM_IO_UINT64 = 3 } EFI_SMM_IO_WIDTH;

struct EFI_SMM_CPU_IO_INTERFACE;
typedef EFI_STATUS(EFIAPI *EFI_SMM_CPU_IO)(struct EFI_SMM_CPU_IO_INTERFACE *This, EFI_SMM_IO_WIDTH Width,
                                           UINT64 Address, UINTN Count, VOID *Buffer);
typedef struct {
  EFI_SMM_CPU_IO Read;
  EFI_SMM_CPU_IO Write;
} EFI_SMM_IO_ACCESS;
typedef struct EFI_SMM_CPU_IO_INTERFACE {
  EFI_SMM_IO_ACCESS Mem;
  EFI_SMM_IO_ACCESS Io;
} EFI_SMM_CPU_IO_INTERFACE;

typedef EFI_STATUS(EFIAPI *EFI_SMM_INSTALL_CONFIGURATION_TABLE)(EFI_SMM_SYSTEM_TABLE *SystemTable,
                                                                CONST EFI_GUID *Guid, VOID *Table,
                                                                UINTN TableSize);
typedef EFI_STATUS(EFIAPI *EFI_SMMCORE_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMMCORE_FREE_POOL)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMMCORE_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType,
                                                       UINTN NumberOfPages, EFI_PHYSICAL_ADDRESS *Memory);
typedef EFI_STATUS(EFIAPI *EFI_SMMCORE_FREE_PAGES)(EFI_PHYSICAL_ADDRESS Memory, UINTN NumberOfPages);
typedef VOID(EFIAPI *EFI_AP_PROCEDURE)(VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_STARTUP_THIS_AP)(EFI_AP_PROCEDURE Procedure, UINTN CpuNumber,
                                                    VOID *ProcArguments);

struct EFI_SMM_SYSTEM_TABLE {
  EFI_TABLE_HEADER Hdr;
  CHAR16 *SmmFirmwareVendor;
  UINT32 SmmFirmwareRevision;
  EFI_SMM_INSTALL_CONFIGURATION_TABLE SmmInstallConfigurationTable;
  // I/O services
  EFI_GUID EfiSmmCpuIoGuid;
  EFI_SMM_CPU_IO_INTERFACE SmmIo;
  // Runtime memory services
  EFI_SMMCORE_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMMCORE_FREE_POOL SmmFreePool;
  EFI_SMMCORE_ALLOCATE_PAGES SmmAllocatePages;
  EFI_SMMCORE_FREE_PAGES SmmFreePages;
  // MP service
  EFI_SMM_STARTUP_THIS_AP SmmStartupThisAp;
  // CPU information records
  UINTN CurrentlyExecutingCpu;
  UINTN NumberOfCpus;
  EFI_SMM_CPU_SAVE_STATE *CpuSaveState;
  EFI_SMM_FLOATING_POINT_SAVE_STATE *CpuOptionalFloatingPointState;
  // Extensibility table
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE *SmmConfigurationTable;
};
#if defined(__x86_64__)
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmFirmwareVendor) == 0x18, "word at 0x18");
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, EfiSmmCpuIoGuid) == 48, "EfiSmmCpuIoGuid");
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmAllocatePool) == 96, "SmmAllocatePool");
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, CurrentlyExecutingCpu) == 136, "CurrentlyExecutingCpu");
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, CpuSaveState) == 152, "CpuSaveState");
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, NumberOfTableEntries) == 168, "NumberOfTableEntries");
static_assert(__builtin_offsetof(EFI_SMM_SYSTEM_TABLE, SmmConfigurationTable) == 176, "SmmConfigurationTable");
static_assert(sizeof(EFI_SMM_SYSTEM_TABLE) == 184, "SMM system table is 184 bytes on x64");
#endif

// This platform's SMM core keeps its protocol database services where the Framework table has
// SmmFirmwareVendor: the 64-bit word at byte 0x18 of the SMM system table holds the address of
// this function table. Its second function looks a protocol up (the interface pointer stays NULL
// when the protocol is not installed); the first installs one.
#define SMM_CORE_PROTOCOL_SERVICES_OFFSET 0x18
typedef EFI_STATUS(EFIAPI *SMM_CORE_INSTALL_PROTOCOL)(CONST EFI_GUID *Protocol, VOID *Interface, VOID *Reserved);
typedef EFI_STATUS(EFIAPI *SMM_CORE_LOCATE_PROTOCOL)(CONST EFI_GUID *Protocol, VOID **Interface,
                                                     VOID *Registration);
typedef struct {
  SMM_CORE_INSTALL_PROTOCOL InstallProtocol;
  SMM_CORE_LOCATE_PROTOCOL LocateProtocol;
} SMM_CORE_PROTOCOL_SERVICES;

// The platform SMM core's record of the last software SMI: a configuration-table entry of the SMM
// system table. Its first UINTN is the index of the processor that raised the SMI (the one whose
// save state holds the caller's registers); the core may keep more after it.
#define SMI_TRIGGER_RECORD_GUID \
  { 0xE4D535BB, 0x5DEA, 0x42F8, { 0xB5, 0xF8, 0xD6, 0xB8, 0x13, 0xFF, 0x6B, 0x46 } }
typedef struct {
  UINTN CpuIndex;
} SMI_TRIGGER_RECORD;

// ---- SMM base protocol --------------------------------------------------------------------------

struct EFI_SMM_BASE_PROTOCOL;
typedef struct EFI_SMM_BASE_PROTOCOL EFI_SMM_BASE_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_CALLBACK_ENTRY_POINT)(EFI_HANDLE SmmImageHandle, VOID *CommunicationBuffer,
                                                         UINTN *SourceSize);

typedef EFI_STATUS(EFIAPI *EFI_SMM_REGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL *This,
                                                     EFI_DEVICE_PATH_PROTOCOL *FilePath, VOID *SourceBuffer,
                                                     UINTN SourceSize, EFI_HANDLE *ImageHandle,
                                                     BOOLEAN LegacyIA32Binary);
typedef EFI_STATUS(EFIAPI *EFI_SMM_UNREGISTER_HANDLER)(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_COMMUNICATE)(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE ImageHandle,
                                                VOID *CommunicationBuffer, UINTN *SourceSize);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CALLBACK_SERVICE)(EFI_SMM_BASE_PROTOCOL *This, EFI_HANDLE SmmImageHandle,
                                                     EFI_SMM_CALLBACK_ENTRY_POINT CallbackAddress,
                                                     BOOLEAN MakeLast, BOOLEAN FloatingPointSave);
typedef EFI_STATUS(EFIAPI *EFI_SMM_INSIDE_OUT)(EFI_SMM_BASE_PROTOCOL *This, BOOLEAN *InSmm);
typedef EFI_STATUS(EFIAPI *EFI_SMM_ALLOCATE_POOL)(EFI_SMM_BASE_PROTOCOL *This, EFI_MEMORY_TYPE PoolType,
                                                  UINTN Size, VOID **Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_FREE_POOL)(EFI_SMM_BASE_PROTOCOL *This, VOID *Buffer);
typedef EFI_STATUS(EFIAPI *EFI_SMM_GET_SMST_LOCATION)(EFI_SMM_BASE_PROTOCOL *This, EFI_SMM_SYSTEM_TABLE **Smst);

struct EFI_SMM_BASE_PROTOCOL {
  EFI_SMM_REGISTER_HANDLER Register;
  EFI_SMM_UNREGISTER_HANDLER UnRegister;
  EFI_SMM_COMMUNICATE Communicate;
  EFI_SMM_CALLBACK_SERVICE RegisterCallback;
  EFI_SMM_INSIDE_OUT InSmm;
  EFI_SMM_ALLOCATE_POOL SmmAllocatePool;
  EFI_SMM_FREE_POOL SmmFreePool;
  EFI_SMM_GET_SMST_LOCATION GetSmstLocation;
};
static_assert(__builtin_offsetof(EFI_SMM_BASE_PROTOCOL, InSmm) == 4 * sizeof(VOID *), "InSmm is the fifth member");
static_assert(__builtin_offsetof(EFI_SMM_BASE_PROTOCOL, GetSmstLocation) == 7 * sizeof(VOID *),
              "GetSmstLocation is the eighth member");

// ---- Software-SMI dispatch protocol -------------------------------------------------------------

typedef struct {
  UINTN SwSmiInputValue;
} EFI_SMM_SW_DISPATCH_CONTEXT;

typedef VOID(EFIAPI *EFI_SMM_SW_DISPATCH)(EFI_HANDLE DispatchHandle, EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext);

struct EFI_SMM_SW_DISPATCH_PROTOCOL;
typedef struct EFI_SMM_SW_DISPATCH_PROTOCOL EFI_SMM_SW_DISPATCH_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_REGISTER)(EFI_SMM_SW_DISPATCH_PROTOCOL *This,
                                                EFI_SMM_SW_DISPATCH DispatchFunction,
                                                EFI_SMM_SW_DISPATCH_CONTEXT *DispatchContext,
                                                EFI_HANDLE *DispatchHandle);
typedef EFI_STATUS(EFIAPI *EFI_SMM_SW_UNREGISTER)(EFI_SMM_SW_DISPATCH_PROTOCOL *This, EFI_HANDLE DispatchHandle);

struct EFI_SMM_SW_DISPATCH_PROTOCOL {
  EFI_SMM_SW_REGISTER Register;
  EFI_SMM_SW_UNREGISTER UnRegister;
  UINTN MaximumSwiValue;
};
static_assert(sizeof(EFI_SMM_SW_DISPATCH_PROTOCOL) == 3 * sizeof(VOID *), "three members");

// ---- SMM access protocol: where SMRAM lies --------------------------------------------------------

#define EFI_SMRAM_OPEN 0x00000001
#define EFI_SMRAM_CLOSED 0x00000002
#define EFI_SMRAM_LOCKED 0x00000004
#define EFI_CACHEABLE 0x00000008
#define EFI_ALLOCATED 0x00000010

typedef struct {
  EFI_PHYSICAL_ADDRESS PhysicalStart;
  EFI_PHYSICAL_ADDRESS CpuStart;
  UINT64 PhysicalSize;
  UINT64 RegionState;
} EFI_SMRAM_DESCRIPTOR;
static_assert(sizeof(EFI_SMRAM_DESCRIPTOR) == 32, "SMRAM descriptor is 32 bytes");

struct EFI_SMM_ACCESS_PROTOCOL;
typedef struct EFI_SMM_ACCESS_PROTOCOL EFI_SMM_ACCESS_PROTOCOL;

typedef EFI_STATUS(EFIAPI *EFI_SMM_OPEN)(EFI_SMM_ACCESS_PROTOCOL *This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI *EFI_SMM_CLOSE)(EFI_SMM_ACCESS_PROTOCOL *This, UINTN DescriptorIndex);
typedef EFI_STATUS(EFIAPI *EFI_SMM_LOCK)(EFI_SMM_ACCESS_PROTOCOL *This, UINTN DescriptorIndex);
// *SmramMapSize is in bytes; EFI_BUFFER_TOO_SMALL with the size needed when the map does not fit.
typedef EFI_STATUS(EFIAPI *EFI_SMM_CAPABILITIES)(EFI_SMM_ACCESS_PROTOCOL *This, UINTN *SmramMapSize,
                                                 EFI_SMRAM_DESCRIPTOR *SmramMap);

struct EFI_SMM_ACCESS_PROTOCOL {
  EFI_SMM_OPEN Open;
  EFI_SMM_CLOSE Close;
  EFI_SMM_LOCK Lock;
  EFI_SMM_CAPABILITIES GetCapabilities;
  BOOLEAN LockState;
  BOOLEAN OpenState;
};
static_assert(__builtin_offsetof(EFI_SMM_ACCESS_PROTOCOL, LockState) == 4 * sizeof(VOID *), "LockState");
