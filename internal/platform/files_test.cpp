#include "internal/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>
#include <vector>

#include "internal/platform/dirs.h"
#include "internal/platform/env.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// What the system says of a missing file (ERROR_FILE_NOT_FOUND on Windows).
const std::string kNoSuchFile = testutil::SystemErrorText(ENOENT, 2 /* ERROR_FILE_NOT_FOUND */);

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

#ifndef _WIN32
FileMode ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The permission bits a file or directory made with mode shows.
FileMode Shown(FileMode mode, bool /*dir*/ = false) { return mode; }

// Sets the umask for one scope.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};
#else
// Windows keeps of the permission bits only the owner's write bit, as the read-only attribute
// (Stat shows it as 0666 or 0444, with 0111 on directories).
FileMode ModeOf(const std::string& path) {
  auto st = Stat(path);
  EXPECT_TRUE(st) << st.error().message();
  return st ? st->mode & 07777 : 0;
}

FileMode Shown(FileMode mode, bool dir = false) {
  return ((mode & 0200) ? 0666 : 0444) | (dir ? 0111 : 0);
}

// Windows has no umask.
class UmaskScope {
 public:
  explicit UmaskScope(int) {}
};
#endif

TEST(WriteFileAtomic, CreatesAndReplacesWithExactModeLeavingNoTemp) {
  TempDir dir;
  const std::string path = (dir / "config.yaml").string();
  UmaskScope umask(077);  // must not narrow the mode asked for

  ASSERT_FALSE(WriteFileAtomic(path, "first", 0644));
  EXPECT_EQ(testutil::ReadFile(path), "first");
  EXPECT_EQ(ModeOf(path), Shown(0644));

  ASSERT_FALSE(SetMode(path, 0666));
  ASSERT_FALSE(WriteFileAtomic(path, "second", 0600));
  EXPECT_EQ(testutil::ReadFile(path), "second");
  EXPECT_EQ(ModeOf(path), Shown(0600));

  ASSERT_FALSE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(testutil::ReadFile(path), "");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.yaml"});
}

TEST(WriteFileAtomic, BareFileNameWritesInWorkingDirectory) {
  TempDir dir;
  auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  Error err = WriteFileAtomic("state.json", "{}", 0600);
  fs::current_path(old_cwd);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testutil::ReadFile(dir / "state.json"), "{}");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state.json"});
}

// A relative path beyond MAX_PATH: on Windows only its verbatim form reaches the file, which has
// no working directory, so the layer resolves it first.
TEST(Files, LongRelativePath) {
  TempDir dir;
  const std::string old_wd = testutil::PathText(fs::current_path());
  ASSERT_FALSE(SetWorkingDir(dir.str()));
  const std::string rel =
      std::string(150, 'a') + kPathSeparator + "." + kPathSeparator + std::string(150, 'b');
  const std::string file = rel + kPathSeparator + "f.txt";
  Error mkdir = MkdirAll(rel, 0700);
  Error write = WriteFileAtomic(file, "long", 0600);
  auto read = ReadFile(file);
  ASSERT_FALSE(SetWorkingDir(old_wd));
  ASSERT_FALSE(mkdir) << mkdir.message();
  ASSERT_FALSE(write) << write.message();
  EXPECT_EQ(read.value_or(""), "long");
  // And where it belongs: below the working directory it was resolved against.
  EXPECT_EQ(
      ReadFile(testutil::PathText(dir / std::string(150, 'a') / std::string(150, 'b') / "f.txt"))
          .value_or(""),
      "long");
}

// A reader racing the writer sees one complete version or the other, never a missing or partly
// written file.
TEST(WriteFileAtomic, ConcurrentReaderSeesOnlyWholeVersions) {
  BRENNIX_SKIP_UNDER_WINE("a file held open by a reader is replaced only by the POSIX rename "
                          "(FileRenameInfoEx), which wine does not have");
  TempDir dir;
  const std::string path = (dir / "state.json").string();
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_FALSE(WriteFileAtomic(path, a, 0600));

  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      auto got = ReadFile(path);
      if (!got || (*got != a && *got != b)) ++bad;
      ++reads;
    }
  });
  Error err;
  for (int i = 0; i < 100 && !err; ++i) err = WriteFileAtomic(path, i % 2 ? a : b, 0600);
  done = true;
  reader.join();
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(bad, 0);
  EXPECT_GT(reads, 0);
}

