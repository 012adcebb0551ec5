/*
 * Sets up what the repair tests run against: an opened disk image and an engine context filled
 * from the real shared libraries. The constructor loads the file and registry libraries, and
 * begin() adds the journal and a session for tests that check records. Repair code then works
 * through the context, while the helpers here read and write the current registry store directly,
 * so results are checked without going through the code under test. The destructor gives the
 * created objects back to the libraries that made them.
 */
#include "repair/repair_env.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "repair/repair_image.h"

namespace kv::test {

namespace {

// A non-empty environment variable wins over the directory compiled in under the same name.
std::string LibraryPath(const char* name) {
  const char* directory = std::getenv("KELVORN_LIB_DIR");
  return std::string(directory != nullptr && directory[0] != 0 ? directory : KELVORN_LIB_DIR) + "/" + name;
}

// A failed load marks the test as failed but does not stop it, so the handle may be null, which
// Lookup accepts.
void* Open(const char* name) {
  void* handle = dlopen(LibraryPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(handle, nullptr) << "cannot load " << name << ": " << dlerror();
  return handle;
}

template <typename T>
T Lookup(void* library, const char* name) {
  // A null library yields a null address and a second failure message instead of a call into
  // dlsym.
  void* address = library != nullptr ? dlsym(library, name) : nullptr;
  EXPECT_NE(address, nullptr) << "missing procedure " << name;
  return reinterpret_cast<T>(address);
}

kv::reg::KeyPath Key(kv::reg::Root root, const std::string& key) { return kv::reg::KeyPath::Of(root, key); }

}  // namespace

RepairEnv::RepairEnv(ImageBuilder& image) : image_(image) {
  image_.open();
  files_ = Open("libosmerik.so");
  auto create = Lookup<CreateFileWrapObjectProc>(files_, "CreateFileWrapObject");
  if (create != nullptr) {
    EXPECT_NE(create(&context_.files), 0);
  }

  registry_ = Open("libdravello.so");
  void** slots = reinterpret_cast<void**>(&context_.registry);
  // The registry table is filled as if it were an array of ten pointers. Its members must
  // therefore stay in the order of kRegistryProcedureNames, and a new procedure means changing the
  // struct, the names and this count together.
  for (int i = 0; i < 10; ++i) slots[i] = Lookup<void*>(registry_, kRegistryProcedureNames[i]);

}

// Call it before the repair whose records are wanted, as records() asks for the session opened
// here.
void RepairEnv::begin() {
  journal_ = Open("libpumerast.so");
  auto createJournal = Lookup<CreateRMDInfoObjectProc>(journal_, "CreateRMDInfoObject");
  if (createJournal != nullptr && createJournal(&context_.journal) != 0) {
    context_.engineId = kv::engine::kEngineId;
    if (kv::journal::Journal* journal = kv::journal::CurrentJournal()) session_ = journal->openSession();
  }
  EXPECT_NE(session_, 0) << "the journal began no session";
}

RepairEnv::~RepairEnv() {
  if (context_.journal != nullptr && journal_ != nullptr) {
    // The lookup is made directly, not through Lookup, so a missing procedure adds no test failure
    // during teardown.
    auto destroy = reinterpret_cast<DeleteRMDInfoObjectProc>(dlsym(journal_, "DeleteRMDInfoObject"));
    if (destroy != nullptr) destroy(context_.journal);
  }
  if (context_.files != nullptr && files_ != nullptr) {
    auto destroy = reinterpret_cast<DeleteFileWrapObjectProc>(dlsym(files_, "DeleteFileWrapObject"));
    if (destroy != nullptr) destroy(context_.files);
  }
  // The libraries stay loaded: the image layer they share lives in kvimage.
}

// The store is fetched anew on each call, and a missing one throws because a reference cannot be
// null.
kv::reg::Store& RepairEnv::store() {
  kv::reg::Store* store = kv::reg::CurrentStore();
  if (store == nullptr) throw std::runtime_error("the image has no registry");
  return *store;
}

void RepairEnv::setText(kv::reg::Root root, const std::string& key, const std::string& name,
                        const std::string& text, uint32_t type) {
  setRaw(root, key, name, type, kv::reg::TextData(text));
}

void RepairEnv::setRaw(kv::reg::Root root, const std::string& key, const std::string& name, uint32_t type,
                       const std::vector<uint8_t>& data) {
  std::string error;
  // The assertion leaves only this function, so the calling test goes on, marked as failed.
  ASSERT_TRUE(store().setValue(Key(root, key), kv::reg::Value{name, type, data}, error)) << error;
}

// A missing value gives nullopt and an empty one gives "", so tests can tell a cleared value from
// a deleted one.
std::optional<std::string> RepairEnv::text(kv::reg::Root root, const std::string& key,
                                           const std::string& name) {
  auto value = store().getValue(Key(root, key), name);
  if (!value) return std::nullopt;
  return kv::reg::ValueText(*value);
}

bool RepairEnv::hasValue(kv::reg::Root root, const std::string& key, const std::string& name) {
  return store().getValue(Key(root, key), name).has_value();
}

bool RepairEnv::hasKey(kv::reg::Root root, const std::string& key) { return store().keyExists(Key(root, key)); }

std::vector<kv::journal::Record> RepairEnv::records() { return AskedRecords(session_); }

// Gives one line per record in journal order, such as "V HKEY_LOCAL_MACHINE\SOFTWARE\X|Shell" for
// a value, so a test can compare the whole list at once.
std::vector<std::string> RepairEnv::recordLines() {
  std::vector<std::string> lines;
  for (const auto& record : records()) {
    switch (record.kind) {
      case kv::journal::RecordKind::Value: lines.push_back("V " + record.keyText + "|" + record.valueName); break;
      case kv::journal::RecordKind::Key: lines.push_back("K " + record.keyText); break;
      case kv::journal::RecordKind::File: lines.push_back("F " + record.filePath); break;
      case kv::journal::RecordKind::Rename: lines.push_back("R " + record.filePath + "|" + record.renamedTo); break;
      case kv::journal::RecordKind::Created: lines.push_back("C " + record.filePath); break;
      case kv::journal::RecordKind::CreatedKey: lines.push_back("N " + record.keyText); break;
    }
  }
  return lines;
}

}  // namespace kv::test
