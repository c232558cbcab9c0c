// BOARD_IRQ_ROUTING_PROTOCOL: the board's PCI interrupt routing, produced by the board firmware.
// VideoInventoryDxe reads only where its slot entries lie and how long they are.
#pragma once

#include "efi/types.h"

#define BOARD_IRQ_ROUTING_PROTOCOL_GUID                                            \
  {                                                                                \
    0x0273146C, 0x96C4, 0x45A1, { 0xA7, 0xAF, 0x78, 0xE0, 0x52, 0x4A, 0x0A, 0xE2 } \
  }

// One slot entry of a PCI IRQ routing table (the PCI IRQ routing table "$PIR", version 1.0, 4.2).
#pragma pack(push, 1)
typedef struct {
  UINT8 Bus;      // PCI bus number of the device
  UINT8 DevFunc;  // device number in bits 7:3
  struct {
    UINT8 Link;     // link value of INTA# ... INTD#
    UINT16 Bitmap;  // IRQs the pin can be routed to
  } Pin[4];
  UINT8 Slot;  // slot number; 0 for a device on the board
  UINT8 Reserved;
} PCI_IRQ_ROUTING_SLOT_ENTRY;
#pragma pack(pop)
static_assert(sizeof(PCI_IRQ_ROUTING_SLOT_ENTRY) == 16, "slot entry is 16 bytes");
static_assert(__builtin_offsetof(PCI_IRQ_ROUTING_SLOT_ENTRY, Slot) == 14, "slot number at byte 14");

// Words 0-3 belong to the board firmware's own use of the protocol; words 4 and 5 are the physical
// address of the slot entries and their total length in bytes.
typedef struct {
  UINT64 Reserved[4];
  UINT64 SlotEntries;
  UINT64 SlotEntriesLength;
} BOARD_IRQ_ROUTING_PROTOCOL;
static_assert(__builtin_offsetof(BOARD_IRQ_ROUTING_PROTOCOL, SlotEntries) == 0x20, "fifth word");
static_assert(__builtin_offsetof(BOARD_IRQ_ROUTING_PROTOCOL, SlotEntriesLength) == 0x28, "sixth word");
