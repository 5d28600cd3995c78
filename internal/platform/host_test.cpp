#include "internal/platform/host.h"

#include <gtest/gtest.h>

#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

namespace brennix::platform {
namespace {

#ifdef _WIN32
// The standard streams of a windowed program: the handles the process was given, looked up when
// written to. (On Linux they are std::cout and std::cerr.)

// One of the process's standard handles replaced for a while.
class StdHandleSwap {
 public:
  StdHandleSwap(DWORD which, HANDLE h) : which_(which), saved_(::GetStdHandle(which)) {
    ::SetStdHandle(which, h);
  }
  ~StdHandleSwap() { ::SetStdHandle(which_, saved_); }

 private:
  DWORD which_;
  HANDLE saved_;
};

struct Pipe {
  Pipe() { EXPECT_TRUE(::CreatePipe(&read, &write, nullptr, 1 << 20)); }
  ~Pipe() {
    CloseWrite();
    if (read != nullptr) ::CloseHandle(read);
  }
  void CloseWrite() {
    if (write != nullptr) ::CloseHandle(write);
    write = nullptr;
  }
  std::string ReadAll() {
    CloseWrite();
    std::string all;
    char buf[4096];
    DWORD n = 0;
    while (::ReadFile(read, buf, sizeof buf, &n, nullptr) && n > 0) all.append(buf, n);
    return all;
  }
  HANDLE read = nullptr;
  HANDLE write = nullptr;
};

TEST(StandardStreamsTest, WriteTheBytesAsTheyAreToTheHandlesGiven) {
  const std::string long_line(10000, 'x');  // beyond one buffer's worth
  struct Case {
    const char* name;
    DWORD which;
    std::ostream& stream;
  } cases[] = {{"output", STD_OUTPUT_HANDLE, StandardOutput()},
               {"error", STD_ERROR_HANDLE, StandardError()}};
  for (auto& c : cases) {
    Pipe pipe;
    {
      StdHandleSwap swap(c.which, pipe.write);
      // No flush asked for: each output operation reaches the handle by itself.
      c.stream << "Brennix v" << 1 << "\n"
               << "手动备份已完成\n"
               << long_line << "\n";
    }
    EXPECT_TRUE(c.stream.good()) << c.name;
    EXPECT_EQ(pipe.ReadAll(), "Brennix v1\n手动备份已完成\n" + long_line + "\n") << c.name;
  }
}

TEST(StandardStreamsTest, WithoutAHandleTheTextGoesNowhereAndAClosedPipeIsNoCrash) {
  std::ostream& out = StandardOutput();
  for (HANDLE none : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, none);
    out << "nowhere\n";
    EXPECT_TRUE(out.good());
  }
  {
    Pipe closed;
    ::CloseHandle(closed.read);
    closed.read = nullptr;
    StdHandleSwap swap(STD_OUTPUT_HANDLE, closed.write);
    out << "nobody reads this\n";
    EXPECT_FALSE(out.good());
    out.clear();
  }
  // The stream writes again once there is a handle.
  Pipe pipe;
  {
    StdHandleSwap swap(STD_OUTPUT_HANDLE, pipe.write);
    out << "again\n";
  }
  EXPECT_EQ(pipe.ReadAll(), "again\n");
}
#endif

}  // namespace
}  // namespace brennix::platform
