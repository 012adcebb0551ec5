// Registry values as the repairs read and write them: zero-terminated text in
// the engine's 1,024-byte buffers, through the registry access library.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/context.h"

#include "kelvorn/companion/registry.h"

namespace kv::repair {

// Reads valueName of keyPath under root into buffer (kPathSize bytes), which
// is cleared first and always ends terminated. false when the library is not
// bound or cannot read the value as text (missing, too long); the buffer is
// then empty.
bool ReadValueText(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName, char* buffer);

// True when the value exists, whatever its type or size.
bool ValuePresent(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName);

// Stores text (its character count as the length); the library's result, 0
// when it is not bound.
int32_t WriteValueText(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName, const char* text);

// The library's deletion of a value and of a key with its subkeys; 0 when it
// is not bound.
int32_t DeleteValue(const kv::engine::EngineContext& context, RegRoot root, const char* keyPath, const char* valueName);
int32_t DeleteKey(const kv::engine::EngineContext& context, RegRoot root, const char* parentPath, const char* keyName);

// first followed by second in out (size bytes); false, out unusable, when
// they do not fit.
bool JoinText(char* out, size_t size, const char* first, const char* second);

}  // namespace kv::repair
