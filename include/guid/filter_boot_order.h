// "FilterBootOrder": its existence tells the preboot launcher to search for the authentication
// application; its contents are never read by the firmware modules.
#pragma once

#include "efi/types.h"

#define FILTER_BOOT_ORDER_VARIABLE_GUID                                            \
  {                                                                                \
    0xAD3DD830, 0x54C9, 0x4335, { 0xBE, 0x28, 0xCD, 0xCA, 0x33, 0x61, 0x87, 0x13 } \
  }
#define FILTER_BOOT_ORDER_VARIABLE_NAME u"FilterBootOrder"
