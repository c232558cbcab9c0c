// ANSI SGR colour for the text report (ECMA-48, 8.3.117), kept in the stream's own storage.
#include "wsim/report_style.h"

namespace wsim {

namespace {

int ColorSlot() {
  static const int slot = std::ios_base::xalloc();
  return slot;
}

const char *Sgr(Tone tone) {
  switch (tone) {
    case Tone::kError:
      return "\033[1;31m";
    case Tone::kWarning:
      return "\033[33m";
    case Tone::kGood:
      return "\033[32m";
    case Tone::kHeading:
      return "\033[1m";
    case Tone::kDim:
      return "\033[2m";
  }
  return "";
}

}  // namespace

std::optional<ColorMode> ParseColorMode(std::string_view text) {
  if (text == "auto") return ColorMode::kAuto;
  if (text == "always") return ColorMode::kAlways;
  if (text == "never") return ColorMode::kNever;
  return std::nullopt;
}

bool UseColor(ColorMode mode, bool is_terminal, const char *no_color) {
  if (mode != ColorMode::kAuto) return mode == ColorMode::kAlways;
  if (no_color != nullptr && no_color[0] != '\0') return false;
  return is_terminal;
}

void SetColor(std::ostream &os, bool on) { os.iword(ColorSlot()) = on ? 1 : 0; }

bool ColorOn(std::ostream &os) { return os.iword(ColorSlot()) != 0; }

std::ostream &operator<<(std::ostream &os, const Paint &p) {
  if (!ColorOn(os)) return os << p.text;
  return os << Sgr(p.tone) << p.text << "\033[0m";
}

}  // namespace wsim
