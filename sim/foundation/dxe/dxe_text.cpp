// Device-path and UTF-16 text helpers of the simulator and its tests.
#include "sim/foundation/dxe/dxe_text.h"

#include "sim/core/trace.h"

namespace sim {

namespace {
// Reads a node's 16-bit little-endian Length from bytes 2 and 3 of its header; bytes 0x18, 0x00
// give 24.
uint16_t NodeLength(const uint8_t *node) { return static_cast<uint16_t>(node[2] | (node[3] << 8)); }
}  // namespace

// ---- Text helpers -------------------------------------------------------------------------------

std::string Utf8(const std::u16string &text) {
  // Each UTF-16 unit is encoded on its own: below 0x80 as one byte, below 0x800 as two, otherwise
  // as three; for example 0xE9 becomes 0xC3 0xA9, from 0xC0 | (0xE9 >> 6) and 0x80 | (0xE9 &
  // 0x3F).
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::u16string Wide16(const CHAR16 *text) {
  std::u16string out;
  // Copies up to the first zero unit; a NULL pointer fails the loop test at once and gives an
  // empty string.
  for (; text && *text; ++text) out.push_back(*text);
  return out;
}

// ---- Device-path helpers ------------------------------------------------------------------------

size_t DevicePathBytes(const EFI_DEVICE_PATH_PROTOCOL *path) {
  if (path == nullptr) return 0;
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  size_t size = 0;
  // Walks node by node, giving up after 4096 nodes without an end-entire node; that case also
  // counts as malformed and returns 0.
  for (int nodes = 0; nodes < 4096; nodes++) {
    uint16_t length = NodeLength(p + size);
    // Either end type counts only with the end-entire subtype, so an end-instance node is stepped
    // over like any other node.
    if ((p[size] == END_DEVICE_PATH_TYPE || p[size] == END_DEVICE_PATH_TYPE_ALT) &&
        p[size + 1] == END_ENTIRE_DEVICE_PATH_SUBTYPE) {
      return size + END_DEVICE_PATH_LENGTH;
    }
    // A Length under the 4-byte header would never move past the node (0 would loop in place), so
    // it marks the path malformed.
    if (length < 4) return 0;
    size += length;
  }
  return 0;
}

std::vector<uint8_t> FilePathNode(const std::u16string &name) {
  // Header plus the UTF-16 name with its NUL: "A.efi" (5 units) gives 4 + 2 * 6 = 16; the zero
  // fill already supplies the terminator.
  size_t length = 4 + 2 * (name.size() + 1);
  std::vector<uint8_t> node(length, 0);
  node[0] = MEDIA_DEVICE_PATH;
  node[1] = MEDIA_FILEPATH_DP;
  node[2] = static_cast<uint8_t>(length);
  node[3] = static_cast<uint8_t>(length >> 8);
  for (size_t i = 0; i < name.size(); i++) {
    node[4 + 2 * i] = static_cast<uint8_t>(name[i]);
    node[5 + 2 * i] = static_cast<uint8_t>(name[i] >> 8);
  }
  return node;
}

std::vector<uint8_t> EndNode() { return {END_DEVICE_PATH_TYPE, END_ENTIRE_DEVICE_PATH_SUBTYPE, 4, 0}; }

std::string DevicePathText(const EFI_DEVICE_PATH_PROTOCOL *path) {
  size_t size = DevicePathBytes(path);
  // Size 0 covers both NULL and malformed paths; the pointer tells them apart.
  if (size == 0) return path ? "(malformed)" : "(none)";
  const auto *p = reinterpret_cast<const uint8_t *>(path);
  std::string out;
  // The test at + 4 < size stops before the final 4-byte end node, so a path holding only an end
  // node leaves out empty and prints "End".
  for (size_t at = 0; at + 4 < size;) {
    uint16_t length = NodeLength(p + at);
    if (!out.empty()) out += "/";
    if (p[at] == MEDIA_DEVICE_PATH && p[at + 1] == MEDIA_FILEPATH_DP) {
      std::u16string name;
      for (size_t i = 4; i + 1 < length; i += 2) {
        char16_t c = static_cast<char16_t>(p[at + i] | (p[at + i + 1] << 8));
        if (c == 0) break;
        name.push_back(c);
      }
      out += Utf8(name);
    } else if (p[at] == MEDIA_DEVICE_PATH && p[at + 1] == MEDIA_PIWG_FW_VOL_DP && length >= 20) {
      out += "Fv(" + GuidText(p + at + 4) + ")";
    } else if (p[at] == HARDWARE_DEVICE_PATH && p[at + 1] == HW_PCI_DP && length >= 6) {
      // Byte 5 is the device number and byte 4 the function, so the text reads
      // Pci(device,function).
      out += "Pci(" + std::to_string(p[at + 5]) + "," + std::to_string(p[at + 4]) + ")";
    } else {
      out += "Node(" + std::to_string(p[at]) + "," + std::to_string(p[at + 1]) + ")";
    }
    at += length;
  }
  return out.empty() ? "End" : out;
}

}  // namespace sim