TEST(WriteFileAtomic, FailedRenameKeepsTargetAndRemovesTemp) {
  TempDir dir;
  // A non-empty directory cannot be replaced by a file: the rename itself fails.
  fs::create_directory(dir / "target");
  testutil::WriteFile(dir / "target" / "inside", "keep");
  Error err = WriteFileAtomic((dir / "target").string(), "new", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("rename ", 0), 0u) << err.message();
  EXPECT_EQ(testutil::ReadFile(dir / "target" / "inside"), "keep");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"target"});
}

// A write that fails half-way (the file-size limit cuts it off) leaves the old file whole.
TEST(WriteFileAtomic, FailedWriteKeepsOldFileAndRemovesTemp) {
#ifdef _WIN32
  BRENNIX_SKIP_ON_WINDOWS("the write is cut off by a per-process file-size limit (setrlimit)");
#else
  TempDir dir;
  const std::string path = (dir / "config.yaml").string();
  testutil::WriteFile(path, "old contents");

  // The limit is per process; keep it away from the test runner.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {};
    lim.rlim_cur = lim.rlim_max = 4096;
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
    Error e = WriteFileAtomic(path, std::string(1 << 20, 'x'), 0600);
    ::_exit(!e ? 1 : e.message().rfind("write ", 0) == 0 ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: write succeeded, 2: other error, 3: setrlimit";
  EXPECT_EQ(testutil::ReadFile(path), "old contents");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"config.yaml"});
#endif
}

TEST(WriteFileAtomic, MissingDirectoryIsNotExist) {
  TempDir dir;
  Error err = WriteFileAtomic((dir / "no" / "config.yaml").string(), "x", 0600);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
}

TEST(CreateTempFile, NameShapes) {
  TempDir dir;
  struct Case {
    std::string prefix, suffix;
  } cases[] = {
      {".config.yaml.", ".tmp"},
      {".brennix-log-old-", ""},
      {"brennix-update-", ".exe"},
  };
  for (const auto& c : cases) {
    auto a = CreateTempFile(dir.str(), c.prefix, c.suffix, 0600);
    auto b = CreateTempFile(dir.str(), c.prefix, c.suffix, 0600);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(fs::path(a->path()).parent_path(), dir.path());
    std::string name = fs::path(a->path()).filename().string();
    ASSERT_EQ(name.size(), c.prefix.size() + 16 + c.suffix.size()) << name;
    EXPECT_EQ(name.substr(0, c.prefix.size()), c.prefix);
    EXPECT_EQ(name.substr(name.size() - c.suffix.size()), c.suffix);
    EXPECT_EQ(name.substr(c.prefix.size(), 16).find_first_not_of("0123456789abcdef"),
              std::string::npos)
        << name;
    EXPECT_NE(a->path(), b->path());
  }
}

// The permission bits are in place before any content is written, whatever the umask.
TEST(CreateTempFile, ExactModeBeforeContent) {
  TempDir dir;
  struct Case {
    int umask;
    FileMode mode;
  } cases[] = {{0, 0600}, {022, 0600}, {077, 0644}, {0, 0640}, {0, 0444}};
  for (const auto& c : cases) {
    UmaskScope umask(c.umask);
    auto f = CreateTempFile(dir.str(), ".t-", "", c.mode);
    ASSERT_TRUE(f) << f.error().message();
    auto st = Stat(f->path());
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->size, 0);
    EXPECT_EQ(ModeOf(f->path()), Shown(c.mode)) << std::oct << c.umask << " " << c.mode;
  }
}

