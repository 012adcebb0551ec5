// The state files of an image (image.toml, the databases and their SQLite
// companions) as a hostile image lays them out: links and odd files are
// refused with a message naming them and nothing outside changes; a
// damaged registry page is an error, not an empty registry.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/command_run.h"
#include "fixtures/image_builder.h"  // TempDir

namespace fs = std::filesystem;

namespace {

using kv::test::CommandRun;

// Runs the kelvorn program on freshly made images whose state files have been replaced, damaged or
// put on a volume that takes no writes, then checks the exit status, the error text and what is
// left on disk. A test makes its image with MakeImage, spoils it, and only then runs commands. The
// list from CommandsOn imports small.reg, so a test that uses the list writes that file first.
// Images, link targets and output files share one scratch folder, so their names must differ
// within a test.
class ImageStateFiles : public ::testing::Test {
 protected:
  CommandRun Kelvorn(const std::vector<std::string>& arguments) {
    return kv::test::RunProgram("kelvorn", arguments, scratch_.path());
  }

  // A fresh image as `image init` makes it, with a few registry values.
  fs::path MakeImage(const std::string& name) {
    fs::path dir = scratch_.path() / name;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return a path. After a failed init the test goes on and reports more failures.
    EXPECT_EQ(Kelvorn({"image", "init", dir.string()}).status, 0);
    return dir;
  }

  // Replaces the whole file if there is one. The stream closes on return, so the text is written
  // out before the next command runs.
  void Write(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }

