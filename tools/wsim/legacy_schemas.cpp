// The schemas of the machine-file sections and report parts not yet declared field by field
// (legacy_stages.cpp: "preboot" and the preboot launcher's part),
// kept by hand until they move into subsystem folders; wsim --print-schema merges them in.
#include "wsim/legacy_schemas.h"

namespace wsim {

const nlohmann::json &LegacySchemas() {
  static const nlohmann::json schemas = nlohmann::json::parse(R"json(
{
 "machine": {
  "properties": {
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
   "Preboot launcher": "stage_preboot_launcher"
  },
  "$defs": {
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
   }
  }
 }
}
)json");
  return schemas;
}

}  // namespace wsim