TEST(CreateTempFile, RemovedUnlessCommittedOrReleased) {
  TempDir dir;
  const std::string target = (dir / "brennix.log.old").string();
  std::string dropped, released;
  {
    auto f = CreateTempFile(dir.str(), ".drop-", "", 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->Write("partial"));
    dropped = f->path();
    TempFile moved = std::move(*f);  // the moved-from value must not remove the file
    EXPECT_TRUE(FileExists(dropped));
  }
  EXPECT_FALSE(FileExists(dropped));
  {
    auto f = CreateTempFile(dir.str(), ".keep-", "", 0600);
    ASSERT_TRUE(f);
    released = f->path();
    f->Release();
  }
  EXPECT_TRUE(FileExists(released));
  ASSERT_TRUE(fs::remove(released));

  // Committed while open, and committed after the caller closed it (the logger's order:
  // write, chmod, close, move).
  for (bool close_first : {false, true}) {
    testutil::WriteFile(target, "old");
    {
      auto f = CreateTempFile(dir.str(), ".brennix-log-old-", "", 0600);
      ASSERT_TRUE(f);
      ASSERT_FALSE(f->Write("new archive"));
      ASSERT_FALSE(f->Chmod(0644));
      if (close_first) {
        ASSERT_FALSE(f->Close());
      }
      Error err = f->CommitTo(target);
      ASSERT_FALSE(err) << err.message();
      EXPECT_FALSE(FileExists(f->path()));
    }
    EXPECT_EQ(testutil::ReadFile(target), "new archive");
    EXPECT_EQ(ModeOf(target), Shown(0644));
    EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"brennix.log.old"});
  }

  // Through an Env: its move is the one made, and a failed move keeps the target and still
  // removes the temporary file.
  struct RefusingEnv : EnvWrapper {
    RefusingEnv() : EnvWrapper(DefaultEnv()) {}
    Error ReplaceFile(const std::string& from, const std::string&) override {
      return base::SysError("rename " + from, EACCES);
    }
  } refusing;
  testutil::WriteFile(target, "old");
  {
    auto f = CreateTempFile(dir.str(), ".refused-", "", 0600);
    ASSERT_TRUE(f);
    ASSERT_FALSE(f->Write("new"));
    EXPECT_TRUE(base::Is(CommitTempFile(*f, target, refusing), base::ErrPermission));
    EXPECT_TRUE(FileExists(f->path()));
  }
  EXPECT_EQ(testutil::ReadFile(target), "old");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"brennix.log.old"});
}

TEST(CreateTempFile, Errors) {
  TempDir dir;
  auto sep = CreateTempFile(dir.str(), "a/b", "", 0600);
  ASSERT_FALSE(sep);
  EXPECT_NE(sep.error().message().find("path separator"), std::string::npos);
  auto missing = CreateTempFile((dir / "none").string(), ".x", "", 0600);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist)) << missing.error().message();
  EXPECT_TRUE(Names(dir.path()).empty());
}

TEST(ReplaceFile, MovesOverTargetOrLeavesItAlone) {
  TempDir dir;
  const std::string from = (dir / ".tmp").string(), to = (dir / "log").string();
  testutil::WriteFile(from, "new");
  testutil::WriteFile(to, "old");
  ASSERT_FALSE(ReplaceFile(from, to));
  EXPECT_EQ(testutil::ReadFile(to), "new");
  EXPECT_FALSE(FileExists(from));

  Error err = ReplaceFile(from, to);
  EXPECT_TRUE(base::Is(err, base::ErrNotExist)) << err.message();
  EXPECT_EQ(testutil::ReadFile(to), "new");

  // Into another directory: the name leaves one directory and enters the other.
  fs::create_directory(dir / "sub");
  testutil::WriteFile(from, "moved");
  ASSERT_FALSE(ReplaceFile(from, (dir / "sub" / "log").string()));
  EXPECT_EQ(testutil::ReadFile(dir / "sub" / "log"), "moved");
}

TEST(ReadFile, ContentsAndErrors) {
  TempDir dir;
  std::string data("bin\0ary\xff", 8);
  testutil::WriteFile(dir / "f", data);
  auto got = ReadFile((dir / "f").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, data);

  const std::string missing = (dir / "missing").string();
  auto r = ReadFile(missing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrNotExist));
  EXPECT_EQ(r.error().message(), "open " + missing + ": " + kNoSuchFile);

  EXPECT_FALSE(ReadFile(dir.str()));  // a directory has no contents to read
}

