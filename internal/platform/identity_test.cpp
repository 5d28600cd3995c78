/*
 * Checks how the machine's UUID, disk serial and MAC address are obtained, first by way of Windows
 * command-line tools and then by way of Linux files. For the tools, the tests pin the exact
 * command lines, feed recorded text to the parsers, and run the tool-backed identity against a
 * script found through PATH. For the files, they build small etc and sys trees in a temporary
 * directory and point the identity at that root, so the host's own hardware has no effect on the
 * results.
 */
#include "internal/platform/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "internal/platform/host.h"
#include "internal/testutil/testutil.h"

namespace brennix::platform {
namespace {

namespace fs = std::filesystem;

TEST(IdentityToolsTest, CommandLines) {
  // Joins the words with single spaces and no quoting, so an argument that itself held a space
  // would look like two.
  auto line = [](const Command& c) {
    std::string s = c.program;
    for (const auto& a : c.args) s += " " + a;
    return s;
  };
  EXPECT_EQ(line(WmicUUIDCommand()), "wmic csproduct get UUID /value");
  EXPECT_EQ(line(WmicDiskSerialCommand()), "wmic diskdrive get SerialNumber /value");
  EXPECT_EQ(line(GetmacCommand()), "getmac /FO CSV /NH");
}

// Outputs as the tools write them: wmic ends its lines with "\r\r\n" and pads with blank lines.
TEST(IdentityToolsTest, ParsersOnRecordedOutputs) {
  struct Case {
    const char* name;
    Result<std::string> (*parse)(std::string_view);
    std::string output;
    std::string want;  // "!" + error text for a failure
  };
  const Case cases[] = {
      {"uuid", ParseWmicUUID,
       "\r\r\n\r\r\nUUID=4C4C4544-0042-3510-8052-B4C04F4E4B32\r\r\n\r\r\n\r\r\n",
       "4C4C4544-0042-3510-8052-B4C04F4E4B32"},
      {"uuid empty", ParseWmicUUID, "\r\r\n\r\r\nUUID=\r\r\n\r\r\n", ""},
      {"uuid indented", ParseWmicUUID, "  UUID=abc  \n", "abc"},
      {"uuid missing", ParseWmicUUID, "\r\r\nNo Instance(s) Available.\r\r\n", "!UUID not found"},
      {"uuid nothing", ParseWmicUUID, "", "!UUID not found"},
      {"serial several disks", ParseWmicDiskSerial,
       "\r\r\n\r\r\nSerialNumber=S3Z8NB0K123456A\r\r\n\r\r\n\r\r\nSerialNumber=WD-"
       "WCC4N1234567\r\r\n"
       "\r\r\n\r\r\n",
       "S3Z8NB0K123456A"},
      // Only the line is trimmed: padding after "=" stays part of the serial.
      {"serial padded", ParseWmicDiskSerial, "SerialNumber=     WD-123   \r\n", "     WD-123"},
      {"serial missing", ParseWmicDiskSerial, "\r\r\n\r\r\n", "!disk serial not found"},
      {"mac", ParseGetmacAddress,
       "\"00-15-5D-01-02-03\",\"\\Device\\Tcpip_{A1B2C3D4-0000-1111-2222-333344445555}\"\r\n"
       "\"0A-00-27-00-00-05\",\"Media disconnected\"\r\n",
       "00-15-5D-01-02-03"},
      {"mac without quotes", ParseGetmacAddress, " 00-15-5D-01-02-03 ,N/A\r\n",
       "00-15-5D-01-02-03"},
      {"mac blank first line", ParseGetmacAddress, "\r\n\"00-15-5D-01-02-03\",\"x\"\r\n",
       "!MAC address not found"},
      {"mac nothing", ParseGetmacAddress, "", "!MAC address not found"},
  };
  for (const auto& c : cases) {
    auto got = c.parse(c.output);
    // "!UUID not found" expects an error whose text is "UUID not found". An empty want is a
    // success with an empty value: "UUID=" with nothing after it is not an error, while a missing
    // key is.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want.substr(1)) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a success.
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// The tool route end to end: fake `wmic` and `getmac` programs on the search path answer with
// recorded outputs for the exact arguments, and fail otherwise.
TEST(IdentityToolsTest, ToolsRunAsChildren) {
  BRENNIX_SKIP_ON_WINDOWS("the stand-in tools are shell scripts");
  testutil::TempDir bin;
  // "$*" joins the arguments with spaces, so each pattern matches a whole argument list. The disk
  // answer holds two serials to show that the first one is taken.
  testutil::WriteFile(bin / "wmic",
                      "#!/bin/sh\n"
                      "case \"$*\" in\n"
                      "'csproduct get UUID /value') printf '\\r\\r\\nUUID=U-1\\r\\r\\n' ;;\n"
                      "'diskdrive get SerialNumber /value') "
                      "printf 'SerialNumber=S-1\\r\\r\\n\\r\\r\\nSerialNumber=S-2\\r\\r\\n' ;;\n"
                      "*) exit 1 ;;\n"
                      "esac\n");
  // The execute bits let the script be started as a program.
  fs::permissions(bin / "wmic", fs::perms(0755));
  const std::string saved = Getenv("PATH");
  // The search path is replaced, not extended, so a getmac installed on the host cannot be found.
  // The script still runs because it names its shell by full path and uses only shell built-ins.
  ASSERT_FALSE(Setenv("PATH", bin.str()));
  auto id = NewToolHardwareIdentity();
  // All three results are collected before the first check on them. A failed ASSERT returns from
  // the test, and would otherwise leave the changed PATH to the tests that follow.
  auto uuid = id->MachineUUID();
  auto serial = id->DiskSerial();
  auto mac = id->MACAddress();  // no getmac here
  ASSERT_FALSE(Setenv("PATH", saved));
  EXPECT_EQ(uuid.value_or("?"), "U-1");
  EXPECT_EQ(serial.value_or("?"), "S-1");
  ASSERT_FALSE(mac);
  EXPECT_TRUE(base::Is(mac.error(), ErrNotFound)) << mac.error().message();
}

// Both callers are compiled out on Windows, hence maybe_unused. The default mode lets everyone
// read the file, which a source needs in order to count.
[[maybe_unused]] void Put(const fs::path& path, const std::string& data,
                          fs::perms mode = fs::perms(0444)) {
  testutil::WriteFileWithMode(path, data, mode);
}

TEST(IdentityLinuxTest, ReadsFirstDeviceBackedEntriesWithPublicFiles) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: /etc/machine-id and /sys are Linux's";
#else
  testutil::TempDir root;
  // The newline must not become part of the UUID.
  Put(root / "etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  // Without a device: skipped although first in name order.
  Put(root / "sys/block/loop0/serial", "LOOP");
  // Root-only serial: never counted, even when this process could read it.
  fs::create_directories(root / "sys/block/nvme0n1/device");
  // This disk has a device and sorts before sda, so its mode is the only thing that can rule it
  // out.
  Put(root / "sys/block/nvme0n1/device/serial", "ROOTONLY", fs::perms(0400));
  fs::create_directories(root / "sys/block/sda/device");
  // Blanks around a serial read from a file are trimmed, unlike the padding after "=" in wmic
  // output.
  Put(root / "sys/block/sda/device/serial", "  WD-WCC4N1234567 \n");
  fs::create_directories(root / "sys/block/vda/device");
  // This serial lies beside the device folder instead of inside it. It is not the expected answer
  // because sda comes first in name order.
  Put(root / "sys/block/vda/serial", "VIRTIO");
  Put(root / "sys/class/net/lo/address", "00:00:00:00:00:00");
  fs::create_directories(root / "sys/class/net/eth0/device");
  Put(root / "sys/class/net/eth0/address", "00:00:00:00:00:00\n");  // unset: skipped
  fs::create_directories(root / "sys/class/net/eth1/device");
  // The first usable address: lo has no device, eth0 is all zeros, and wlan0 sorts later.
  Put(root / "sys/class/net/eth1/address", "52:54:00:ab:cd:ef\n");
  fs::create_directories(root / "sys/class/net/wlan0/device");
  Put(root / "sys/class/net/wlan0/address", "52:54:00:00:00:01\n");

  // The root is given with a trailing slash here and without one in the next test; both forms must
  // work.
  auto id = NewHardwareIdentityAt(root.str() + "/");
  EXPECT_EQ(id->MachineUUID().value_or("?"), "3d1219c7c4c5404aaa1f6d2a48adfda4");
  EXPECT_EQ(id->DiskSerial().value_or("?"), "WD-WCC4N1234567");
  // The colon form from sys comes back in upper case with dashes, the form getmac prints.
  EXPECT_EQ(id->MACAddress().value_or("?"), "52-54-00-AB-CD-EF");
#endif
}

TEST(IdentityLinuxTest, MissingOrPrivateSourcesFail) {
#ifdef _WIN32
  GTEST_SKIP() << "Linux only: /etc/machine-id and /sys are Linux's";
#else
  testutil::TempDir root;
  // Modes 0400 here and 0600 below give other users no read access, so both sources must be
  // treated as absent. No sys/block folder is made at all, which covers a missing disk source.
  Put(root / "etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4", fs::perms(0400));
  fs::create_directories(root / "sys/class/net/eth0/device");
  Put(root / "sys/class/net/eth0/address", "52:54:00:ab:cd:ef", fs::perms(0600));

  auto id = NewHardwareIdentityAt(root.str());
  EXPECT_EQ(id->MachineUUID().error().message(), "UUID not found");
  EXPECT_EQ(id->DiskSerial().error().message(), "disk serial not found");
  EXPECT_EQ(id->MACAddress().error().message(), "MAC address not found");

  // The file is now readable by everyone, so its content alone must cause the failure. The same
  // identity object is asked again and must see the new state.
  Put(root / "etc/machine-id", "uninitialized\n", fs::perms(0644));
  EXPECT_FALSE(id->MachineUUID());
#endif
}

}  // namespace
}  // namespace brennix::platform
