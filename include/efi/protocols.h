// Every UEFI protocol declaration the DXE drivers use, in one include.
#pragma once

#include "efi/dxe.h"
#include "efi/hii.h"
#include "efi/loaded_image.h"
#include "efi/pci_io.h"
#include "efi/simple_file_system.h"
#include "efi/simple_text.h"