TEST(File, ReadsWritesAndPositions) {
  TempDir dir;
  const std::string path = (dir / "f").string();
  {
    auto f = File::Create(path);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_FALSE(f->WriteString("hello world"));
    ASSERT_FALSE(f->WriteAt(std::span<const char>("W", 1), 6));
    ASSERT_FALSE(f->WriteString("!"));  // the position was not moved by WriteAt
    EXPECT_EQ(f->Size().value_or(-1), 12);
    ASSERT_FALSE(f->Close());
    EXPECT_FALSE(f->Close());
    EXPECT_TRUE(f->WriteString("x"));
  }
  EXPECT_EQ(testutil::ReadFile(path), "hello World!");

  auto f = File::Open(path);
  ASSERT_TRUE(f);
  char buf[8];
  auto r = f->ReadAt(std::span<char>(buf, 5), 6);
  EXPECT_EQ(std::string(buf, r.n), "World");
  EXPECT_FALSE(r.err);
  r = f->ReadAt(std::span<char>(buf, 8), 6);  // past the end: short, with EOF
  EXPECT_EQ(r.n, 6u);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
  ASSERT_FALSE(f->Seek(10));
  r = f->Read(std::span<char>(buf, 8));
  EXPECT_EQ(std::string(buf, r.n), "d!");
  r = f->Read(std::span<char>(buf, 8));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(base::Is(r.err, base::ErrEOF));
  EXPECT_TRUE(f->WriteString("x"));  // opened for reading only

  // Appends land at the end; creating empties the file.
  auto a = File::OpenWith(path, kOpenAppend | kOpenCreate);
  ASSERT_TRUE(a);
  ASSERT_FALSE(a->WriteString("?"));
  EXPECT_EQ(testutil::ReadFile(path), "hello World!?");
  ASSERT_TRUE(File::Create(path));
  EXPECT_EQ(testutil::ReadFile(path), "");

  const std::string missing = (dir / "missing").string();
  auto m = File::Open(missing);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), base::ErrNotExist));
  EXPECT_EQ(m.error().message(), "open " + missing + ": " + kNoSuchFile);
  EXPECT_FALSE(File::Open(path + std::string("\0", 1)));
}

// Each entry of a described listing tells what Lstat tells of it.
void ExpectEntriesAsLstat(const TempDir& dir, const std::vector<DirEntry>& entries) {
  for (const DirEntry& e : entries) {
    SCOPED_TRACE(e.name);
    auto want = Lstat((dir / e.name).string());
    ASSERT_TRUE(want && e.info);
    EXPECT_EQ(e.info->mode, want->mode);
    EXPECT_EQ(e.info->size, want->size);
    EXPECT_EQ(e.info->mod_time, want->mod_time);
  }
}

TEST(File, StatReadDirAndRemove) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "12345");
  fs::create_directory(dir / "d");
  ASSERT_FALSE(SetFileTimes((dir / "f").string(), 1700000000));

  auto f = Stat((dir / "f").string());
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 5);
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->mod_time, base::Time::FromUnix(1700000000));
  EXPECT_TRUE(Stat((dir / "d").string())->IsDir());
  EXPECT_TRUE(Lstat((dir / "f").string())->IsRegular());
  EXPECT_TRUE(base::Is(Stat((dir / "none").string()).error(), base::ErrNotExist));

  auto names = ReadDirNames(dir.str());
  ASSERT_TRUE(names);
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"d", "f"}));
  EXPECT_TRUE(base::Is(ReadDirNames((dir / "none").string()).error(), base::ErrNotExist));
  // A file where a directory belongs is no missing directory.
  auto file = ReadDirNames((dir / "f").string());
  ASSERT_FALSE(file);
  EXPECT_FALSE(base::Is(file.error(), base::ErrNotExist)) << file.error().message();

  // The described listing tells what Lstat tells of each entry.
  auto entries = ReadDirInfo(dir.str());
  ASSERT_TRUE(entries);
  std::sort(entries->begin(), entries->end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  ASSERT_EQ(entries->size(), 2u);
  ExpectEntriesAsLstat(dir, *entries);
  EXPECT_EQ((*entries)[1].name, "f");
  EXPECT_EQ((*entries)[1].info->mod_time, base::Time::FromUnix(1700000000));
  EXPECT_EQ(*ReadSubdirNames(dir.str()), (std::vector<std::string>{"d"}));
  EXPECT_TRUE(base::Is(ReadDirInfo((dir / "none").string()).error(), base::ErrNotExist));
  EXPECT_TRUE(base::Is(ReadSubdirNames((dir / "none").string()).error(), base::ErrNotExist));

  EXPECT_FALSE(Remove((dir / "d").string()));
  fs::create_directory(dir / "full");
  testutil::WriteFile(dir / "full" / "x", "");
  EXPECT_TRUE(Remove((dir / "full").string()));  // not empty
  EXPECT_TRUE(base::Is(Remove((dir / "d").string()), base::ErrNotExist));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"f", "full"}));
}