  // Covers commands that read an image, export from it and change it. An export that goes ahead
  // leaves out.reg in the scratch folder, which the link test looks for.
  std::vector<std::vector<std::string>> CommandsOn(const fs::path& dir) {
    return {
        {"image", "show", dir.string()},
        {"journal", "list", "--image", dir.string()},
        {"image", "export-reg", dir.string(), "-o", (scratch_.path() / "out.reg").string()},
        {"image", "import-reg", dir.string(), (scratch_.path() / "small.reg").string()},
        {"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir.string()},
    };
  }

  // Google Test builds a new fixture for each test, so no image or planted file carries over from
  // one test to the next.
  kv::test::TempDir scratch_;
};

// Each case spoils one file of its own image and then tries every command on it. A command must
// refuse even when the planted file belongs to another database: journal list has to stop at a
// linked registry.db-wal.
TEST_F(ImageStateFiles, LinksAndOddFilesAreRefusedAndNothingOutsideChanges) {
  // The two kinds of link catch different faults. One has a target whose bytes can be compared
  // afterwards; the other has none, so a file appearing there was created through the link.
  enum class Plant { LinkToOutsideFile, DanglingLink, Directory, Fifo };
  struct Case {
    const char* name;
    const char* file;
    Plant plant;
  } cases[] = {
      {"image.toml linked to a copy outside", "image.toml", Plant::LinkToOutsideFile},
      {"image.toml dangling", "image.toml", Plant::DanglingLink},
      {"registry.db linked to a copy outside", "registry.db", Plant::LinkToOutsideFile},
      {"registry.db dangling", "registry.db", Plant::DanglingLink},
      {"registry.db-wal linked", "registry.db-wal", Plant::LinkToOutsideFile},
      {"registry.db-shm dangling", "registry.db-shm", Plant::DanglingLink},
      {"registry.db-journal dangling", "registry.db-journal", Plant::DanglingLink},
      {"journal.db dangling", "journal.db", Plant::DanglingLink},
      {"journal.db linked", "journal.db", Plant::LinkToOutsideFile},
      {"journal.db-wal dangling", "journal.db-wal", Plant::DanglingLink},
      {"journal.db-shm linked", "journal.db-shm", Plant::LinkToOutsideFile},
      {"journal.db-journal linked", "journal.db-journal", Plant::LinkToOutsideFile},
      {"metadata.db dangling", "metadata.db", Plant::DanglingLink},
      {"metadata.db linked", "metadata.db", Plant::LinkToOutsideFile},
      {"metadata.db-wal dangling", "metadata.db-wal", Plant::DanglingLink},
      {"metadata.db-journal linked", "metadata.db-journal", Plant::LinkToOutsideFile},
      {"registry.db a folder", "registry.db", Plant::Directory},
      {"journal.db-wal a folder", "journal.db-wal", Plant::Directory},
      {"registry.db-shm a FIFO", "registry.db-shm", Plant::Fifo},
  };
  // A well-formed import file, so that import-reg has no reason to fail other than the planted
  // file.
  Write(scratch_.path() / "small.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Planted]\r\n\"x\"=\"y\"\r\n");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path dir = MakeImage("image" + std::to_string(index));
    // The index goes up only here, after both names have used it, so image2 is paired with
    // outside2.
    fs::path outside = scratch_.path() / ("outside" + std::to_string(index++));
    fs::path planted = dir / c.file;
    std::string outsideBytes;
    switch (c.plant) {
      case Plant::LinkToOutsideFile:
        // Moving the real file keeps the target valid, which leaves the link itself as the only
        // reason to refuse. If init left no such file, plain text serves as the target.
        if (fs::exists(planted)) {
          fs::rename(planted, outside);  // the real file moved out, a link left in its place
        } else {
          Write(outside, "outside, not the image's");
        }
        // Read before any command runs, for the comparison at the end of the case.
        outsideBytes = kv::test::ReadWholeFile(outside);
        fs::create_symlink(outside, planted);
        break;
      case Plant::DanglingLink:
        // The name must be free before a link can be made there. remove only returns false when
        // the file is missing, so this also works for companions that init did not leave.
        fs::remove(planted);
        fs::create_symlink(outside, planted);
        break;
      case Plant::Directory:
        fs::remove(planted);
        fs::create_directory(planted);
        break;
      case Plant::Fifo:
        // Nothing is removed first: mkfifo fails if the name is taken, so this case relies on init
        // leaving no registry.db-shm. A plain open of a FIFO for reading waits for a writer, so a
        // command that did not check the file type first could hang here.
        ASSERT_EQ(mkfifo(planted.c_str(), 0600), 0);
        break;
    }
    // The commands run one after another on the same image, so each must leave the planted file in
    // place for the next.
    for (const auto& command : CommandsOn(dir)) {
      CommandRun run = Kelvorn(command);
      EXPECT_EQ(run.status, 2) << command[0] << " " << command[1] << ": " << run.out;
      EXPECT_NE(run.err.find(planted.string()), std::string::npos) << command[1] << ": " << run.err;
      // A link is reported as a link even when it leads to a regular file, so the name itself has
      // to be examined and not its target.
      const char* why = c.plant == Plant::LinkToOutsideFile || c.plant == Plant::DanglingLink
                            ? "is a symbolic link"
                            : "is not a regular file";
      EXPECT_NE(run.err.find(why), std::string::npos) << command[1] << ": " << run.err;
    }
    if (c.plant == Plant::DanglingLink) {
      EXPECT_FALSE(fs::exists(outside)) << "a file was created through the link";
    } else if (c.plant == Plant::LinkToOutsideFile) {
      EXPECT_EQ(kv::test::ReadWholeFile(outside), outsideBytes) << "the file outside changed";
    }
    // SQLite names its companions after the database path it opened. If registry.db were followed
    // to outside2, files such as outside2-wal could appear there.
    for (const char* companion : {"-wal", "-shm", "-journal"}) {
      EXPECT_FALSE(fs::exists(outside.string() + companion)) << "SQLite wrote beside the file outside";
    }
    // All cases share this path and nothing deletes the file, so after one export goes ahead the
    // later cases fail here too. The first trace reported is the one to look at.
    EXPECT_FALSE(fs::exists(scratch_.path() / "out.reg")) << "export-reg went ahead";
  }
}

// Overwrites the middle pages of a database with garbage, as a bad sector or
// a hostile image would.
void DamagePages(const fs::path& file) {
  // Opening for reading as well as writing keeps the contents; out alone would empty the file.
  std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
  io.seekg(0, std::ios::end);
  std::streamoff size = io.tellg();
  ASSERT_GT(size, 4 * 4096) << "too small to damage a middle page";
  // With 4096-byte pages, the first two pages and the last stay whole. A file of 40960 bytes gets
  // 28672 bytes of garbage from offset 8192 up to 36864. The header at the start survives, so the
  // file still looks like a database.
  io.seekp(2 * 4096);
  std::string garbage(static_cast<size_t>(size - 3 * 4096), '\x5a');
  io.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
}

TEST_F(ImageStateFiles, DamagedRegistryPagesAreAnErrorNamingTheFile) {
  fs::path dir = MakeImage("damaged");
  std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n";
  // A hundred values make the file big enough for DamagePages. Backslashes are doubled twice, once
  // for C++ and once for the .reg syntax.
  for (int i = 0; i < 100; ++i) reg += "\"worm" + std::to_string(i) + "\"=\"C:\\\\WINDOWS\\\\system32\\\\worm.exe\"\r\n";
  Write(scratch_.path() / "many.reg", reg);
  ASSERT_EQ(Kelvorn({"image", "import-reg", dir.string(), (scratch_.path() / "many.reg").string()}).status, 0);
  // Pages still in a WAL would be read in place of those in the main file and could hide the
  // damage done next.
  ASSERT_FALSE(fs::exists(dir / "registry.db-wal")) << "the last connection folds the WAL back in";
  DamagePages(dir / "registry.db");
  // A header without keys: the import has no values to write and must report the damage all the
  // same.
  Write(scratch_.path() / "small.reg", "REGEDIT4\r\n");

  for (const auto& command : CommandsOn(dir)) {
    SCOPED_TRACE(command[0] + " " + command[1]);
    if (command[0] == "journal") continue;  // the journal does not read the registry
    CommandRun run = Kelvorn(command);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_NE(run.err.find((dir / "registry.db").string()), std::string::npos) << run.err;
    // Unreadable pages must not pass for a registry with nothing left to repair.
    EXPECT_EQ(run.out.find("system repaired"), std::string::npos) << run.out;
  }
}

TEST_F(ImageStateFiles, DamagedJournalIsAnErrorNamingTheFile) {
  fs::path dir = MakeImage("journal");
  // A journal big enough to have middle pages: sessions with long labels.
  for (int i = 0; i < 8; ++i) {
    // Eight labels of 3000 letters, from a to h, come to 24000 bytes, more than the 16384 that
    // DamagePages asks for.
    ASSERT_EQ(Kelvorn({"repair", "C:\\x.exe", "--worm-id", "5", "--label", std::string(3000, 'a' + i), "--image",
                       dir.string()})
                  .status,
              0);
  }
  DamagePages(dir / "journal.db");
  CommandRun list = Kelvorn({"journal", "list", "--image", dir.string()});
  EXPECT_EQ(list.status, 2);
  EXPECT_NE(list.err.find((dir / "journal.db").string()), std::string::npos) << list.err;
}

// A full disk or a read-only file system is not damage: the commands that
// change an image say why they cannot go on, and send nobody to a backup.
TEST_F(ImageStateFiles, AFullOrReadOnlyDiskIsNamedAsSuchNotAsDamage) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (mounts a small tmpfs)";
  enum class Volume { Full, ReadOnly };
  struct Case {
    const char* name;
    Volume volume;
    // The search is case-sensitive, so the read-only reason is listed in both spellings.
    std::vector<const char*> reasons;  // one of them is given
  } cases[] = {
      {"full", Volume::Full, {"No space left on device", "disk is full"}},
      {"read-only", Volume::ReadOnly, {"read-only file system", "Read-only file system"}},
  };
  Write(scratch_.path() / "small.reg",
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Added]\r\n\"x\"=\"y\"\r\n");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path volume = scratch_.path() / ("volume" + std::to_string(index++));
    fs::create_directory(volume);
    if (mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0) {
      // Ends the whole test, not just this case. The unmount guard does not exist yet, so nothing
      // is unmounted that was never mounted.
      GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    }
    // The destructor also runs when an ASSERT leaves the loop early, so the volume is gone before
    // the fixture is. MNT_DETACH lets the unmount succeed even while something still uses the
    // volume.
    struct Unmount {
      fs::path at;
      ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{volume};
    fs::path dir = volume / "image";
    // The image has to be made while the volume still has room and can be written.
    ASSERT_EQ(Kelvorn({"image", "init", dir.string()}).status, 0);
    if (c.volume == Volume::Full) {
      // Every free block taken.
      std::ofstream fill(volume / "fill", std::ios::binary);
      // Flushing after each block makes a lack of space show in the stream's state, and the next
      // write then ends the loop. A volume of 1 MiB takes at most 16 blocks of 64 KiB.
      std::string block(64 * 1024, '\0');
      while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) fill.flush();
    } else {
      // A remount only changes the flags, so the image made above stays on the volume. Source and
      // type are ignored for it and can be null.
      ASSERT_EQ(mount(nullptr, volume.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
    std::vector<std::vector<std::string>> commands = {
        {"image", "import-reg", dir.string(), (scratch_.path() / "small.reg").string()},
        {"repair", "C:\\WINDOWS\\system32\\worm.exe", "--worm-id", "30000", "--image", dir.string()},
        {"scan", "--clean", "--image", dir.string(), "C:\\WINDOWS"},
    };
    for (const auto& command : commands) {
      SCOPED_TRACE(command[0] + " " + command[1]);
      CommandRun run = Kelvorn(command);
      EXPECT_EQ(run.status, 2) << run.out;
      bool named = false;
      for (const char* reason : c.reasons) named = named || run.err.find(reason) != std::string::npos;
      EXPECT_TRUE(named) << run.err;
      EXPECT_EQ(run.err.find("restore the image from a copy"), std::string::npos) << run.err;
    }
  }
}

}  // namespace
