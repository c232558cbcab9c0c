// Host image loading: copy the shared object to a private file and open that copy, so that each
// load has its own data and bss, as separately loaded firmware images do. Opening a copy (a file
// copy, the dynamic linker's mapping and relocation, and unmapping it again) cost a third of a
// boot; a released copy is therefore kept and reset instead (image_loader.h).
#include "sim/core/image_loader.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#ifndef SIM_DEFAULT_IMAGE_DIR
#define SIM_DEFAULT_IMAGE_DIR "images"
#endif

namespace sim {

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SIM_ASAN 1
#endif
#endif

// Copies bytes of an image's writable segments. Under AddressSanitizer they hold the poisoned
// red zones around its globals, which this copy must not check (nor be turned into a checked
// memcpy call); elsewhere it is memcpy.
#if SIM_ASAN
__attribute__((no_sanitize_address)) void CopySegment(uint8_t *to, const uint8_t *from, size_t n) {
  volatile uint8_t *out = to;
  const volatile uint8_t *in = from;
  for (size_t i = 0; i < n; i++) out[i] = in[i];
}
#else
void CopySegment(uint8_t *to, const uint8_t *from, size_t n) { std::memcpy(to, from, n); }
#endif

}  // namespace

struct LoadedImage::Copy {
  std::string name, source;  // the image's name and the file the copy was made from
  std::filesystem::file_time_type written;  // the source's time of writing when copied
  void *handle = nullptr;
  void *entry = nullptr;
  struct Segment {
    uint8_t *at;
    std::vector<uint8_t> bytes;  // as they were when the copy was opened
  };
  std::vector<Segment> writable;

  ~Copy() {
    if (handle) dlclose(handle);
  }
  // Puts every writable byte back as it was when the copy was opened.
  void Reset() {
    for (auto &s : writable) CopySegment(s.at, s.bytes.data(), s.bytes.size());
  }
};

namespace {

using Copy = LoadedImage::Copy;

// Released copies, by image file, for the next load; never freed, as copies may be released by
// other objects' destructors at exit.
std::map<std::string, std::vector<std::unique_ptr<Copy>>> &Pool() {
  static auto *pool = new std::map<std::string, std::vector<std::unique_ptr<Copy>>>();
  return *pool;
}
std::mutex mPoolLock;

// Records the writable parts of a just-opened copy's segments: its PT_LOAD segments that are
// writable, less the part the dynamic linker made read-only after relocating (PT_GNU_RELRO,
// which nothing can write).
bool RecordWritable(Copy &copy) {
  struct link_map *map = nullptr;
  if (dlinfo(copy.handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return false;
  struct Search {
    ElfW(Addr) base;
    Copy *copy;
    bool found;
  } search{map->l_addr, &copy, false};
  dl_iterate_phdr(
      [](struct dl_phdr_info *info, size_t, void *data) {
        auto *s = static_cast<Search *>(data);
        if (info->dlpi_addr != s->base || s->found) return 0;
        s->found = true;
        const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
        uintptr_t relro_begin = 0, relro_end = 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_GNU_RELRO) {
            // As the dynamic linker protects it: whole pages, the last partial page left writable.
            relro_begin = (info->dlpi_addr + ph.p_vaddr) & ~(page - 1);
            relro_end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page - 1);
          }
        }
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
          const ElfW(Phdr) &ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) == 0) continue;
          uintptr_t begin = info->dlpi_addr + ph.p_vaddr, end = begin + ph.p_memsz;
          auto keep = [&](uintptr_t from, uintptr_t to) {
            if (from >= to) return;
            Copy::Segment segment{reinterpret_cast<uint8_t *>(from), std::vector<uint8_t>(to - from)};
            CopySegment(segment.bytes.data(), segment.at, segment.bytes.size());
            s->copy->writable.push_back(std::move(segment));
          };
          if (relro_begin < relro_end && relro_begin < end && relro_end > begin) {
            keep(begin, relro_begin);
            keep(relro_end, end);
          } else {
            keep(begin, end);
          }
        }
        return 1;
      },
      &search);
  return search.found;
}

// Opens a new private copy of `source`.
std::unique_ptr<Copy> OpenCopy(const std::string &name, const std::filesystem::path &source, std::string *error) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string &why) -> std::unique_ptr<Copy> {
    if (error) *error = why;
    return nullptr;
  };
  std::string templ = (fs::temp_directory_path() / (name + ".XXXXXX")).string();
  int fd = mkstemp(templ.data());
  if (fd < 0) return fail("cannot create a private copy of " + source.string());
  close(fd);
  std::error_code ec;
  fs::copy_file(source, templ, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    unlink(templ.c_str());
    return fail("cannot copy " + source.string() + ": " + ec.message());
  }
  auto copy = std::make_unique<Copy>();
  copy->name = name;
  copy->source = source.string();
  copy->written = fs::last_write_time(source, ec);
  copy->handle = dlopen(templ.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The mapping stays after the file is gone: nothing is left behind, however the process ends.
  unlink(templ.c_str());
  if (!copy->handle) return fail(std::string("dlopen failed: ") + dlerror());
  copy->entry = dlsym(copy->handle, "_ModuleEntryPoint");
  if (!copy->entry) return fail("image " + name + " exports no _ModuleEntryPoint");
  if (!RecordWritable(*copy)) return fail("image " + name + ": its segments cannot be found");
  return copy;
}

}  // namespace

std::string ImageDirectory() {
  const char *env = std::getenv("SIM_IMAGE_DIR");
  return env && *env ? env : SIM_DEFAULT_IMAGE_DIR;
}

LoadedImage::LoadedImage(std::unique_ptr<Copy> copy) : copy_(std::move(copy)) {}

LoadedImage::~LoadedImage() {
  if (!copy_) return;
  const std::lock_guard<std::mutex> lock(mPoolLock);
  Pool()[copy_->source].push_back(std::move(copy_));
}

const std::string &LoadedImage::name() const { return copy_->name; }

void *LoadedImage::entry() const { return copy_->entry; }

void *LoadedImage::Symbol(const char *symbol) const { return dlsym(copy_->handle, symbol); }

std::unique_ptr<LoadedImage> LoadImage(const std::string &name, std::string *error) {
  namespace fs = std::filesystem;
  fs::path source = fs::path(ImageDirectory()) / (name + ".so");
  if (!fs::exists(source)) {
    if (error) *error = "image " + source.string() + " not found";
    return nullptr;
  }
  std::error_code ec;
  const auto written = fs::last_write_time(source, ec);
  std::unique_ptr<Copy> copy;
  {
    const std::lock_guard<std::mutex> lock(mPoolLock);
    auto &kept = Pool()[source.string()];
    // A file written since its copies were made (a rebuild) is copied afresh.
    if (!kept.empty() && kept.back()->written != written) kept.clear();
    if (!kept.empty()) {
      copy = std::move(kept.back());
      kept.pop_back();
    }
  }
  if (copy) {
    copy->Reset();
  } else {
    copy = OpenCopy(name, source, error);
    if (!copy) return nullptr;
  }
  return std::unique_ptr<LoadedImage>(new LoadedImage(std::move(copy)));
}

}  // namespace sim