// Links are followed by Stat and described by Lstat, the listing and Remove as links.
TEST(File, LinksAreDescribedAndRemovedAsLinks) {
  BRENNIX_SKIP_UNDER_WINE("symbolic links");
  TempDir dir;
  testutil::WriteFile(dir / "f", "12345");
  fs::create_directory(dir / "d");
  testutil::CreateSymlink("f", dir / "link");
  testutil::CreateSymlink("d", dir / "dlink", true);

  EXPECT_TRUE(Stat((dir / "link").string())->IsRegular());  // followed
  EXPECT_EQ(Stat((dir / "link").string())->size, 5);
  EXPECT_TRUE(Lstat((dir / "link").string())->IsSymlink());
  EXPECT_TRUE(Stat((dir / "dlink").string())->IsDir());
  EXPECT_TRUE(Lstat((dir / "dlink").string())->IsSymlink());
  // Opening through a link can be refused.
  EXPECT_FALSE(File::OpenWith((dir / "link").string(), kOpenRead | kOpenNoFollow));

  // The described listing tells what Lstat tells of each entry; the directories' listing names
  // the directory and not the link to one.
  auto entries = ReadDirInfo(dir.str());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 4u);
  ExpectEntriesAsLstat(dir, *entries);
  EXPECT_EQ(*ReadSubdirNames(dir.str()), (std::vector<std::string>{"d"}));

  EXPECT_FALSE(Remove((dir / "link").string()));  // the link, not its target
  EXPECT_FALSE(Remove((dir / "dlink").string()));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"d", "f"}));
  EXPECT_EQ(testutil::ReadFile(dir / "f"), "12345");
}

TEST(Dirs, UniqueWorkDirsAndTheirRemoval) {
  TempDir dir;
  auto a = MakeUniqueDir(dir.str(), "_work_", 0755);
  auto b = MakeUniqueDir(dir.str(), "_work_", 0755);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(DirOf(*a), dir.str());
  EXPECT_TRUE(BaseOf(*a).starts_with("_work_"));
  EXPECT_EQ(ModeOf(*a) & 0777, Shown(0755, true));
  EXPECT_FALSE(MakeUniqueDir((dir / "none").string(), "_work_", 0755));

  fs::create_directories(fs::path(*a) / "sub");
  testutil::WriteFile(fs::path(*a) / "sub" / "f", "x");
  testutil::WriteFile(fs::path(*a) / "g", "y");
  EXPECT_FALSE(RemoveAll(*a));
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_TRUE(fs::exists(*b));
  EXPECT_FALSE(RemoveAll(*a));  // already gone
  EXPECT_FALSE(RemoveAll(""));
}

// A tree with a link out of it: the link goes, what it points at stays.
TEST(Dirs, RemovalNeverFollowsLinks) {
  BRENNIX_SKIP_UNDER_WINE("symbolic links");
  TempDir dir;
  auto a = MakeUniqueDir(dir.str(), "_work_", 0755);
  ASSERT_TRUE(a);
  fs::create_directories(dir / "outside");
  testutil::WriteFile(dir / "outside" / "keep", "k");
  fs::create_directories(fs::path(*a) / "sub");
  testutil::WriteFile(fs::path(*a) / "sub" / "f", "x");
  testutil::CreateSymlink(dir / "outside", fs::path(*a) / "link", true);
  testutil::CreateSymlink(dir / "outside" / "keep", fs::path(*a) / "sub" / "filelink");
  EXPECT_FALSE(RemoveAll(*a));
  EXPECT_FALSE(fs::exists(*a));
  EXPECT_EQ(testutil::ReadFile(dir / "outside" / "keep"), "k");
}

// A zero byte would cut the path short at the system boundary and act on another file.
TEST(Files, PathWithZeroByteIsRejected) {
  TempDir dir;
  testutil::WriteFile(dir / "a", "a");
  const std::string bad = (dir / "a").string() + std::string("\0b", 2);
  EXPECT_FALSE(ReadFile(bad));
  EXPECT_FALSE(FileExists(bad));
  EXPECT_TRUE(WriteFileAtomic(bad, "x", 0600));
  EXPECT_TRUE(ReplaceFile((dir / "a").string(), bad));
  EXPECT_EQ(testutil::ReadFile(dir / "a"), "a");
}

