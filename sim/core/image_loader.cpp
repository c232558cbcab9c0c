// Host image loading: copy the shared object to a private file and open that copy, so that each
// load has its own data and bss, as separately loaded firmware images do.
#include "sim/core/image_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#ifndef SIM_DEFAULT_IMAGE_DIR
#define SIM_DEFAULT_IMAGE_DIR "images"
#endif

namespace sim {

std::string ImageDirectory() {
  const char *env = std::getenv("SIM_IMAGE_DIR");
  return env && *env ? env : SIM_DEFAULT_IMAGE_DIR;
}

LoadedImage::~LoadedImage() {
  if (handle_) dlclose(handle_);
  if (!copy_path_.empty()) unlink(copy_path_.c_str());
}

void *LoadedImage::Symbol(const char *symbol) const { return handle_ ? dlsym(handle_, symbol) : nullptr; }

std::unique_ptr<LoadedImage> LoadImage(const std::string &name, std::string *error) {
  namespace fs = std::filesystem;
  auto fail = [&](const std::string &why) -> std::unique_ptr<LoadedImage> {
    if (error) *error = why;
    return nullptr;
  };
  fs::path source = fs::path(ImageDirectory()) / (name + ".so");
  if (!fs::exists(source)) return fail("image " + source.string() + " not found");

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

  std::unique_ptr<LoadedImage> image(new LoadedImage());
  image->name_ = name;
  image->copy_path_ = templ;
  image->handle_ = dlopen(templ.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!image->handle_) return fail(std::string("dlopen failed: ") + dlerror());
  image->entry_ = dlsym(image->handle_, "_ModuleEntryPoint");
  if (!image->entry_) return fail("image " + name + " exports no _ModuleEntryPoint");
  return image;
}

}  // namespace sim
