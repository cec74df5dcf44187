// The removable volumes of the host: the mount table as it is read, and what
// each mounted device is taken for (a copy of sysfs and of udev's database
// laid out in the test root).
#include "platform/messages/volumes.h"

#include "support/files.h"
#include "support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Platform::VolumeKind;

namespace {

TEST(Volumes, TheMountTableIsReadWithItsEscapesAndOptionalFields) {
    const std::string text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "50 22 8:17 / /media/jo/MY\\040STICK rw,nosuid shared:40 master:2 - vfat /dev/sdb1 rw\n"
        "51 22 0:45 / /mnt/share rw - nfs4 server:/export rw\n"
        "broken line\n"
        "52 22 7:3 / /srv/img rw - ext4\n";
    const std::vector<Platform::MountEntry> entries = Platform::ParseMountInfo(text);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[1].major, 8u);
    EXPECT_EQ(entries[1].minor, 17u);
    EXPECT_EQ(entries[1].mountPoint, "/media/jo/MY STICK");
    EXPECT_EQ(entries[1].fsType, "vfat");
    EXPECT_EQ(entries[1].source, "/dev/sdb1");
    EXPECT_EQ(entries[2].major, 0u);
    EXPECT_EQ(entries[2].source, "server:/export");
    EXPECT_EQ(Platform::DeclaredDevices(" loop3, /dev/sdc\tmmcblk0 ,"),
              (std::vector<std::string>{"loop3", "sdc", "mmcblk0"}));
}

TEST(Volumes, ADeviceIsRemovableByDeclarationUdevItsFlagOrItsBus) {
    TestSupport::TempRoot root;
    const fs::path sys = root / "sys";
    // A device folder of the copy: its disk, its partition when given, the removable flag.
    auto device = [&](const std::string& major, const std::string& where, const std::string& disk,
                      const std::string& partition, const char* removable) {
        fs::path folder = sys / "devices" / where / "block" / disk;
        TestSupport::WriteBytes(folder / "removable", std::string(removable) + "\n");
        if (!partition.empty()) {
            folder /= partition;
            TestSupport::WriteBytes(folder / "partition", "1\n");
        }
        fs::create_directories(sys / "dev/block");
        fs::create_symlink(folder, sys / "dev/block" / major);
    };
    device("8:1", "pci0000:00/ata1/host0", "sda", "sda1", "0");
    device("8:17", "pci0000:00/usb2/2-1/host6", "sdb", "sdb1", "0");
    device("8:33", "pci0000:00/ata2/host1", "sdc", "sdc1", "1");
    device("11:0", "pci0000:00/ata3/host2", "sr0", "", "1");
    device("7:3", "virtual", "loop3", "", "0");
    device("7:4", "virtual", "loop4", "", "0");
    device("259:1", "platform/nvme0", "nvme0n1", "nvme0n1p1", "0");
    TestSupport::WriteBytes(root / "udev/b259:1", "S:disk/by-id/x\nE:ID_BUS=usb\nE:ID_TYPE=disk\n");
    const Platform::DeviceSources sources{sys, root / "udev"};

    struct Case {
        unsigned major, minor;
        const char* source;
        VolumeKind kind;
    } cases[] = {
        {8, 1, "/dev/sda1", VolumeKind::Other},            // a fixed disk
        {8, 17, "/dev/sdb1", VolumeKind::Removable},       // on the USB bus
        {8, 33, "/dev/sdc1", VolumeKind::Removable},       // its disk says removable
        {11, 0, "/dev/sr0", VolumeKind::CdRom},            // an optical drive
        {7, 3, "/dev/loop3", VolumeKind::Removable},       // declared
        {7, 4, "/dev/loop4", VolumeKind::Other},           // not declared
        {259, 1, "/dev/nvme0n1p1", VolumeKind::Removable}, // udev says USB
        {0, 45, "server:/export", VolumeKind::Other},      // no block device
    };
    for (const Case& c : cases) {
        Platform::MountEntry mount;
        mount.major = c.major;
        mount.minor = c.minor;
        mount.source = c.source;
        EXPECT_EQ(Platform::KindOfVolume(mount, {"loop3", "mmcblk0"}, sources), c.kind) << c.source;
        // Following the declared devices only, the others count for nothing.
        EXPECT_EQ(Platform::KindOfVolume(mount, {"loop3"}, sources, true),
                  c.major == 7 && c.minor == 3 ? VolumeKind::Removable : VolumeKind::Other)
            << c.source;
    }
}

} // namespace
