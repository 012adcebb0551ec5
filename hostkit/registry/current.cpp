// The registry store of the process's image.
#include "image/image.h"
#include "image/per_image.h"
#include "registry/store.h"

namespace kv::reg {

namespace {

kv::image::PerImage<Store>& ImageStore() {
  static auto* current = new kv::image::PerImage<Store>;  // outlives every static destructor
  return *current;
}

}  // namespace

Store* CurrentStore() {
  std::string ignored;
  return CurrentStore(ignored);
}

Store* CurrentStore(std::string& error) {
  return ImageStore().get(
      [](kv::image::Image& image, std::string& why) {
        return image.openRegistry(why);
      },
      error);
}

void CloseCurrentStore() { ImageStore().close(); }

}  // namespace kv::reg
