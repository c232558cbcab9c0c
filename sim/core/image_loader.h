// Loads a deliverable's host image (a shared object exporting "_ModuleEntryPoint") the way a
// foundation loads a firmware image: every load is a fresh copy with its own globals, so two
// images linking the same library, or two loads of one image, never share state.
//
// A copy is opened once per process and kept: when its LoadedImage is released it goes back to
// a pool, and the next load of that image takes it with its writable segments (data, bss,
// relocated pointers) put back byte for byte as they were when it was first opened, before any
// code of it ran. A load while every kept copy is in use opens another copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class LoadedImage {
 public:
  ~LoadedImage();
  LoadedImage(const LoadedImage &) = delete;
  LoadedImage &operator=(const LoadedImage &) = delete;

  const std::string &name() const;
  // The image's entry point; cast to the phase's entry type.
  void *entry() const;
  // Another exported symbol of the image, or nullptr.
  void *Symbol(const char *symbol) const;

  // One opened copy of an image file and its writable bytes as opened (image_loader.cpp).
  struct Copy;

 private:
  friend std::unique_ptr<LoadedImage> LoadImage(const std::string &, std::string *);
  explicit LoadedImage(std::unique_ptr<Copy> copy);
  std::unique_ptr<Copy> copy_;
};

// The folder holding the host images: $SIM_IMAGE_DIR when set, else the build's images folder.
std::string ImageDirectory();

// Loads <ImageDirectory()>/<name>.so. On failure returns nullptr and says why in *error.
std::unique_ptr<LoadedImage> LoadImage(const std::string &name, std::string *error = nullptr);

}  // namespace sim
