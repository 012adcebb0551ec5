// In-place file repairs on infected files laid out by kvgen's carriers: hosts
// copied out or cut free byte for byte, files without a host removed, and
// every failure leaving the infected file as it was with no temporary file
// behind.
#include "clean/inplace_repairs.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <functional>
#include <string>

#include "carriers.h"
#include "clean_image.h"
#include "fixtures/command_run.h"
#include "kelvorn/companion/runtime.h"

namespace kv::clean {
namespace {

using kv::kvgen::Bytes;
using kv::kvgen::EmbeddedHostFile;
using kv::kvgen::HostBytes;
using kv::kvgen::LocatorFile;
using kv::kvgen::PrependedBodyFile;
using kv::kvgen::WormBody;
using kv::test::CleanImage;
using kv::test::FaultyFiles;
using kv::test::InjectedFaults;

// The folder part has to stay C:\DATA, because the search for leftover temporary files looks in
// that folder.
constexpr const char* kInfected = "C:\\DATA\\GAME.EXE";

// Built from the iterator pair, so zero bytes inside a file do not end the string and comparisons
// cover the whole length.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// No temporary copy or set-aside file of the repairs is left in the folder.
void ExpectNoTemporaryFiles(CleanImage& image) {
  // Uses the repairs' own prefix constant, so the check follows any renaming of their temporary
  // files.
  EXPECT_TRUE(image.filesStartingWith("C:\\DATA", kTemporaryPrefix).empty());
}

TEST(ExtractEmbeddedHost, CopiesTheHostIntoTheInfectedFilesPlace) {
  struct Case {
    const char* name;
    int32_t hostOffset;
    int32_t hostLength;  // 0: up to the end
    uint32_t trailing;   // worm bytes after the host
    uint32_t hostSize;
  };
  // A given length matters only where something follows the host: the last row's file is 24064 +
  // 3000 + 700 = 27764 bytes long, and the copy has to stop at 27064.
  const Case cases[] = {
      {"to the end, 24064", 24064, 0, 0, 5000},
      {"to the end, 47622", 47622, 0, 0, 1},  // a host of one block's remainder
      {"to the end, 27648, whole blocks", 27648, 0, 0, 4096},
      {"given length before a trailer", 24064, 3000, 700, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    // At least two host bytes are laid, so the row that asks for 1 gets a two-byte host, and the
    // expected result is built from the same two bytes.
    const Bytes host = HostBytes(std::max<uint32_t>(c.hostSize, 2), 7);
    image.files().file(kInfected, Text(EmbeddedHostFile(c.hostOffset, host, c.trailing)));
    // The result is 1 when the infected file was dealt with, which covers both a restored host and
    // a removed file; 0 means it was not repaired.
    EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), c.hostOffset, kInfected, c.hostLength), 1);
    EXPECT_EQ(image.files().read(kInfected), Text(host));
    ExpectNoTemporaryFiles(image);
  }
}

TEST(ExtractEmbeddedHost, NoHostOrNoFolder) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  // The host would start at or beyond the end: the file holds no host.
  image.files().file(kInfected, Text(WormBody(24064)));
  // The file is exactly 24064 bytes long, so its last byte is at 24063 and nothing lies at the
  // host's offset. Removing the file counts as success.
  EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), 24064, kInfected, 0), 1);
  EXPECT_FALSE(image.files().exists(kInfected));
  // Here the offset lies far beyond the end of a 100-byte file, and the read-only and hidden
  // attributes must not stop the removal.
  image.files().file(kInfected, Text(WormBody(100)), kAttrReadOnly | kAttrHidden);
  EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), 24064, kInfected, 0), 1);
  EXPECT_FALSE(image.files().exists(kInfected));
  // A path without a folder, and a file that is not there.
  EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), 0, "GAME.EXE", 0), 0);
  // Relies on the removal checked above: no file stands at this path any more, and a missing file
  // gives 0 rather than 1.
  EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), 0, kInfected, 0), 0);
  // A host length running past the end is no copy to trust.
  const Bytes infected = EmbeddedHostFile(24064, HostBytes(100, 1), 0);
  image.files().file(kInfected, Text(infected));
  // Only 100 bytes follow offset 24064, so asking for 101 must fail. Unlike an offset at the end
  // of the file, this leaves the file alone instead of removing it.
  EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), 24064, kInfected, 101), 0);
  EXPECT_EQ(image.files().read(kInfected), Text(infected));
  ExpectNoTemporaryFiles(image);
}

