// The schemas of the machine-file sections and report parts not yet declared field by field
// (legacy_stages.cpp: "dxe", the DXE foundation and console parts),
// kept by hand until they move into subsystem folders; wsim --print-schema merges them in.
#include "wsim/legacy_schemas.h"

namespace wsim {

const nlohmann::json &LegacySchemas() {
  static const nlohmann::json schemas = nlohmann::json::parse(R"json(
{
 "machine": {
  "properties": {
   "dxe": {
    "type": "object",
    "description": "The DXE and SMM phase.",
    "additionalProperties": false,
    "properties": {
     "modules": {
      "$ref": "#/$defs/moduleList",
      "description": "The DXE and SMM drivers to load and start, in order.",
      "default": [
       "KeyboardLayoutDxe",
       "VideoInventoryDxe",
       "SmmCallDispatcher",
       "PrebootAuthLauncher"
      ]
     },
     "console": {
      "type": "object",
      "description": "The console.",
      "additionalProperties": false,
      "properties": {
       "columns": {
        "description": "Columns. Range 1–1024.",
        "oneOf": [
         {
          "type": "integer",
          "minimum": 1,
          "maximum": 1024
         },
         {
          "type": "string",
          "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,4}|0*([0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-4]|65535))$",
          "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
         }
        ],
        "default": 80
       },
       "rows": {
        "description": "Rows. Range 1–1024.",
        "oneOf": [
         {
          "type": "integer",
          "minimum": 1,
          "maximum": 1024
         },
         {
          "type": "string",
          "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,4}|0*([0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-4]|65535))$",
          "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
         }
        ],
        "default": 25
       },
       "con_in": {
        "type": "boolean",
        "description": "Console input present.",
        "default": true
       },
       "con_out": {
        "type": "boolean",
        "description": "Console output present.",
        "default": true
       },
       "output_string_status": {
        "$ref": "#/$defs/status",
        "description": "What OutputString returns: EFI_SUCCESS, a warning such as EFI_WARN_UNKNOWN_GLYPH (the text is shown either way) or an error (nothing is shown).",
        "default": "EFI_SUCCESS"
       },
       "enable_cursor_unsupported": {
        "type": "boolean",
        "description": "EnableCursor answers EFI_UNSUPPORTED (a device with no cursor to hide).",
        "default": false
       },
       "key_read": {
        "type": "string",
        "description": "How console input delivers a key: key (the key event fires only when a key can be read), spurious_wake (it fires once before each key with nothing to read: ReadKeyStroke answers EFI_NOT_READY), device_error (a broken keyboard: the event fires and ReadKeyStroke fails with EFI_DEVICE_ERROR, 64 times before it gives up and delivers the key).",
        "enum": [
         "key",
         "spurious_wake",
         "device_error"
        ],
        "default": "key"
       }
      }
     },
     "keys": {
      "description": "What the simulated user types: a string (one key stroke per character, \"\\r\" is Enter) or an array of such strings and {\"scan\": n, \"char\": n} key strokes (EFI_INPUT_KEY, UEFI 2.10, 12.3); at most 4096.",
      "oneOf": [
       {
        "type": "string",
        "maxLength": 4096
       },
       {
        "type": "array",
        "description": "Key strokes.",
        "items": {
         "oneOf": [
          {
           "type": "string",
           "maxLength": 4096
          },
          {
           "type": "object",
           "description": "One key stroke.",
           "additionalProperties": false,
           "properties": {
            "scan": {
             "description": "The scan code.",
             "oneOf": [
              {
               "type": "integer",
               "minimum": 0,
               "maximum": 65535
              },
              {
               "type": "string",
               "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,4}|0*([0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-4]|65535))$",
               "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
              }
             ],
             "default": 0
            },
            "char": {
             "description": "The Unicode character.",
             "oneOf": [
              {
               "type": "integer",
               "minimum": 0,
               "maximum": 65535
              },
              {
               "type": "string",
               "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,4}|0*([0-9]{1,4}|[1-5][0-9]{4}|6[0-4][0-9]{3}|65[0-4][0-9]{2}|655[0-2][0-9]|6553[0-4]|65535))$",
               "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
              }
             ],
             "default": 0
            }
           }
          }
         ]
        },
        "maxItems": 4096
       }
      ]
     },
     "idle_key": {
      "type": "string",
      "description": "What the user presses when a driver waits for a key and \"keys\" is used up; with none such a wait fails.",
      "enum": [
       "enter",
       "none"
      ],
      "default": "enter"
     },
     "global_variables": {
      "type": "string",
      "description": "Which variables SetVariable lets drivers write in the EFI_GLOBAL_VARIABLE namespace: any, or only those UEFI 2.10, 3.3 defines (others are refused with EFI_INVALID_PARAMETER, as OVMF refuses them).",
      "enum": [
       "any",
       "documented"
      ],
      "default": "any"
     },
     "smm": {
      "type": "object",
      "description": "The SMM processors and SMRAM, and how the Framework SMM services behave where their contracts leave a choice (each default is the reading the other machines use).",
      "additionalProperties": false,
      "properties": {
       "cpus": {
        "description": "Processors. Range 1–64.",
        "oneOf": [
         {
          "type": "integer",
          "minimum": 1,
          "maximum": 64
         },
         {
          "type": "string",
          "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,2}|0*([0-9]{1,2}|1[0-9]{2}|2[0-4][0-9]|25[0-4]|255))$",
          "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
         }
        ],
        "default": 4
       },
       "smram_base": {
        "description": "SMRAM (TSEG) base; SMRAM ends below 4 GiB.",
        "oneOf": [
         {
          "type": "integer",
          "minimum": 0,
          "maximum": 4294967295
         },
         {
          "type": "string",
          "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,8}|0*([0-9]{1,9}|[1-3][0-9]{9}|4[0-1][0-9]{8}|42[0-8][0-9]{7}|429[0-3][0-9]{6}|4294[0-8][0-9]{5}|42949[0-5][0-9]{4}|429496[0-6][0-9]{3}|4294967[0-1][0-9]{2}|42949672[0-8][0-9]|429496729[0-4]|4294967295))$",
          "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
         }
        ],
        "default": "0x7F000000"
       },
       "smram_size": {
        "description": "SMRAM size in bytes. Range 0x10000–0x4000000.",
        "oneOf": [
         {
          "type": "integer",
          "minimum": 65536,
          "maximum": 67108864
         },
         {
          "type": "string",
          "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,8}|0*([0-9]{1,9}|[1-3][0-9]{9}|4[0-1][0-9]{8}|42[0-8][0-9]{7}|429[0-3][0-9]{6}|4294[0-8][0-9]{5}|42949[0-5][0-9]{4}|429496[0-6][0-9]{3}|4294967[0-1][0-9]{2}|42949672[0-8][0-9]|429496729[0-4]|4294967295))$",
          "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
         }
        ],
        "default": "0x200000"
       },
       "access": {
        "type": "object",
        "description": "EFI_SMM_ACCESS_PROTOCOL, which tells drivers where SMRAM lies (GetCapabilities).",
        "additionalProperties": false,
        "properties": {
         "present": {
          "type": "boolean",
          "description": "false: the protocol is not installed.",
          "default": true
         },
         "regions": {
          "description": "SMRAM described as this many adjacent descriptors. Range 1–256 (SmmCallDispatcher holds at most 64 and refuses every call past that).",
          "oneOf": [
           {
            "type": "integer",
            "minimum": 1,
            "maximum": 256
           },
           {
            "type": "string",
            "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,3}|[0-9]+)$",
            "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
           }
          ],
          "default": 1
         },
         "order": {
          "type": "string",
          "description": "The order of the descriptors.",
          "enum": [
           "ascending",
           "descending"
          ],
          "default": "ascending"
         },
         "size_on_too_small": {
          "type": "string",
          "description": "With EFI_BUFFER_TOO_SMALL, the map size is set to the size needed, or left as given.",
          "enum": [
           "needed",
           "left"
          ],
          "default": "needed"
         },
         "buffer_on_too_small": {
          "type": "string",
          "description": "With EFI_BUFFER_TOO_SMALL, the buffer is left alone, zeroed, or filled with the whole descriptors that fit.",
          "enum": [
           "left",
           "cleared",
           "filled"
          ],
          "default": "left"
         },
         "warning": {
          "type": "string",
          "description": "none; with_map: the whole map comes with EFI_WARN_STALE_DATA; for_too_small: a short buffer gets the warning EFI_WARN_BUFFER_TOO_SMALL instead of the error EFI_BUFFER_TOO_SMALL.",
          "enum": [
           "none",
           "with_map",
           "for_too_small"
          ],
          "default": "none"
         },
         "second_call": {
          "type": "string",
          "description": "Every call after the first describes the same SMRAM in the same number of regions, one more, or one fewer.",
          "enum": [
           "same",
           "more",
           "fewer"
          ],
          "default": "same"
         },
         "size_on_success": {
          "type": "string",
          "description": "On success the map size is set to the bytes written, or left as given.",
          "enum": [
           "written",
           "left"
          ],
          "default": "written"
         }
        }
       },
       "base": {
        "type": "object",
        "description": "EFI_SMM_BASE_PROTOCOL.",
        "additionalProperties": false,
        "properties": {
         "in_smm_status": {
          "$ref": "#/$defs/status",
          "description": "The status InSmm returns; the BOOLEAN it gives is right whatever the status.",
          "default": "EFI_SUCCESS"
         },
         "in_smm_outside": {
          "type": "string",
          "description": "Outside SMM, InSmm writes FALSE, or leaves the BOOLEAN as it was.",
          "enum": [
           "false",
           "left"
          ],
          "default": "false"
         },
         "register_status": {
          "type": "string",
          "description": "Register returns the SMRAM copy's entry-point status (entry), or EFI_SUCCESS once the copy is loaded and run (loaded).",
          "enum": [
           "entry",
           "loaded"
          ],
          "default": "entry"
         },
         "smst_status": {
          "$ref": "#/$defs/status",
          "description": "The status GetSmstLocation returns with the SMM system table (an error status ends a driver's start-up).",
          "default": "EFI_SUCCESS"
         }
        }
       },
       "protocol_lookup": {
        "type": "object",
        "description": "The SMM core's protocol lookup (the second function of the table at SMM system table byte 0x18).",
        "additionalProperties": false,
        "properties": {
         "found_status": {
          "$ref": "#/$defs/status",
          "description": "The status when the protocol is found (the interface is given whatever the status).",
          "default": "EFI_SUCCESS"
         },
         "miss": {
          "type": "string",
          "description": "When the protocol is not found, the interface pointer is set to NULL or left as it was.",
          "enum": [
           "null",
           "left"
          ],
          "default": "null"
         }
        }
       },
       "sw_dispatch": {
        "type": "object",
        "description": "EFI_SMM_SW_DISPATCH_PROTOCOL.",
        "additionalProperties": false,
        "properties": {
         "register_status": {
          "$ref": "#/$defs/status",
          "description": "The status Register returns when it registers the handler.",
          "default": "EFI_SUCCESS"
         },
         "context": {
          "type": "string",
          "description": "What a handler receives as its context: a copy of the registered one, the registered one itself, or NULL.",
          "enum": [
           "copy",
           "registered",
           "null"
          ],
          "default": "copy"
         }
        }
       }
      }
     },
     "hii": {
      "type": "object",
      "description": "How the HII database's NewPackageList behaves where UEFI 2.10 (34.8) leaves it a choice.",
      "additionalProperties": false,
      "properties": {
       "new_package_list_status": {
        "$ref": "#/$defs/status",
        "description": "What a successful NewPackageList returns: EFI_SUCCESS or a warning; an error is refused.",
        "default": "EFI_SUCCESS"
       },
       "returns_handle": {
        "type": "boolean",
        "description": "NewPackageList stores the new HII handle (false: leaves the caller's variable as it was).",
        "default": true
       },
       "copies_package_list": {
        "type": "boolean",
        "description": "The database keeps its own copy of a package list (false: it refers to the caller's buffer, and loses the list when the caller frees it).",
        "default": true
       }
      }
     },
     "images": {
      "type": "object",
      "description": "How LoadImage and the loaded image behave for an image loaded from a caller's buffer (UEFI 2.10, 7.4).",
      "additionalProperties": false,
      "properties": {
       "buffer_image_policy": {
        "type": "string",
        "description": "load; security_violation (refused with EFI_SECURITY_VIOLATION, no handle); security_violation_loaded (EFI_SECURITY_VIOLATION with a handle: loaded, StartImage refuses it, the caller is to unload it).",
        "enum": [
         "load",
         "security_violation",
         "security_violation_loaded"
        ],
        "default": "load"
       },
       "load_options_file_path": {
        "type": "boolean",
        "description": "The loaded image's LoadOptions hold its file path as text (false: none).",
        "default": false
       }
      }
     },
     "variables": {
      "type": "object",
      "description": "How the DXE variable services behave where UEFI 2.10 (8.2) leaves them a choice.",
      "additionalProperties": false,
      "properties": {
       "size_on_too_small": {
        "type": "boolean",
        "description": "GetVariable's EFI_BUFFER_TOO_SMALL stores the size needed in DataSize (false: leaves it as it was).",
        "default": true
       }
      }
     }
    }
   }
  }
 },
 "report": {
  "stages": {
   "DXE foundation": "stage_dxe_foundation",
   "Console at end of boot": "stage_console_at_end_of_boot"
  },
  "$defs": {
   "stage_console_at_end_of_boot": {
    "type": "object",
    "description": "the console screen at the end of the boot and the pool ledger",
    "additionalProperties": false,
    "required": [
     "columns",
     "screen",
     "keys_read",
     "key_waits",
     "pool_outstanding",
     "pool_errors"
    ],
    "properties": {
     "columns": {
      "type": "integer",
      "minimum": 0,
      "description": "columns"
     },
     "screen": {
      "type": "array",
      "description": "the screen, trailing blanks dropped",
      "items": {
       "type": "string",
       "description": "a line"
      }
     },
     "keys_read": {
      "type": "integer",
      "minimum": 0,
      "description": "keys read"
     },
     "key_waits": {
      "type": "integer",
      "minimum": 0,
      "description": "key waits"
     },
     "pool_outstanding": {
      "type": "object",
      "description": "boot-services pool still allocated",
      "additionalProperties": false,
      "required": [
       "buffers",
       "bytes"
      ],
      "properties": {
       "buffers": {
        "type": "integer",
        "minimum": 0,
        "description": "buffers"
       },
       "bytes": {
        "type": "integer",
        "minimum": 0,
        "description": "bytes"
       }
      }
     },
     "pool_errors": {
      "type": "array",
      "description": "pool errors the foundation found",
      "items": {
       "type": "string",
       "description": "an error"
      }
     }
    }
   },
   "stage_dxe_foundation": {
    "type": "object",
    "description": "the DXE and Framework SMM foundations and the dispatch of the DXE/SMM drivers",
    "additionalProperties": false,
    "required": [
     "handles",
     "console",
     "smm",
     "modules"
    ],
    "properties": {
     "handles": {
      "type": "array",
      "description": "the handles before any driver runs",
      "items": {
       "$ref": "#/$defs/handle"
      }
     },
     "console": {
      "type": "object",
      "description": "the console",
      "additionalProperties": false,
      "required": [
       "con_out",
       "con_in",
       "columns",
       "rows",
       "keys_scripted"
      ],
      "properties": {
       "con_out": {
        "type": "boolean",
        "description": "output present"
       },
       "con_in": {
        "type": "boolean",
        "description": "input present"
       },
       "columns": {
        "type": "integer",
        "minimum": 0,
        "description": "columns"
       },
       "rows": {
        "type": "integer",
        "minimum": 0,
        "description": "rows"
       },
       "keys_scripted": {
        "type": "integer",
        "minimum": 0,
        "description": "key strokes the simulated user types"
       }
      }
     },
     "smm": {
      "type": "object",
      "description": "SMM",
      "additionalProperties": false,
      "required": [
       "smram_base",
       "smram_size",
       "cpus",
       "configuration_table"
      ],
      "properties": {
       "smram_base": {
        "type": "integer",
        "minimum": 0,
        "description": "SMRAM base"
       },
       "smram_size": {
        "type": "integer",
        "minimum": 0,
        "description": "SMRAM size"
       },
       "cpus": {
        "type": "integer",
        "minimum": 0,
        "description": "processors"
       },
       "configuration_table": {
        "type": "array",
        "description": "the SMM configuration table's entries by name (or GUID)",
        "items": {
         "type": "string",
         "description": "a name or GUID"
        }
       }
      }
     },
     "modules": {
      "type": "array",
      "description": "the drivers in dispatch order",
      "items": {
       "$ref": "#/$defs/dxe_driver"
      }
     }
    }
   },
   "dxe_driver": {
    "type": "object",
    "description": "a DXE or SMM driver the dispatcher took",
    "additionalProperties": false,
    "required": [
     "module",
     "loaded",
     "load_error",
     "status",
     "reset",
     "new_handles",
     "smram_copy",
     "entry"
    ],
    "properties": {
     "module": {
      "type": "string",
      "description": "the driver's name"
     },
     "loaded": {
      "type": "boolean",
      "description": "LoadImage succeeded"
     },
     "load_error": {
      "anyOf": [
       {
        "$ref": "#/$defs/status"
       },
       {
        "type": "null"
       }
      ],
      "description": "LoadImage's error; null when it loaded"
     },
     "status": {
      "anyOf": [
       {
        "$ref": "#/$defs/status"
       },
       {
        "type": "null"
       }
      ],
      "description": "what its entry point returned; null when it did not load or reset the machine"
     },
     "reset": {
      "type": "boolean",
      "description": "its entry point reset the machine"
     },
     "new_handles": {
      "type": "array",
      "description": "handles that appeared while it ran (not its image handle)",
      "items": {
       "$ref": "#/$defs/handle"
      }
     },
     "smram_copy": {
      "anyOf": [
       {
        "$ref": "#/$defs/status"
       },
       {
        "type": "null"
       }
      ],
      "description": "the entry status of its copy registered into SMRAM; null when none ran"
     },
     "entry": {
      "anyOf": [
       {
        "$ref": "#/$defs/call"
       },
       {
        "type": "null"
       }
      ],
      "description": "its start, watched as one call; null when it did not load"
     }
    }
   },
   "handle": {
    "type": "array",
    "description": "the protocols on one handle, in install order",
    "items": {
     "$ref": "#/$defs/protocol"
    }
   },
   "protocol": {
    "type": "object",
    "description": "a protocol on a handle",
    "additionalProperties": false,
    "required": [
     "name",
     "guid",
     "device_path"
    ],
    "properties": {
     "name": {
      "type": [
       "string",
       "null"
      ],
      "description": "its name in include/ (\"EFI_PCI_IO_PROTOCOL\"); null when unknown"
     },
     "guid": {
      "type": "string",
      "description": "its GUID",
      "pattern": "^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}$"
     },
     "device_path": {
      "type": [
       "string",
       "null"
      ],
      "description": "for a device-path protocol, the path in the UEFI text form (UEFI 2.10, 10.6); null otherwise"
     }
    }
   }
  }
 }
}
)json");
  return schemas;
}

}  // namespace wsim
