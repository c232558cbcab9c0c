// A small reader of xkb symbols files: xkb_symbols blocks, include chains ("file(variant)" joined
// by + or |), and key lines such as  key <AD01> { [ q, Q ] };  or
// key <AE11> { type[Group1]="...", symbols[Group1]= [ ssharp, question ] };  Only the keys the
// catalogue test compares are kept; everything else in a block is skipped.
#include "xkb_reference.h"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace xkb {
namespace {

const char *const kSymbolsDir = "/usr/share/X11/xkb/symbols/";
const char *const kKeysymHeader = "/usr/include/X11/keysymdef.h";

// Key names kept, with the aliases the PC keycodes give them.
std::string CanonicalKey(const std::string &name) {
  if (name == "AC12") return "BKSL";
  if (name == "HZTG") return "TLDE";
  return name;
}

bool Wanted(const std::string &name) {
  static const std::set<std::string> keys = [] {
    std::set<std::string> k = {"TLDE", "BKSL", "LSGT", "AE13", "AB11", "KPDL"};
    char buf[8];
    for (int i = 1; i <= 12; i++) {
      for (const char *row : {"AE", "AD", "AC"}) {
        std::snprintf(buf, sizeof buf, "%s%02d", row, i);
        k.insert(buf);
      }
    }
    for (int i = 1; i <= 10; i++) {
      std::snprintf(buf, sizeof buf, "AB%02d", i);
      k.insert(buf);
    }
    return k;
  }();
  return keys.count(name) != 0;
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string StripComments(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text.compare(i, 2, "//") == 0) {
      while (i < text.size() && text[i] != '\n') i++;
      out.push_back('\n');
    } else if (text.compare(i, 2, "/*") == 0) {
      size_t end = text.find("*/", i + 2);
      i = end == std::string::npos ? text.size() : end + 1;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Block {
  std::string name;
  bool is_default = false;
  std::string body;
};

std::vector<Block> Blocks(const std::string &file) {
  const std::string text = StripComments(ReadFile(kSymbolsDir + file));
  std::vector<Block> blocks;
  static const std::regex header(R"re(((?:[a-z_]+\s+)*)xkb_symbols\s+"([^"]+)"\s*\{)re");
  auto it = std::sregex_iterator(text.begin(), text.end(), header);
  for (; it != std::sregex_iterator(); ++it) {
    const std::smatch &m = *it;
    size_t pos = m.position(0) + m.length(0);
    int depth = 1;
    size_t start = pos;
    while (pos < text.size() && depth > 0) {
      if (text[pos] == '{') depth++;
      if (text[pos] == '}') depth--;
      pos++;
    }
    blocks.push_back({m[2].str(), m[1].str().find("default") != std::string::npos, text.substr(start, pos - start - 1)});
  }
  return blocks;
}

const Block &FindBlock(const std::vector<Block> &blocks, const std::string &file, const std::string &variant) {
  for (const Block &b : blocks) {
    if (variant.empty() ? b.is_default : b.name == variant) return b;
  }
  if (variant.empty() && !blocks.empty()) return blocks.front();
  throw std::runtime_error("no xkb_symbols \"" + variant + "\" in " + file);
}

std::string Trim(std::string s) {
  const char *ws = " \t\r\n";
  s.erase(0, s.find_first_not_of(ws));
  s.erase(s.find_last_not_of(ws) + 1);
  return s;
}

// The first group's symbols of a key body.
std::vector<std::string> KeySymbols(const std::string &body) {
  size_t open = std::string::npos;
  size_t symbols = body.find("symbols[");
  if (symbols != std::string::npos) {
    open = body.find('[', body.find('=', symbols));
  } else {
    open = body.find('[');
  }
  if (open == std::string::npos) return {};
  size_t close = body.find(']', open);
  std::vector<std::string> out;
  std::stringstream list(body.substr(open + 1, close - open - 1));
  for (std::string item; std::getline(list, item, ',');) out.push_back(Trim(item));
  return out;
}

void Apply(Layout &layout, const std::string &file, const std::string &variant, bool augment, int depth);

// One include statement: "a(b)+c(d)|e".
void Include(Layout &layout, const std::string &spec, int depth) {
  static const std::regex part(R"re(([+|]?)([A-Za-z0-9_\-]+)(?:\(([^)]*)\))?)re");
  for (auto it = std::sregex_iterator(spec.begin(), spec.end(), part); it != std::sregex_iterator(); ++it) {
    Apply(layout, (*it)[2].str(), (*it)[3].str(), (*it)[1].str() == "|", depth + 1);
  }
}

void Apply(Layout &layout, const std::string &file, const std::string &variant, bool augment, int depth) {
  if (depth > 16) throw std::runtime_error("xkb include chain too deep at " + file);
  const std::vector<Block> blocks = Blocks(file);
  const Block &block = FindBlock(blocks, file, variant);
  // Statements in order: includes and key definitions (optionally led by override/augment/replace).
  static const std::regex statement(
      R"re(include\s+"([^"]+)"|((?:override|augment|replace)\s+)?key\s*<([A-Za-z0-9_+\-]+)>\s*\{([^}]*)\})re");
  for (auto it = std::sregex_iterator(block.body.begin(), block.body.end(), statement); it != std::sregex_iterator();
       ++it) {
    const std::smatch &m = *it;
    if (m[1].matched) {
      Include(layout, m[1].str(), depth);
      continue;
    }
    const std::string key = CanonicalKey(m[3].str());
    if (!Wanted(key)) continue;
    const bool key_augment = augment || Trim(m[2].str()) == "augment";
    const std::vector<std::string> symbols = KeySymbols(m[4].str());
    std::vector<Level> levels;
    for (size_t i = 0; i < symbols.size() && i < 2; i++) levels.push_back(KeysymLevel(symbols[i]));
    std::vector<Level> &slot = layout[key];
    for (size_t i = 0; i < levels.size(); i++) {
      if (slot.size() <= i) slot.resize(i + 1);
      if (!key_augment || slot[i] == Level{}) slot[i] = levels[i];
    }
  }
}

std::map<std::string, char16_t> LoadKeysyms() {
  std::map<std::string, char16_t> table;
  const std::string text = ReadFile(kKeysymHeader);
  static const std::regex line(R"re(#define XK_([A-Za-z0-9_]+)\s+0x([0-9a-fA-F]+)(?:\s*/\*\s*U\+([0-9A-Fa-f]+))?)re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it) {
    const unsigned long value = std::stoul((*it)[2].str(), nullptr, 16);
    char16_t ch = 0;
    if ((*it)[3].matched) {
      ch = static_cast<char16_t>(std::stoul((*it)[3].str(), nullptr, 16));
    } else if ((value >= 0x20 && value <= 0x7E) || (value >= 0xA0 && value <= 0xFF)) {
      ch = static_cast<char16_t>(value);
    } else if ((value & 0xFF000000) == 0x01000000 && (value & 0xFFFFFF) <= 0xFFFF) {
      ch = static_cast<char16_t>(value & 0xFFFF);
    }
    table.emplace((*it)[1].str(), ch);
  }
  return table;
}

}  // namespace

Level KeysymLevel(const std::string &name) {
  // Dead keys as the spacing form of their accent.
  static const std::map<std::string, char16_t> dead = {
      {"dead_grave", u'`'},          {"dead_acute", u'\u00B4'}, {"dead_circumflex", u'^'},
      {"dead_tilde", u'~'},          {"dead_diaeresis", u'\u00A8'}, {"dead_cedilla", u'\u00B8'},
  };
  if (name.rfind("dead_", 0) == 0) {
    auto it = dead.find(name);
    if (it == dead.end()) throw std::runtime_error("dead key without a spacing form here: " + name);
    return {it->second, true};
  }
  // The keypad decimal key's two keysyms carry no character in the keysym table.
  if (name == "KP_Decimal") return {u'.', false};
  if (name == "KP_Separator") return {u',', false};
  if (name == "NoSymbol" || name.empty()) return {};
  if (name.size() == 5 && name[0] == 'U') return {static_cast<char16_t>(std::stoul(name.substr(1), nullptr, 16)), false};
  if (name.rfind("0x", 0) == 0) {
    const unsigned long value = std::stoul(name, nullptr, 16);
    if ((value & 0xFF000000) == 0x01000000) return {static_cast<char16_t>(value & 0xFFFF), false};
    return {static_cast<char16_t>(value), false};
  }
  static const std::map<std::string, char16_t> keysyms = LoadKeysyms();
  auto it = keysyms.find(name);
  if (it == keysyms.end()) throw std::runtime_error("unknown keysym " + name);
  return {it->second, false};
}

Layout LoadLayout(const std::string &file, const std::string &variant) {
  Layout layout;
  Apply(layout, "pc", "pc105", false, 0);
  Apply(layout, file, variant, false, 0);
  return layout;
}

}  // namespace xkb
