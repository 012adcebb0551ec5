// The registry store of the process's image.
#include <mutex>

#include "image/image.h"
#include "registry/store.h"

namespace kv::reg {

namespace {

struct CurrentState {
  std::mutex lock;
  std::unique_ptr<Store> store;
  const kv::image::Image* image = nullptr;
  std::filesystem::path directory;
};

CurrentState& State() {
  static CurrentState* state = new CurrentState;  // outlives every static destructor
  return *state;
}

}  // namespace

Store* CurrentStore() {
  std::string ignored;
  return CurrentStore(ignored);
}

Store* CurrentStore(std::string& error) {
  kv::image::Image* image = kv::image::Current();
  CurrentState& state = State();
  std::lock_guard guard(state.lock);
  if (!image) {
    state.store.reset();
    state.image = nullptr;
    error = "no system image is open";
    return nullptr;
  }
  // Another image (or the same directory opened again) gets a fresh store.
  if (state.store && (state.image != image || state.directory != image->directory())) state.store.reset();
  if (!state.store) {
    state.store = Store::Open(image->registryFile(), image->profile().userSid, error);
    state.image = state.store ? image : nullptr;
    state.directory = image->directory();
  }
  return state.store.get();
}

void CloseCurrentStore() {
  CurrentState& state = State();
  std::lock_guard guard(state.lock);
  state.store.reset();
  state.image = nullptr;
}

}  // namespace kv::reg
