// Colour in the text report: whether to use it (a terminal, --color, NO_COLOR) and how a part of a
// line is marked. The choice travels with the stream, so stages' print functions need no flag.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace wsim {

enum class ColorMode { kAuto, kAlways, kNever };

// "auto", "always" or "never"; nothing for anything else.
std::optional<ColorMode> ParseColorMode(std::string_view text);
// Whether to colour: --color=always and never decide; auto colours a terminal unless NO_COLOR is
// set to a non-empty value (no-color.org).
bool UseColor(ColorMode mode, bool is_terminal, const char *no_color);

// Turns colour on or off for everything written to `os` through Paint.
void SetColor(std::ostream &os, bool on);
bool ColorOn(std::ostream &os);

enum class Tone { kError, kWarning, kGood, kHeading, kDim };

// Text in a tone: `os << Paint(Tone::kError, "DIFFERS")`. Plain text when colour is off.
struct Paint {
  Tone tone;
  std::string text;
  Paint(Tone t, std::string s) : tone(t), text(std::move(s)) {}
};
std::ostream &operator<<(std::ostream &os, const Paint &p);

}  // namespace wsim