TEST(Files, ExistsSyncDirAndExecutableDir) {
  TempDir dir;
  testutil::WriteFile(dir / "f", "");
  EXPECT_TRUE(FileExists((dir / "f").string()));
  EXPECT_TRUE(FileExists(dir.str()));
  EXPECT_FALSE(FileExists((dir / "g").string()));

  EXPECT_FALSE(SyncDir(dir.str()));
  EXPECT_TRUE(base::Is(SyncDir((dir / "g").string()), base::ErrNotExist));

  EXPECT_EQ(WorkingDir().value_or(""), testutil::PathText(fs::current_path()));
  const std::string old_wd = testutil::PathText(fs::current_path());
  ASSERT_FALSE(SetWorkingDir(dir.str()));
  EXPECT_EQ(WorkingDir().value_or(""), testutil::PathText(fs::canonical(dir.path())));
  EXPECT_TRUE(base::Is(SetWorkingDir((dir / "g").string()), base::ErrNotExist));
  ASSERT_FALSE(SetWorkingDir(old_wd));
  auto exe = ExecutableDir();
  ASSERT_TRUE(exe) << exe.error().message();
  EXPECT_TRUE(fs::path(*exe).is_absolute());
  // argv[0] names this very program, wherever it was started from.
  const std::string argv0 = ::testing::internal::GetArgvs().at(0);
  EXPECT_TRUE(fs::exists(testutil::PathFromText(*exe) / testutil::PathFromText(argv0).filename()))
      << *exe;
}

// The expected path in this system's form: "/" becomes "\" on Windows.
std::string Native(std::string path) {
  if (kPathSeparator != '/') std::replace(path.begin(), path.end(), '/', kPathSeparator);
  return path;
}

TEST(Files, PathText) {
  const std::pair<std::string, std::string> cleaned[] = {
      {"", "."},       {".", "."},        {"a/./b/", "a/b"},
      {"a//b", "a/b"}, {"a/../..", ".."}, {"../a/..", ".."},
#ifdef _WIN32
      {"C:/../x", "C:/x"}, {"C:\\", "C:/"}, {"C:\\a\\b\\..\\c", "C:/a/c"},
#else
      {"/../x", "/x"}, {"//", "/"},       {"/a/b/../c", "/a/c"},
#endif
  };
  for (const auto& [in, want] : cleaned) EXPECT_EQ(CleanPath(in), Native(want)) << in;

#ifdef _WIN32
  const std::string root = "C:";
#else
  const std::string root;
#endif
  EXPECT_EQ(JoinPath("", "n"), "n");
  EXPECT_EQ(JoinPath(Native(root + "/d"), "n"), Native(root + "/d/n"));
  EXPECT_EQ(JoinPath(Native(root + "/d/"), "n"), Native(root + "/d/n"));
  EXPECT_EQ(AbsPath(Native(root + "/a/./b/")).value_or(""), Native(root + "/a/b"));
  EXPECT_EQ(AbsPath("x/../y").value_or(""), testutil::PathText(fs::current_path() / "y"));
}

#ifdef _WIN32
// On Windows a rooted path with its drive or server is already what the system opens.
TEST(LocalPathFromWindowsTest, AbsolutePathsAsTheyAre) {
  for (const char* good : {R"(D:\stage\run\a.bak)", R"(\\srv\share\a.bak)", "C:/stage"}) {
    EXPECT_EQ(LocalPathFromWindows(good).value_or(""), good);
  }
  for (const char* bad : {R"(\tmp\stage)", "C:stage", "stage\\a", ""}) {
    EXPECT_FALSE(LocalPathFromWindows(bad)) << bad;
  }
}
#else
TEST(LocalPathFromWindowsTest, RootedPathsOnlyWithSlashes) {
  EXPECT_EQ(*LocalPathFromWindows(R"(\tmp\stage\run\a.bak)"), "/tmp/stage/run/a.bak");
  EXPECT_EQ(*LocalPathFromWindows("/tmp/stage"), "/tmp/stage");
  for (const char* bad : {R"(\\srv\share\a.bak)", R"(D:\stage)", "stage\\a", ""}) {
    EXPECT_FALSE(LocalPathFromWindows(bad)) << bad;
  }
}
#endif

}  // namespace
}  // namespace brennix::platform
