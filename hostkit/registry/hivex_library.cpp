// hivex, loaded when the first hive of a real Windows disk is opened (see
// image/system_library.h): only such a disk's registry needs it.
#include <hivex.h>

#include <cerrno>

#include "image/debug.h"
#include "image/system_library.h"

namespace {

constexpr const char* kHivexLibrary = "libhivex.so.0";

// Every hivex function the host kit calls.
#define KV_HIVEX_PROCEDURES(X)                                                                               \
  X(hivex_open) X(hivex_close) X(hivex_commit) X(hivex_root) X(hivex_node_name) X(hivex_node_children)      \
  X(hivex_node_values) X(hivex_value_key) X(hivex_value_value) X(hivex_node_add_child)                     \
  X(hivex_node_delete_child) X(hivex_node_set_values)

struct Hivex {
#define KV_SLOT(name) decltype(&::name) name = nullptr;
  KV_HIVEX_PROCEDURES(KV_SLOT)
#undef KV_SLOT
};

const Hivex& Library() {
  static const Hivex library = [] {
    Hivex loaded;
    std::string reason;
    void* handle = kv::image::OpenSystemLibrary(kHivexLibrary, reason);
    if (handle != nullptr) {
#define KV_LOOK_UP(name) loaded.name = kv::image::LookUp<decltype(&::name)>(handle, kHivexLibrary, #name, reason);
      KV_HIVEX_PROCEDURES(KV_LOOK_UP)
#undef KV_LOOK_UP
    }
    if (reason.empty()) return loaded;
    kv::image::DebugReason(reason);
    return Hivex{};  // all or nothing: a hive is never half served
  }();
  return library;
}

// The library's own procedure with these arguments; without it, failure
// with errno saying a library is missing, as hivex reports its own errors.
template <auto Slot, typename Failure, typename... Arguments>
auto Call(Failure failure, Arguments... arguments) {
  const auto procedure = Library().*Slot;
  if (procedure != nullptr) return procedure(arguments...);
  errno = ELIBACC;
  return static_cast<decltype(procedure(arguments...))>(failure);
}

}  // namespace

hive_h* hivex_open(const char* filename, int flags) {
  return Call<&Hivex::hivex_open>(nullptr, filename, flags);
}
int hivex_close(hive_h* h) { return Call<&Hivex::hivex_close>(-1, h); }
int hivex_commit(hive_h* h, const char* filename, int flags) {
  return Call<&Hivex::hivex_commit>(-1, h, filename, flags);
}
hive_node_h hivex_root(hive_h* h) { return Call<&Hivex::hivex_root>(0, h); }
char* hivex_node_name(hive_h* h, hive_node_h node) { return Call<&Hivex::hivex_node_name>(nullptr, h, node); }
hive_node_h* hivex_node_children(hive_h* h, hive_node_h node) {
  return Call<&Hivex::hivex_node_children>(nullptr, h, node);
}
hive_value_h* hivex_node_values(hive_h* h, hive_node_h node) {
  return Call<&Hivex::hivex_node_values>(nullptr, h, node);
}
char* hivex_value_key(hive_h* h, hive_value_h value) { return Call<&Hivex::hivex_value_key>(nullptr, h, value); }
char* hivex_value_value(hive_h* h, hive_value_h value, hive_type* type, size_t* length) {
  return Call<&Hivex::hivex_value_value>(nullptr, h, value, type, length);
}
hive_node_h hivex_node_add_child(hive_h* h, hive_node_h parent, const char* name) {
  return Call<&Hivex::hivex_node_add_child>(0, h, parent, name);
}
int hivex_node_delete_child(hive_h* h, hive_node_h node) { return Call<&Hivex::hivex_node_delete_child>(-1, h, node); }
int hivex_node_set_values(hive_h* h, hive_node_h node, size_t count, const hive_set_value* values, int flags) {
  return Call<&Hivex::hivex_node_set_values>(-1, h, node, count, values, flags);
}