TEST(ExtractEmbeddedHost, ReadOnlyInfectedFile) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  const Bytes host = HostBytes(3000, 3);
  image.files().file(kInfected, Text(EmbeddedHostFile(24064, host, 0)), kAttrReadOnly);
  // The read-only attribute must not keep the host from taking the infected file's place.
  EXPECT_EQ(ExtractEmbeddedHost(image.context(), image.fileAccess(), 24064, kInfected, 0), 1);
  EXPECT_EQ(image.files().read(kInfected), Text(host));
  ExpectNoTemporaryFiles(image);
}

TEST(ExtractEmbeddedHost, AFailureMidRepairLeavesTheInfectedFile) {
  struct Case {
    const char* name;
    InjectedFaults faults;
  };
  // The rows follow the order of the repair's steps: write the copy, close it, rename the infected
  // file aside, rename the copy in, remove the aside file. The fault numbers count calls from 1,
  // so the two renames are told apart as 1 and 2.
  const Case cases[] = {
      {"second block written", {.failWriteAt = 2}},
      {"copy not flushed", {.failCloseAt = 1}},
      {"infected file not renamed aside", {.failRenameAt = 1}},
      {"copy not renamed in", {.failRenameAt = 2}},
      {"aside file not removed", {.failRemoveAt = 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    // The host must be long enough to take more than one write, or the fault on the second write
    // would not strike.
    const Bytes infected = EmbeddedHostFile(24064, HostBytes(5000, 9), 0);
    image.files().file(kInfected, Text(infected), kAttrHidden);
    // Faults strike only calls made through this wrapper; the checks below read through the image
    // itself and see the real state.
    FaultyFiles faulty(image.fileAccess(), c.faults);
    EXPECT_EQ(ExtractEmbeddedHost(image.context(), faulty.object(), 24064, kInfected, 0), 0);
    // In the last row the host already stands in the infected file's place when the step fails, so
    // both renames have to be taken back for this to hold.
    EXPECT_EQ(image.files().read(kInfected), Text(infected));
    // The attributes must survive the failure as well as the bytes, also where the file was
    // renamed aside and back.
    EXPECT_EQ(wxGetFileAttributes(kInfected) & kAttrHidden, kAttrHidden);
    ExpectNoTemporaryFiles(image);
  }
}

TEST(ExtractHostByLocator, FirstMember) {
  // The stored offset is larger than the real one by this amount: a host at 50000 is stored as
  // 12288 + 50000 = 62288, and the repair has to subtract it again.
  constexpr int32_t kBias = 12288;
  constexpr uint32_t kLocator = 45448;
  struct Case {
    const char* name;
    uint32_t fileSize;
    // Wider than the stored field, but the values in the rows all fit 32 bits, so the cast in the
    // loop loses nothing.
    int64_t storedOffset;
    int32_t storedLength;
    uint32_t hostAt;      // where the host's bytes are laid
    uint32_t hostSize;
    bool restored;        // else the file is removed
  };
  // Each limit has a row on either side. A host at 50000 with length 10000 ends exactly at 60000
  // and is accepted, 10001 is refused. At 47999 bytes the host still fits, 46000 + 1999, so only
  // the size limit refuses it. The row with both values at INT32_MAX gives 2147471359 +
  // 2147483647, a sum that does not fit 32 bits. In the last row 50001 + 8000 stays inside the
  // file, so only the missing MZ refuses it.
  const Case cases[] = {
      {"host inside", 60000, kBias + 50000, 8000, 50000, 8000, true},
      {"host up to the end", 60000, kBias + 50000, 10000, 50000, 10000, true},
      {"smallest file accepted", 48000, kBias + 46000, 2000, 46000, 2000, true},
      {"one byte short of the smallest", 47999, kBias + 46000, 1999, 46000, 1999, false},
      {"offset equal to the bias", 60000, kBias, 8000, 50000, 8000, false},
      {"offset below the bias", 60000, kBias - 1, 8000, 50000, 8000, false},
      {"negative length", 60000, kBias + 50000, -1, 50000, 8000, false},
      {"zero length", 60000, kBias + 50000, 0, 50000, 8000, false},
      {"length one past the end", 60000, kBias + 50000, 10001, 50000, 10000, false},
      {"offset and length at the limits", 60000, INT32_MAX, INT32_MAX, 50000, 8000, false},
      {"negative stored offset", 60000, INT32_MIN, 8000, 50000, 8000, false},
      {"no MZ at the offset", 60000, kBias + 50001, 8000, 50000, 8000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    const Bytes host = HostBytes(c.hostSize, 5);
    image.files().file(kInfected, Text(LocatorFile(c.fileSize, kLocator, static_cast<int32_t>(c.storedOffset),
                                                   c.storedLength, c.hostAt, host)));
    // Returns 1 for the refused rows too, because a file whose host cannot be located is removed;
    // the return value alone does not tell the two outcomes apart.
    EXPECT_EQ(ExtractHostByLocator(image.context(), kInfected, kLocatorFirst), 1);
    if (c.restored) {
      EXPECT_EQ(image.files().read(kInfected), Text(host));
    } else {
      EXPECT_FALSE(image.files().exists(kInfected));
    }
    ExpectNoTemporaryFiles(image);
  }
}

TEST(ExtractHostByLocator, SecondMemberClearsReadOnlyFirst) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  const Bytes host = HostBytes(6000, 2);
  // The second member has its own locator position and a bias of 8192: the stored 56192 means
  // offset 48000, and 48000 + 6000 is the file's end.
  image.files().file(kInfected, Text(LocatorFile(54000, 45480, 8192 + 48000, 6000, 48000, host)), kAttrReadOnly);
  // The same attribute makes the first member fail in the next test; only this member clears it
  // before opening.
  EXPECT_EQ(ExtractHostByLocator(image.context(), kInfected, kLocatorSecond), 1);
  EXPECT_EQ(image.files().read(kInfected), Text(host));
  ExpectNoTemporaryFiles(image);
}

TEST(ExtractHostByLocator, AFileThatCannotBeOpenedIsLeft) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  // Nothing has been laid at the path yet, so this is the missing-file case.
  EXPECT_EQ(ExtractHostByLocator(image.context(), kInfected, kLocatorFirst), 0);
  // Read-only without the second member's chmod: the open for writing fails.
  const Bytes infected = WormBody(1000);
  image.files().file(kInfected, Text(infected), kAttrReadOnly);
  EXPECT_EQ(ExtractHostByLocator(image.context(), kInfected, kLocatorFirst), 0);
  EXPECT_EQ(image.files().read(kInfected), Text(infected));
}

TEST(ExtractHostByLocator, AFailedCopyLeavesTheInfectedFile) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  const Bytes infected = LocatorFile(60000, 45448, 12288 + 50000, 8000, 50000, HostBytes(8000, 4));
  image.files().file(kInfected, Text(infected));
  // This repair takes no file access of its own but uses the one in the context, so the faulty one
  // has to be put into a local context.
  kv::engine::EngineContext context = image.context();
  // The second rename is the one that brings the copy in. By then the infected file is already set
  // aside and has to be renamed back.
  FaultyFiles faulty(image.fileAccess(), {.failRenameAt = 2});
  context.files = faulty.object();
  EXPECT_EQ(ExtractHostByLocator(context, kInfected, kLocatorFirst), 0);
  EXPECT_EQ(image.files().read(kInfected), Text(infected));
  ExpectNoTemporaryFiles(image);
}

