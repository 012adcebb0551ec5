/*
 * Wraps the registry access library's function pointers, which may be unbound, so callers get a
 * plain failure result instead of a call through null. Reads and writes are held to kPathSize, and
 * the library's own result passes through writes and deletions unchanged. JoinText touches no
 * registry; it only reports whether two pieces of text fit together.
 */
#include "repair/registry_text.h"

#include <cstdio>
#include <cstring>

#include "engine/context.h"

namespace kv::repair {

using kv::engine::kPathSize;

bool ReadValueText(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName, char* buffer) {
  std::memset(buffer, 0, kPathSize);
  if (context.registry.getRegValue == nullptr) return false;
  if (context.registry.getRegValue(root, keyPath, valueName, buffer, static_cast<uint16_t>(kPathSize)) != 1) {
    // A failed read may have left part of the data behind.
    std::memset(buffer, 0, kPathSize);
    return false;
  }
  buffer[kPathSize - 1] = '\0';
  return true;
}

bool ValuePresent(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName) {
  return context.registry.isRegistryValuePresent != nullptr &&
         context.registry.isRegistryValuePresent(root, keyPath, valueName) == 1;
}

int32_t WriteValueText(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName, const char* text) {
  if (context.registry.setRegValue == nullptr) return 0;
  // The length leaves out the terminator and stops at kPathSize - 1, so the cast to 16 bits below
  // loses nothing.
  size_t length = strnlen(text, kPathSize - 1);
  return context.registry.setRegValue(root, keyPath, valueName, text, static_cast<uint16_t>(length));
}

int32_t DeleteValue(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName) {
  if (context.registry.deleteRegistryValue == nullptr) return 0;
  return context.registry.deleteRegistryValue(root, keyPath, valueName);
}

int32_t DeleteKey(const kv::engine::EngineContext& context, RegRoot root, const char* parentPath, const char* keyName) {
  if (context.registry.deleteRegistryKey == nullptr) return 0;
  return context.registry.deleteRegistryKey(root, parentPath, keyName);
}

bool JoinText(char* out, size_t size, const char* first, const char* second) {
  // snprintf returns the length it needed, without the terminator: "abcd" and "efgh" into 8 bytes
  // give 8, which is not below 8, so the result is false.
  int written = std::snprintf(out, size, "%s%s", first, second);
  return written >= 0 && static_cast<size_t>(written) < size;
}

}  // namespace kv::repair
