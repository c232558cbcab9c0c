// The schemas of the machine-file sections and report parts not yet declared field by field
// (legacy_stages.cpp: "dxe" and "preboot", the DXE foundation, preboot launcher and console parts),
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
   },
   "preboot": {
    "type": "object",
    "description": "The boot devices and their files, the platform's signature and action services, the test application's exit status and the boot option the boot manager passes to Launch. Without it the machine has no boot devices and the services are present. All files together hold at most 64 MiB.",
    "additionalProperties": false,
    "properties": {
     "boot_option": {
      "description": "The device whose path Launch gets, or null for Launch(NULL).",
      "default": null,
      "oneOf": [
       {
        "type": "null"
       },
       {
        "type": "string",
        "maxLength": 64
       }
      ]
     },
     "launch": {
      "type": "boolean",
      "description": "Whether the boot manager calls Launch at all.",
      "default": true
     },
     "signature_service": {
      "type": "boolean",
      "description": "IMAGE_SIGNATURE_PROTOCOL is installed.",
      "default": true
     },
     "signature_check": {
      "type": "string",
      "description": "How IMAGE_SIGNATURE_PROTOCOL.VerifySignature answers: rsa checks the RSA-2048 signature over the image's SHA-256 with the given key and answers TRUE as 1; rsa_true_as_ff checks the same and answers TRUE as 0xFF (any non-zero BOOLEAN is TRUE); refuses_all accepts no image.",
      "enum": [
       "rsa",
       "rsa_true_as_ff",
       "refuses_all"
      ],
      "default": "rsa"
     },
     "platform_action_service": {
      "type": "boolean",
      "description": "PLATFORM_ACTION_PROTOCOL is installed.",
      "default": true
     },
     "query_state": {
      "type": "boolean",
      "description": "What PLATFORM_ACTION_PROTOCOL.QueryState answers.",
      "default": false
     },
     "query_state_reading": {
      "type": "string",
      "description": "How PLATFORM_ACTION_PROTOCOL.QueryState gives its answer: answers (writes it, EFI_SUCCESS), answers_with_error (writes it, EFI_DEVICE_ERROR), fails_without_answer (writes nothing, EFI_UNSUPPORTED), answers_non_canonical (writes TRUE as 0xFF).",
      "enum": [
       "answers",
       "answers_with_error",
       "fails_without_answer",
       "answers_non_canonical"
      ],
      "default": "answers"
     },
     "request_action": {
      "type": "string",
      "description": "What PLATFORM_ACTION_PROTOCOL.RequestAction returns: succeeds (EFI_SUCCESS) or fails (EFI_UNSUPPORTED); the request is recorded either way.",
      "enum": [
       "succeeds",
       "fails"
      ],
      "default": "succeeds"
     },
     "app_exit_status": {
      "$ref": "#/$defs/status",
      "description": "The status the test application exits with."
     },
     "app_exit": {
      "type": "string",
      "description": "How the test application ends: return (from its entry point), exit (the Exit boot service, no exit data) or exit_with_data (Exit with a pool string as exit data, which the foundation frees when StartImage's caller did not ask for it).",
      "enum": [
       "return",
       "exit",
       "exit_with_data"
      ],
      "default": "return"
     },
     "devices": {
      "type": "array",
      "description": "The boot devices in handle order.",
      "items": {
       "type": "object",
       "description": "One boot device.",
       "additionalProperties": false,
       "properties": {
        "name": {
         "type": "string",
         "description": "Its name, unique; \"boot_option\" names it.",
         "minLength": 1,
         "maxLength": 64
        },
        "kind": {
         "type": "string",
         "description": "What it is.",
         "enum": [
          "sata",
          "nvme",
          "usb",
          "cdrom",
          "pxe-ipv4",
          "pxe-ipv6"
         ]
        },
        "index": {
         "description": "Its index among devices of its kind.",
         "oneOf": [
          {
           "type": "integer",
           "minimum": 0,
           "maximum": 255
          },
          {
           "type": "string",
           "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,2}|0*([0-9]{1,2}|1[0-9]{2}|2[0-4][0-9]|25[0-4]|255))$",
           "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
          }
         ],
         "default": 0
        },
        "file_system": {
         "type": "boolean",
         "description": "It carries a file system (default: true except for the network kinds).",
         "default": true
        },
        "file_system_readings": {
         "type": "object",
         "description": "How its file system behaves where UEFI 2.10 (13.4, 13.5) leaves the producer a choice; only for a device with a file system.",
         "additionalProperties": false,
         "properties": {
          "info_size_on_too_small": {
           "type": "boolean",
           "description": "GetInfo's EFI_BUFFER_TOO_SMALL stores the size needed in BufferSize (false: leaves it as it was).",
           "default": true
          },
          "info_size_grows": {
           "type": "boolean",
           "description": "Asked twice, GetInfo needs 2 bytes more than it said after every EFI_BUFFER_TOO_SMALL.",
           "default": false
          },
          "read_chunk": {
           "description": "Each Read delivers at most this many bytes, a short read before the end of the file (0: as many as fit). Range 0x0–0x1000000.",
           "oneOf": [
            {
             "type": "integer",
             "minimum": 0,
             "maximum": 16777216
            },
            {
             "type": "string",
             "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,8}|[0-9]+)$",
             "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
            }
           ],
           "default": 0
          },
          "read_error_keeps_size": {
           "type": "boolean",
           "description": "A failing Read leaves BufferSize as it was (false: sets it to 0).",
           "default": false
          },
          "success_status": {
           "$ref": "#/$defs/status",
           "description": "What every successful OpenVolume, Open, GetInfo and Read returns: EFI_SUCCESS or a warning such as EFI_WARN_FILE_SYSTEM; an error is refused.",
           "default": "EFI_SUCCESS"
          }
         }
        },
        "files": {
         "type": "object",
         "description": "Its files, by path (\"\\\\EFI\\\\...\", printable ASCII, at most 260 characters).",
         "additionalProperties": {
          "type": "object",
          "description": "One file on the device, by its path.",
          "additionalProperties": false,
          "properties": {
           "content": {
            "type": "string",
            "description": "test-app: the test application's image; signature: of another file of the device (\"of\"), signed with the build's key; hex: \"bytes\"; file: the host file \"path\".",
            "enum": [
             "test-app",
             "signature",
             "hex",
             "file"
            ]
           },
           "of": {
            "type": "string",
            "description": "The file a signature is made over.",
            "maxLength": 260
           },
           "bytes": {
            "$ref": "#/$defs/hexBytes",
            "description": "The file's bytes (content hex)."
           },
           "path": {
            "type": "string",
            "description": "A host file, relative to the machine file's folder or absolute (content file); at most 16 MiB.",
            "maxLength": 4096
           },
           "size": {
            "description": "The file cut or padded with zeros to this size (at most 16 MiB). Range 0x0–0x1000000.",
            "oneOf": [
             {
              "type": "integer",
              "minimum": 0,
              "maximum": 16777216
             },
             {
              "type": "string",
              "pattern": "^(0[xX]0*[0-9A-Fa-f]{1,8}|0*([0-9]{1,9}|[1-3][0-9]{9}|4[0-1][0-9]{8}|42[0-8][0-9]{7}|429[0-3][0-9]{6}|4294[0-8][0-9]{5}|42949[0-5][0-9]{4}|429496[0-6][0-9]{3}|4294967[0-1][0-9]{2}|42949672[0-8][0-9]|429496729[0-4]|4294967295))$",
              "description": "the same number in C notation (\"0x1F\" or \"31\"); the loader checks the range"
             }
            ]
           },
           "flip_bit": {
            "description": "One bit inverted after signing (bit 0 is the first byte's lowest).",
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
            ]
           },
           "open_error": {
            "$ref": "#/$defs/status",
            "description": "Open of this file fails with this status."
           },
           "info_error": {
            "$ref": "#/$defs/status",
            "description": "Every GetInfo of it fails with this status."
           },
           "read_error": {
            "$ref": "#/$defs/status",
            "description": "Every Read of it fails with this status."
           }
          },
          "required": [
           "content"
          ]
         }
        }
       },
       "required": [
        "name",
        "kind"
       ]
      },
      "maxItems": 64
     }
    }
   }
  }
 },
 "report": {
  "stages": {
   "DXE foundation": "stage_dxe_foundation",
   "Preboot launcher": "stage_preboot_launcher",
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
   "stage_preboot_launcher": {
    "type": "object",
    "description": "the boot manager's call of PREBOOT_AUTH_LAUNCH_PROTOCOL.Launch",
    "additionalProperties": false,
    "required": [
     "launch_protocol",
     "boot_option",
     "boot_option_path",
     "result",
     "result_name",
     "calls",
     "devices",
     "verifications",
     "images",
     "application",
     "platform_actions",
     "state_queries",
     "console_output",
     "console_calls",
     "screen",
     "key_waits",
     "keys_read"
    ],
    "properties": {
     "launch_protocol": {
      "type": "boolean",
      "description": "the protocol was found and Launch called"
     },
     "boot_option": {
      "type": [
       "string",
       "null"
      ],
      "description": "the boot option's device name, or \"NULL\""
     },
     "boot_option_path": {
      "type": "string",
      "description": "its device path in the UEFI text form"
     },
     "result": {
      "type": [
       "integer",
       "null"
      ],
      "minimum": 0,
      "description": "what Launch returned"
     },
     "result_name": {
      "type": [
       "string",
       "null"
      ],
      "description": "its name (an EFI status or PREBOOT_APP_NOT_FOUND)"
     },
     "calls": {
      "type": "array",
      "description": "the Launch call",
      "items": {
       "$ref": "#/$defs/call"
      }
     },
     "devices": {
      "type": "array",
      "description": "the boot devices",
      "items": {
       "type": "object",
       "description": "one device",
       "additionalProperties": false,
       "required": [
        "name",
        "kind",
        "path",
        "file_system",
        "accesses",
        "open_handles_after"
       ],
       "properties": {
        "name": {
         "type": "string",
         "description": "its name"
        },
        "kind": {
         "type": "string",
         "description": "sata, nvme, usb, cdrom, pxe-ipv4, pxe-ipv6"
        },
        "path": {
         "type": "string",
         "description": "its device path"
        },
        "file_system": {
         "type": "boolean",
         "description": "it has a file system"
        },
        "accesses": {
         "type": "array",
         "description": "file-system operations during the call",
         "items": {
          "type": "object",
          "description": "one operation",
          "additionalProperties": false,
          "required": [
           "operation",
           "path",
           "status",
           "bytes"
          ],
          "properties": {
           "operation": {
            "type": "string",
            "description": "OpenVolume, Open, Read, GetInfo, ..."
           },
           "path": {
            "type": "string",
            "description": "the file"
           },
           "status": {
            "$ref": "#/$defs/status",
            "description": "what the operation returned"
           },
           "bytes": {
            "type": "integer",
            "minimum": 0,
            "description": "bytes read"
           }
          }
         }
        },
        "open_handles_after": {
         "type": "integer",
         "minimum": 0,
         "description": "file handles still open after the call"
        }
       }
      }
     },
     "verifications": {
      "type": "array",
      "description": "signature checks",
      "items": {
       "type": "object",
       "description": "one check",
       "additionalProperties": false,
       "required": [
        "image_size",
        "key_is_build_key",
        "valid"
       ],
       "properties": {
        "image_size": {
         "type": "integer",
         "minimum": 0,
         "description": "image size"
        },
        "key_is_build_key": {
         "type": "boolean",
         "description": "checked against the build's PrebootAppKey"
        },
        "valid": {
         "type": "boolean",
         "description": "the signature is valid"
        }
       }
      }
     },
     "images": {
      "type": "array",
      "description": "images loaded during the call",
      "items": {
       "type": "object",
       "description": "one image",
       "additionalProperties": false,
       "required": [
        "name",
        "file_path",
        "started",
        "unloaded",
        "exit_status",
        "exit_status_name"
       ],
       "properties": {
        "name": {
         "type": "string",
         "description": "its name"
        },
        "file_path": {
         "type": "string",
         "description": "the file"
        },
        "started": {
         "type": "boolean",
         "description": "started"
        },
        "unloaded": {
         "type": "boolean",
         "description": "given back with UnloadImage (an image loaded but not to be started)"
        },
        "exit_status": {
         "type": [
          "integer",
          "null"
         ],
         "minimum": 0,
         "description": "its exit status"
        },
        "exit_status_name": {
         "type": [
          "string",
          "null"
         ],
         "description": "by name"
        }
       }
      }
     },
     "application": {
      "type": [
       "object",
       "null"
      ],
      "description": "the test application's own record",
      "additionalProperties": false,
      "required": [
       "starts",
       "load_options_size",
       "load_options_present",
       "image_size",
       "exit_status",
       "exit_status_name"
      ],
      "properties": {
       "starts": {
        "type": "integer",
        "minimum": 0,
        "description": "starts this boot"
       },
       "load_options_size": {
        "type": "integer",
        "minimum": 0,
        "description": "LoadOptionsSize"
       },
       "load_options_present": {
        "type": "boolean",
        "description": "load options present"
       },
       "image_size": {
        "type": "integer",
        "minimum": 0,
        "description": "its image size"
       },
       "exit_status": {
        "type": "integer",
        "minimum": 0,
        "description": "the status it exits with"
       },
       "exit_status_name": {
        "type": [
         "string",
         "null"
        ],
        "description": "by name"
       }
      }
     },
     "platform_actions": {
      "type": "array",
      "description": "RequestAction calls",
      "items": {
       "type": "object",
       "description": "one",
       "additionalProperties": false,
       "required": [
        "action",
        "now"
       ],
       "properties": {
        "action": {
         "type": "integer",
         "minimum": 0,
         "description": "the action code"
        },
        "now": {
         "type": "boolean",
         "description": "immediately"
        }
       }
      }
     },
     "state_queries": {
      "type": "array",
      "description": "QueryState calls",
      "items": {
       "type": "object",
       "description": "one",
       "additionalProperties": false,
       "required": [
        "selector",
        "answer"
       ],
       "properties": {
        "selector": {
         "type": "integer",
         "minimum": 0,
         "description": "the selector"
        },
        "answer": {
         "type": "boolean",
         "description": "the answer"
        }
       }
      }
     },
     "console_output": {
      "type": "string",
      "description": "everything written to the console during the call"
     },
     "console_calls": {
      "type": "array",
      "description": "console calls",
      "items": {
       "type": "string",
       "description": "a call"
      }
     },
     "screen": {
      "type": "array",
      "description": "the screen after the call",
      "items": {
       "type": "string",
       "description": "a line"
      }
     },
     "key_waits": {
      "type": "integer",
      "minimum": 0,
      "description": "key waits"
     },
     "keys_read": {
      "type": "integer",
      "minimum": 0,
      "description": "keys read"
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