TEST(CutPrependedBody, Members) {
  struct Case {
    const char* name;
    int32_t body;
    int32_t storedLength;
    uint32_t hostSize;  // 0: no host bytes after the body
    uint32_t trailing;
    bool restored;      // else the file is removed
  };
  // The stored length decides how much is kept: the first row has 3100 bytes after the body and
  // keeps 3000. A length of 3001 with 3000 bytes there is refused, and INT32_MAX must be refused
  // as well, although adding the body's length to it overflows 32 bits.
  const Case cases[] = {
      {"host and a trailer, 49160", kBody49160, 3000, 3000, 100, true},
      {"host up to the end, 73736", kBody73736, 3000, 3000, 0, true},
      {"one-byte trailer, 57352", kBody57352, 2000, 2000, 1, true},
      {"zero host length", kBody49160, 0, 3000, 0, false},
      {"negative host length", kBody49160, -3000, 3000, 0, false},
      {"host length past the end", kBody49160, 3001, 3000, 0, false},
      {"host length at the limit", kBody49160, INT32_MAX, 3000, 0, false},
      {"length exactly the body", kBody49160, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    // A row without a host gets truly empty bytes, so the file ends right after the body.
    const Bytes host = c.hostSize != 0 ? HostBytes(c.hostSize, 8) : Bytes{};
    image.files().file(kInfected, Text(PrependedBodyFile(c.body, c.storedLength, host, c.trailing)));
    EXPECT_EQ(CutPrependedBody(image.context(), kInfected, c.body), 1);
    if (c.restored) {
      EXPECT_EQ(image.files().read(kInfected), Text(host));
    } else {
      EXPECT_FALSE(image.files().exists(kInfected));
    }
  }
}

TEST(CutPrependedBody, NoMzAfterTheBodyOrTooShortToRead) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  Bytes host = HostBytes(3000, 1);
  // Breaks the MZ mark while the stored length stays valid, so the mark alone decides the outcome.
  host[0] = 'X';
  constexpr const char* kReadOnly = "C:\\DATA\\LOCKED.EXE";
  image.files().file(kReadOnly, Text(PrependedBodyFile(kBody49160, 3000, host, 0)), kAttrReadOnly);
  // The same contents are removed below when the file is writable. Getting 0 here shows that the
  // failed open ends the repair before the contents are judged.
  EXPECT_EQ(CutPrependedBody(image.context(), kReadOnly, kBody49160), 0) << "read-only: the open fails";
  EXPECT_TRUE(image.files().exists(kReadOnly));
  image.files().file(kInfected, Text(PrependedBodyFile(kBody49160, 3000, host, 0)));
  EXPECT_EQ(CutPrependedBody(image.context(), kInfected, kBody49160), 1);
  EXPECT_FALSE(image.files().exists(kInfected));
  // Two bytes after the body: the four-byte read comes short, nothing is decided.
  const Bytes shortFile = PrependedBodyFile(kBody49160, 2, Bytes{'M', 'Z'}, 0);
  image.files().file(kInfected, Text(shortFile));
  // Differs from a file that ends exactly at the body, which is removed: with a partial read the
  // file must stay, unchanged.
  EXPECT_EQ(CutPrependedBody(image.context(), kInfected, kBody49160), 0);
  EXPECT_EQ(image.files().read(kInfected), Text(shortFile));
}

