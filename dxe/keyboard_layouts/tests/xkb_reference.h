// An independent reference for the keyboard catalogue: the X keyboard configuration database
// (Debian xkb-data, /usr/share/X11/xkb/symbols) read with a small parser of its symbols files.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace xkb {

// One level of a key as a character: the character, or for a dead key the spacing form of its
// accent with Dead set. Keysyms without a character (function keys, NoSymbol) give 0.
struct Level {
  char16_t ch = 0;
  bool dead = false;
  bool operator==(const Level &) const = default;
};

// Key name (TLDE, AE01, AD01, BKSL, AC01, AB01, LSGT, AB11, AE13, KPDL) -> levels 1 and 2.
using Layout = std::map<std::string, std::vector<Level>>;

// The printing keys of a layout as X composes them on a PC keyboard: pc(pc105), then the layout's
// symbols "file(variant)" with its include chain. Throws std::runtime_error when the database or
// the keysym table cannot be read.
Layout LoadLayout(const std::string &file, const std::string &variant);

// The character of a keysym name (from /usr/include/X11/keysymdef.h, Uxxxx and 0x100xxxx forms).
Level KeysymLevel(const std::string &name);

}  // namespace xkb
