// Infected files built in code for the disinfector tests (worm body, host,
// trailer) and the one test body every family's table of cases runs: the
// file must become the host alone, be deleted, or stay as it was.
#pragma once
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "disinfect/frame.h"
#include "fixtures/memory_files.h"

namespace kv::disinfect::test {

using kv::test::MemoryFiles;

inline constexpr const char* kPath = "C:\\infected.exe";

using Bytes = std::vector<uint8_t>;
inline Bytes Filler(size_t size, uint8_t seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 13);
  // No "MZ" anywhere in a worm body or a gap.
  for (size_t i = 0; i + 1 < size; ++i) {
    if (bytes[i] == 'M' && bytes[i + 1] == 'Z') bytes[i + 1] = 'z';
  }
  return bytes;
}

// A host program: "MZ", its PE pointer at 60 and "PE\0\0" there.
inline Bytes Host(size_t size = 300) {
  Bytes bytes = Filler(size, 7);
  bytes[0] = 'M';
  bytes[1] = 'Z';
  const uint32_t pe = 64;
  std::memcpy(bytes.data() + 60, &pe, 4);
  std::memcpy(bytes.data() + 64, "PE\0\0", 4);
  // No other "MZ" inside, so a search finds the start only.
  for (size_t i = 2; i + 1 < size; ++i) {
    if (bytes[i] == 'M' && bytes[i + 1] == 'Z') bytes[i + 1] = 'z';
  }
  return bytes;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline void Put32(Bytes& bytes, size_t at, int32_t value) { std::memcpy(bytes.data() + at, &value, 4); }

inline int g_directiveCalls = 0;
inline int32_t CountDirectives(const kv::engine::EngineContext&, const char*, int32_t) {
  ++g_directiveCalls;
  return 1;
}

enum class After { kHost, kDeleted, kUnchanged, kExpected };

struct Case {
  const char* name;
  int32_t (*disinfector)(const DisinfectContext&);
  int32_t wormId;
  std::function<Bytes()> file;
  int32_t result;
  After after;
  Bytes expected = {};  // for kExpected
  bool removalFails = false;
  int32_t outFlag = 0;
  bool shortForm = false;
  bool neverCallsDirectives = false;  // a full-form member that deletes without them
};

inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// An engine context whose file access object is files. Only that object is
// used, and one case runs at a time.
inline const kv::engine::EngineContext& EngineOver(FileWrapObject* files) {
  static kv::engine::EngineContext engine{};
  engine = kv::engine::EngineContext{};
  engine.files = files;
  return engine;
}
inline const kv::engine::EngineContext& EngineOver(MemoryFiles& files) { return EngineOver(files.object()); }

// The context a dispatcher gives a disinfector for the file at path over the
// in-memory files, with the directives counted.
inline DisinfectContext TestContext(MemoryFiles& files, const char* path, int32_t wormId, int32_t modeFlag,
                                    int32_t* outFlag, bool shortForm = false) {
  const kv::engine::EngineContext& engine = EngineOver(files);
  DisinfectContext context = shortForm ? ShortContext(engine, path, outFlag)
                                       : FullContext(engine, path, wormId, modeFlag, outFlag);
  context.directives = CountDirectives;
  return context;
}
inline DisinfectContext TestContext(MemoryFiles& files, int32_t wormId, int32_t modeFlag, int32_t* outFlag,
                                    bool shortForm = false) {
  return TestContext(files, kPath, wormId, modeFlag, outFlag, shortForm);
}

// Runs one case against the in-memory file access object.
inline void RunCase(const Case& c) {
  MemoryFiles files;
  const Bytes original = c.file();
  files.put(kPath, original);
  files.faults().failRemove = c.removalFails;
  g_directiveCalls = 0;
  int32_t outFlag = 0;  // as the dispatcher passes it
  EXPECT_EQ(c.disinfector(TestContext(files, c.wormId, 0, &outFlag, c.shortForm)), c.result);
  EXPECT_EQ(files.openHandles(), 0);
  switch (c.after) {
    case After::kHost:
      EXPECT_EQ(files.content(kPath), Host());
      break;
    case After::kExpected:
      EXPECT_EQ(files.content(kPath), c.expected);
      break;
    case After::kUnchanged:
      EXPECT_EQ(files.content(kPath), original);
      break;
    case After::kDeleted:
      EXPECT_FALSE(files.exists(kPath));
      break;
  }
  const bool deletionDecided = c.after == After::kDeleted || c.removalFails;
  EXPECT_EQ(g_directiveCalls, deletionDecided && !c.shortForm && !c.neverCallsDirectives ? 1 : 0);
  EXPECT_EQ(outFlag, c.outFlag);
}

inline std::string CaseName(const char* text) {
  std::string name;
  for (const char* c = text; *c != 0; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

}  // namespace kv::disinfect::test