TEST(CutPrependedBody, AFailedWriteIsNoRepair) {
  CleanImage image;
  ASSERT_TRUE(image.ok());
  image.files().file(kInfected, Text(PrependedBodyFile(kBody49160, 3000, HostBytes(3000, 2), 0)));
  kv::engine::EngineContext context = image.context();
  FaultyFiles faulty(image.fileAccess(), {.failWriteAt = 2});
  context.files = faulty.object();
  EXPECT_EQ(CutPrependedBody(context, kInfected, kBody49160), 0);
  // Only existence is checked. The cut works inside the infected file itself, so a write that
  // fails after an earlier one may leave changed contents behind.
  EXPECT_TRUE(image.files().exists(kInfected));
}

// With the journal bound, the host kit saves the infected file before a
// repair's first change of it: a rename or write that fails after that
// change leaves the original in place and its copy in the quarantine, and
// undo gives back even what a failed in-place cut left half done.
TEST(InPlaceRepairs, AFailureAfterTheFirstChangeKeepsTheQuarantineCopy) {
  using Repair = std::function<int32_t(const kv::engine::EngineContext&)>;
  struct Case {
    const char* name;
    Bytes infected;
    InjectedFaults faults;
    // Takes the context alone, so repairs with different parameters can share one loop.
    Repair repair;
    bool originalInPlace;  // false: an in-place cut stopped half way
  };
  const Case cases[] = {
      {"embedded host, copy not renamed in", EmbeddedHostFile(24064, HostBytes(5000, 9), 0), {.failRenameAt = 2},
       [](const kv::engine::EngineContext& context) {
         // The context's own file access is passed on, so the faults put into the context reach
         // this repair too.
         return ExtractEmbeddedHost(context, context.files, 24064, kInfected, 0);
       },
       true},
      {"embedded host, aside file not removed", EmbeddedHostFile(24064, HostBytes(5000, 9), 0), {.failRemoveAt = 1},
       [](const kv::engine::EngineContext& context) {
         return ExtractEmbeddedHost(context, context.files, 24064, kInfected, 0);
       },
       true},
      {"locator, copy not renamed in", LocatorFile(60000, 45448, 12288 + 50000, 8000, 50000, HostBytes(8000, 4)),
       {.failRenameAt = 2},
       [](const kv::engine::EngineContext& context) { return ExtractHostByLocator(context, kInfected, kLocatorFirst); },
       true},
      {"prepended body, second write fails", PrependedBodyFile(kBody49160, 3000, HostBytes(3000, 2), 0),
       {.failWriteAt = 2},
       [](const kv::engine::EngineContext& context) { return CutPrependedBody(context, kInfected, kBody49160); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    image.files().file(kInfected, Text(c.infected), kAttrHidden);
    image.beginJournal();
    // Taken after the journal is begun, since this context is all the repair receives; the faulty
    // access is then put into it.
    kv::engine::EngineContext context = image.context();
    FaultyFiles faulty(image.fileAccess(), c.faults);
    context.files = faulty.object();
    EXPECT_EQ(c.repair(context), 0);
    // The half-cut file is exempt from the comparison here, but it must still exist, and undo
    // below must bring its bytes back.
    if (c.originalInPlace) {
      EXPECT_EQ(image.files().read(kInfected), Text(c.infected));
    }
    EXPECT_TRUE(image.files().exists(kInfected));

    bool saved = false;
    // Kind, path and bytes have to match in one and the same record; other records may stand
    // beside it.
    for (const kv::journal::Record& record : image.records()) {
      saved = saved || (record.kind == kv::journal::RecordKind::File && record.filePath == kInfected &&
                        record.fileBytes == c.infected);
    }
    EXPECT_TRUE(saved) << "no record of the infected file's bytes";
    bool copied = false;
    // The copy is found by its contents and not by its name, which also requires that the
    // quarantine keeps the bytes unchanged.
    for (const auto& entry : std::filesystem::directory_iterator(image.files().directory() / "quarantine")) {
      copied = copied || kv::test::ReadWholeFile(entry.path()) == Text(c.infected);
    }
    EXPECT_TRUE(copied) << "no quarantine copy of the infected file";

    // Undo runs through the image and not through the faulty access, so the injected faults do not
    // disturb it.
    kv::journal::UndoReport report = image.undo();
    EXPECT_TRUE(report.ok) << report.error;
    EXPECT_EQ(image.files().read(kInfected), Text(c.infected));
    EXPECT_EQ(wxGetFileAttributes(kInfected) & kAttrHidden, kAttrHidden);
    ExpectNoTemporaryFiles(image);
  }
}

TEST(CutPrependedBodyAndLastByte, Lengths) {
  struct Case {
    const char* name;
    uint32_t hostSize;  // bytes after the body, the worm's last byte included
    bool mz;
    bool restored;
  };
  // No length is stored in this layout: the host is whatever lies between the body and the last
  // byte. With 10 bytes after the body, 9 are restored; with 9, the file counts as having no host
  // and is removed.
  const Case cases[] = {
      {"body and 9 bytes", 9, true, false},
      {"body and 10 bytes", 10, true, true},
      {"body and a host", 4000, true, true},
      {"no MZ after the body", 4000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    Bytes tail = HostBytes(c.hostSize, 6);
    // Spoils the second byte of the mark, so a check of the M alone would not pass this row.
    if (!c.mz) tail[1] = 'X';
    Bytes file = WormBody(kBodyWithLastByte);
    file.insert(file.end(), tail.begin(), tail.end());
    image.files().file(kInfected, Text(file));
    EXPECT_EQ(CutPrependedBodyAndLastByte(image.context(), kInfected), 1);
    if (c.restored) {
      // The worm's last byte is not part of the host: of 4000 bytes after the body, 3999 are
      // expected back.
      tail.pop_back();
      EXPECT_EQ(image.files().read(kInfected), Text(tail));
    } else {
      EXPECT_FALSE(image.files().exists(kInfected));
    }
  }
}

// kvgen writes the same layouts for hand-made demos: its files are cut and
// extracted like the ones built here.
TEST(KvgenCarrier, WritesLayoutsTheRepairsUndo) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int32_t (*repair)(const kv::engine::EngineContext&, const char*);
  };
  // The numbers must agree with the constants the repairs use. The locator row's 62288 is the
  // host's place, 50000, plus the first member's bias of 12288.
  const Case cases[] = {
      {"prepended",
       {"prepended", "--body", "49160", "--stored-length", "3000", "--host-size", "3000", "--trailing", "9"},
       [](const kv::engine::EngineContext& context, const char* path) {
         return CutPrependedBody(context, path, kBody49160);
       }},
      {"locator",
       {"locator", "--file-size", "60000", "--locator", "45448", "--stored-offset", "62288", "--stored-length",
        "3000", "--host-at", "50000", "--host-size", "3000"},
       [](const kv::engine::EngineContext& context, const char* path) {
         return ExtractHostByLocator(context, path, kLocatorFirst);
       }},
      {"embedded", {"embedded", "--offset", "24064", "--host-size", "3000"},
       [](const kv::engine::EngineContext& context, const char* path) {
         return ExtractEmbeddedHost(context, context.files, 24064, path, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanImage image;
    ASSERT_TRUE(image.ok());
    // The folder must exist beforehand, because kvgen is a separate program that writes straight
    // to the host path.
    image.files().directory("C:\\DATA");
    kv::test::TempDir scratch;
    // The layout's name comes first, then the output path, then the options, so the row's first
    // argument is split off from the rest.
    std::vector<std::string> arguments = {"carrier", c.arguments[0], image.files().hostPath(kInfected).string()};
    arguments.insert(arguments.end(), c.arguments.begin() + 1, c.arguments.end());
    const kv::test::CommandRun run = kv::test::RunProgram("kvgen", arguments, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(c.repair(image.context(), kInfected), 1);
    // The rows all ask for 3000 host bytes and name no seed, so kvgen has to produce the same
    // bytes as HostBytes with seed 1.
    EXPECT_EQ(image.files().read(kInfected), Text(HostBytes(3000, 1)));
  }
}

TEST(FindFileRepair, ServesTheWormSpecificFileRows) {
  for (Cleaner cleaner : {Cleaner::kExtractHostByLocatorFirst, Cleaner::kExtractHostByLocatorSecond,
                          Cleaner::kExtractEmbeddedHostAt24064, Cleaner::kExtractEmbeddedHostAt47622,
                          Cleaner::kExtractEmbeddedHostAt27648, Cleaner::kCutPrependedBody49160,
                          Cleaner::kCutPrependedBody73736, Cleaner::kCutPrependedBody57352,
                          Cleaner::kCutPrependedBodyAndLastByte, Cleaner::kRestoreFromMouseMxFolder,
                          Cleaner::kRestoreFromHiddenBFolder}) {
    EXPECT_NE(FindFileRepair(cleaner), nullptr) << static_cast<int>(cleaner);
  }
  // Cleaners that are not served here give a null result, so a caller has to test it before
  // calling.
  EXPECT_EQ(FindFileRepair(Cleaner::kRemovePifRunValues), nullptr);
  EXPECT_EQ(FindFileRepair(Cleaner::kDisinfectPrependedBody), nullptr);

  // The row's constants are bound: 266's host lies at 24064.
  CleanImage image;
  ASSERT_TRUE(image.ok());
  const Bytes host = HostBytes(700, 1);
  image.files().file(kInfected, Text(EmbeddedHostFile(24064, host, 0)));
  // The repair found takes just a context and a path. The file ends at 24064 + 700 = 24764, so a
  // row bound to 27648 or 47622 would find no host and remove it.
  EXPECT_EQ(FindFileRepair(Cleaner::kExtractEmbeddedHostAt24064)(image.context(), kInfected), 1);
  EXPECT_EQ(image.files().read(kInfected), Text(host));
}

}  // namespace
}  // namespace kv::clean
